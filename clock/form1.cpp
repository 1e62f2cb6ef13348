// SPDX-License-Identifier: MIT
#include "clock/form1.h"

#include "clock/clock_icon_pixels.h"
#include "common/lamp_state.h"
#include "common/port_line.h"
#include "inpout32.h"
#include "platform/application.h"
#include "platform/date_format.h"

#include <QIcon>
#include <QPalette>
#include <QPixmap>

using namespace lamp;

namespace {

// The classic default of the inactive caption text colour; no palette role
// of Qt's stands for it.
constexpr QRgb kInactiveCaptionText = qRgb(212, 208, 200);

// How long a tick's load waits for a writer's lock. The panel holds it from
// its port write until its save is on the disk, which on a busy disk takes
// longer than a tick; the window must not stall meanwhile. The load then
// fails (reported only once the lock has lasted long: see main) and the
// tick writes nothing; the next tick tries again.
constexpr std::chrono::milliseconds kTickLockWait { 10 };

// How long the memo's caret blinks after the last key or click: GNOME's
// cursor-blink-timeout. An idle clock then repaints once a second, for the
// time, instead of three times.
constexpr std::chrono::seconds kCaretBlinkTimeout { 10 };

} // namespace

TForm1::TForm1()
{
    setWindowTitle(QStringLiteral("Лампа 2.0"));
    // drawClockIcon()'s pixels, drawn at build time.
    setWindowIcon(QIcon(QPixmap::fromImage(QImage(
        kClockIconPixels, kClockIconSize, kClockIconSize, kClockIconBytesPerLine, QImage::Format_RGB888))));
    move(332, 196);
    setFixedSize(314, 87);

    setColour(QColor(kInactiveCaptionText));
    useDesignFont();

    sbMain = new platform::StatusBar(this);
    sbMain->setGeometry(48, 11, 217, 27);
    QPalette barColours = sbMain->palette();
    barColours.setColor(QPalette::Window, barColours.color(QPalette::Base));
    sbMain->setPalette(barColours);
    sbMain->addPanel(100);
    sbMain->addPanel(100);
    // Takes no mouse input, yet its text is drawn as when enabled.
    sbMain->setAttribute(Qt::WA_TransparentForMouseEvents);
    sbMain->setFocusPolicy(Qt::NoFocus);

    Memo1 = new StateMemo(this);
    Memo1->setGeometry(48, 40, 217, 33);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves the focus, as in the platform's memos, rather than typing a
    // tab; the memo is the only control that takes the focus, so it stays.
    Memo1->setTabChangesFocus(true);
    Memo1->setFocus();
    caretBlink = new platform::CaretBlinkTimeout(kCaretBlinkTimeout, this);

    tmDate = new QTimer(this);
    tmDate->setInterval(50);
    tmDate->setTimerType(Qt::PreciseTimer);
    platform::connectEvent(tmDate, &QTimer::timeout, this, &TForm1::tmDateTimer);
    tmDate->start();
}

void TForm1::tmDateTimer()
{
    sbMain->setPanelText(0, dateText_(Now()));
    sbMain->setPanelText(1, timeText_(Now()));
    // Locked for reading until the port carries what the file records;
    // not opened while its folder reports no change.
    platform::HeldRead stateFile(stateWatch_);
    Memo1->loadFromFile(stateFile, kStateFileName, kTickLockWait);
    if (recordsOn(Memo1->firstLine()))
        Out32(kLampPort, kLampOn);
    if (recordsOff(Memo1->firstLine()))
        Out32(kLampPort, kLampOff);
}
