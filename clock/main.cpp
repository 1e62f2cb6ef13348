#include "application.h"
#include "form1.h"

int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    application.setTitle(QStringLiteral("Clock"));
    // A missing state file fails every tick; one report is enough.
    application.setRepeatedErrorsReportedOnce(true);
    TForm1* form = application.createForm<TForm1>();
    application.setWindowIcon(form->windowIcon());
    return application.run();
}
