// SPDX-License-Identifier: MIT
#include "platform/caret_blink.h"

#include <QApplication>
#include <QEvent>

namespace platform {

CaretBlinkTimeout::CaretBlinkTimeout(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , flashTime_(QApplication::cursorFlashTime())
{
    idle_.setSingleShot(true);
    idle_.setInterval(timeout);
    connect(&idle_, &QTimer::timeout, this, &CaretBlinkTimeout::stopBlinking);
    idle_.start();
    qApp->installEventFilter(this);
}

CaretBlinkTimeout::~CaretBlinkTimeout()
{
    QApplication::setCursorFlashTime(flashTime_);
}

void CaretBlinkTimeout::setTimeout(std::chrono::milliseconds timeout)
{
    idle_.start(timeout);
}

bool CaretBlinkTimeout::isBlinking() const
{
    return QApplication::cursorFlashTime() != 0;
}

void CaretBlinkTimeout::stopBlinking()
{
    // Every text control stops its blink timer and shows its caret.
    QApplication::setCursorFlashTime(0);
}

bool CaretBlinkTimeout::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress) {
        // Before the control sees the input, so that it blinks from it.
        if (!isBlinking())
            QApplication::setCursorFlashTime(flashTime_);
        idle_.start();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace platform
