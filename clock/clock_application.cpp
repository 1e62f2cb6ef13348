// SPDX-License-Identifier: MIT
#include "clock/clock_application.h"

#include <chrono>

void configureClockApplication(platform::Application& application)
{
    application.setTitle(QStringLiteral("Clock"));
    // A missing state file fails every tick; one report is enough.
    application.setRepeatedErrorsReportedOnce(true);
    // A tick that meets the panel's save skips its port write: the panel
    // has just written the new state. A lock held a second or more is
    // another program's, and is reported.
    application.setBusyFilesReportedAfter(std::chrono::seconds(1));
}
