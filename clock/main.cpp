// SPDX-License-Identifier: MIT
#include "clock/clock_application.h"
#include "clock/form1.h"
#include "platform/application.h"

// Sets up the application before the form is made, then gives the form's icon to the application
// as a whole.
int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    configureClockApplication(application);
    TForm1* form = application.createForm<TForm1>();
    application.setWindowIcon(form->windowIcon());
    return application.run();
}
