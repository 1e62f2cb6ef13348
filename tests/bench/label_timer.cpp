// SPDX-License-Identifier: MIT
// The floor plus what any clock window does: minimal_timer's window and
// empty 50 ms precise timer, and one label showing the time from its first
// paint, whose text changes once a second, so that the window repaints once
// a second.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTimer>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("label timer"));
    window.setFixedSize(314, 87);
    QLabel label(&window);
    label.setGeometry(48, 11, 217, 27);
    const auto showTime
        = [&label] { label.setText(QTime::currentTime().toString(QStringLiteral("HH.mm.ss"))); };
    // As Qt's digital clock example does it: the time is set before the
    // window shows, then a second timer sets it again.
    showTime();
    window.show();
    QTimer timer;
    timer.setInterval(50);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    QTimer second;
    second.setInterval(1000);
    QObject::connect(&second, &QTimer::timeout, showTime);
    second.start();
    return application.exec();
}
