// SPDX-License-Identifier: MIT
#include "lampswitch/form1.h"
#include "lampswitch/panel_application.h"
#include "platform/application.h"

// Starts the panel; error reporting is configured before createForm, because the form's OnCreate
// handler can already fail and report.
int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    configurePanelApplication(application);
    application.createForm<TForm1>();
    return application.run();
}
