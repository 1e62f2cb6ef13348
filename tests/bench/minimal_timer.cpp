// SPDX-License-Identifier: MIT
// The yardstick for the clock: a Qt window with the same 50 ms precise
// timer and an empty slot. Given a file, each tick appends its
// CLOCK_MONOTONIC nanoseconds there, one line each, for the tick gaps beside
// the clock's; without one the slot stays empty, for the idle CPU floor.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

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
    if (argc > 1) {
        const int fd = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        QObject::connect(&timer, &QTimer::timeout, [fd] {
            timespec ts {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char line[32];
            const int n = std::snprintf(
                line, sizeof line, "%" PRId64 "\n", int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
            ssize_t written = ::write(fd, line, size_t(n));
            (void)written;
        });
    } else {
        QObject::connect(&timer, &QTimer::timeout, [] {});
    }
    timer.start();
    return application.exec();
}
