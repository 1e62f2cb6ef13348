// SPDX-License-Identifier: MIT
#include "platform/form.h"

#include <QChildEvent>
#include <QFont>
#include <QKeyEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>

namespace platform {

Form::Form(QWidget* parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
}

void Form::setColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colour);
    setPalette(colours);
}

void Form::useDesignFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
}

void Form::childEvent(QChildEvent* event)
{
    if (event->added() && event->child()->isWidgetType())
        event->child()->installEventFilter(this);
    QWidget::childEvent(event);
}

bool Form::eventFilter(QObject* watched, QEvent* event)
{
    auto* control = qobject_cast<QWidget*>(watched);
    if (!control || control->isWindow() || control->parentWidget() != this)
        return QWidget::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::Show: {
        // Qt moves the focus on when the focused control hides, but only to
        // a control shown at that moment; the handlers show the next one
        // just after.
        QWidget* focused = focusWidget();
        if (focused && focused->isHidden() && (control->focusPolicy() & Qt::TabFocus))
            control->setFocus(Qt::OtherFocusReason);
        break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (control->isHidden())
            return true;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            auto* button = qobject_cast<QPushButton*>(control);
            if (button && !key->isAutoRepeat()
                && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
                button->click();
                return true;
            }
            // Qt's text controls type the tab when there is no other control
            // to move to; the platform's keep the focus and type nothing.
            auto* text = qobject_cast<QPlainTextEdit*>(control);
            const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
            if (text && text->tabChangesFocus() && tab
                && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
                focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
                return true;
            }
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace platform
