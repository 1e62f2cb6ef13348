// SPDX-License-Identifier: MIT
// The clock window and lamp keeper: shows the date, the time and the state
// file's text, and every 50 ms writes the recorded state to the port again.
#pragma once

#include "common/state_memo.h"
#include "platform/caret_blink.h"
#include "platform/change_watch.h"
#include "platform/date_format.h"
#include "platform/form.h"
#include "platform/status_bar.h"

#include <QDateTime>
#include <QTimer>

#include <functional>

class TForm1 : public platform::Form {
    Q_OBJECT
public:
    TForm1();

    platform::StatusBar* sbMain; // panel 0 the date, panel 1 the time
    lamp::StateMemo* Memo1; // the state buffer, shown and editable
    QTimer* tmDate; // the 50 ms tick
    platform::CaretBlinkTimeout* caretBlink; // the memo's caret stops blinking when idle

    // The local date and time; read twice a tick. Tests put in their own.
    std::function<QDateTime()> Now = platform::LocalClock();

    void tmDateTimer();

private:
    platform::DateTimeText dateText_ { QStringLiteral("dd.MM.yyyy") };
    platform::DateTimeText timeText_ { QStringLiteral("HH.mm.ss") }; // 24-hour
    // Lets a tick skip the state file while its folder reports no change.
    platform::ChangeWatch stateWatch_;
};
