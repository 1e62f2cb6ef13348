// SPDX-License-Identifier: MIT
// The panel's application as main() makes it, and as the tests make it.
#pragma once

#include "platform/application.h"

// Sets how the panel reports failures.
void configurePanelApplication(platform::Application& application);
