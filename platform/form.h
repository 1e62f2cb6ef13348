// The base of a program's main window.
#pragma once

#include <QWidget>

#include <functional>

namespace platform {

class Form : public QWidget {
    Q_OBJECT
public:
    explicit Form(QWidget* parent = nullptr) : QWidget(parent) {}

    // Runs once when the application creates the form, before it is shown;
    // an error that escapes it goes to the default error report.
    std::function<void()> OnCreate;
};

} // namespace platform
