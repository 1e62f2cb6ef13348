// SPDX-License-Identifier: MIT
// portview: shows the data lines of port 0x378 as the port library's
// virtual port file holds them, and lets a line be toggled by hand.
#include "portview/port_file.h"
#include "portview/port_window.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("portview"));
    portview::PortWindow window(portview::locatePortFile());
    window.show();
    return app.exec();
}
