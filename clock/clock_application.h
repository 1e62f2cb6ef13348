// SPDX-License-Identifier: MIT
// The clock's application as main() makes it, and as the tests make it.
#pragma once

#include "platform/application.h"

// Sets the clock's title and how it reports a failure that comes back tick
// after tick.
void configureClockApplication(platform::Application& application);
