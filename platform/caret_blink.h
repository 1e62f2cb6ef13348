// SPDX-License-Identifier: MIT
// The caret's blinking as desktops bound it (GNOME's cursor-blink-timeout):
// a text caret stops blinking, and stays shown, once the program has had no
// key or mouse click for a while, and blinks again at the next one. A caret
// that blinks on in an idle window costs two repaints a second for nothing.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace platform {

class CaretBlinkTimeout : public QObject {
    Q_OBJECT
public:
    // Watches the whole application's input; the countdown starts now.
    CaretBlinkTimeout(std::chrono::milliseconds timeout, QObject* parent);
    ~CaretBlinkTimeout() override;

    void setTimeout(std::chrono::milliseconds timeout);
    bool isBlinking() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopBlinking();

    int flashTime_; // the platform's, given back at the next input
    QTimer idle_;
};

} // namespace platform
