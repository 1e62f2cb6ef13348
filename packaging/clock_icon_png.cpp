// SPDX-License-Identifier: MIT
// Writes the clock's icon as a PNG file, for the icon theme of the package:
// the same image the clock shows as its window icon.
#include "clock/clock_icon.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    // The numerals need fonts, and fonts need a GUI application.
    QGuiApplication app(argc, argv);
    const QImage icon = drawClockIcon();
    if (icon.size() != QSize(32, 32) || !icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
