#include "application.h"
#include "clock_icon.h"
#include "form1.h"

#include <QIcon>
#include <QPixmap>

int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    application.setTitle(QStringLiteral("Clock"));
    application.setWindowIcon(QIcon(QPixmap::fromImage(drawClockIcon())));
    // A missing state file fails every tick; one report is enough.
    application.setRepeatedErrorsReportedOnce(true);
    application.createForm<TForm1>();
    return application.run();
}
