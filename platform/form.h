// SPDX-License-Identifier: MIT
// The base of a program's main window.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

namespace platform {

class Form : public QWidget {
    Q_OBJECT
public:
    explicit Form(QWidget* parent = nullptr);

    // The form's background colour.
    void setColour(const QColor& colour);
    // Laid out for "MS Sans Serif" at 11 pixels (8 points at 96 dpi); where
    // that font is missing, the system's sans serif stands in.
    void useDesignFont();

    // Runs once when the application creates the form, before it is shown;
    // an error that escapes it goes to the default error report.
    std::function<void()> OnCreate;

protected:
    // Keyboard focus as on the platform the forms were laid out for: where
    // a handler hides the focused control and then shows another, the shown
    // one takes the focus; keys never reach a hidden control; Enter on a
    // focused button clicks it, as Space does; in a text control set to let
    // Tab change the focus, Tab never types, even with nowhere to move.
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace platform
