// The yardstick for the clock's idle CPU: a Qt window with the same 50 ms
// precise timer and an empty slot.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal timer"));
    window.setFixedSize(314, 87);
    window.show();
    QTimer timer;
    timer.setInterval(50);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    return application.exec();
}
