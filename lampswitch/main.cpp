#include "application.h"
#include "form1.h"
#include "panel_application.h"

int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    configurePanelApplication(application);
    application.createForm<TForm1>();
    return application.run();
}
