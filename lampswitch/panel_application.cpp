// SPDX-License-Identifier: MIT
#include "lampswitch/panel_application.h"

#include <chrono>

void configurePanelApplication(platform::Application& application)
{
    // Each failure follows a click the user has just made, so each is
    // reported, a file another program keeps locked as soon as the click's
    // wait runs out. The title stays the program's file name.
    application.setRepeatedErrorsReportedOnce(false);
    application.setBusyFilesReportedAfter(std::chrono::milliseconds(0));
}
