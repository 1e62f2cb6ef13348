// SPDX-License-Identifier: MIT
// portview's window: the port's lines and lamp, its byte in the title and
// the status line, and which file is watched.
#pragma once

#include "portview/port_file.h"
#include "portview/port_panel.h"
#include "portview/port_watcher.h"

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace portview {

class PortWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMargin = 10; // the panel's offset in the window

    explicit PortWindow(const PortFileLocation& where, QWidget* parent = nullptr);

private:
    void showValue(int value);
    void toggle(int line);

    PortFileLocation where_;
    PortWatcher watcher_;
    PortPanel* panel_;
    QLabel* status_;
    QLabel* problem_;
    QLineEdit* path_;
};

} // namespace portview
