// SPDX-License-Identifier: MIT
#include "lampswitch/form1.h"

#include "common/lamp_state.h"
#include "common/port_line.h"
#include "common/state_file.h"
#include "inpout32.h"
#include "platform/application.h"

#include <QPalette>

using namespace lamp;

TForm1::TForm1()
{
    setWindowTitle(QStringLiteral("Лампа 1.0"));
    // Laid out for an outer size of 146 x 106 with a sizeable frame of 4
    // pixels a side and a 19-pixel caption; the window manager draws the
    // frame, so the client area is 138 x 79. Without one the window is just
    // its client area at the same place.
    move(548, 222);
    resize(138, 79);

    setColour(palette().color(QPalette::Button));
    useDesignFont();

    // Created in this order: BitBtn2 lies on top of BitBtn1.
    // A label sizes itself to its text: 34 x 13 in MS Sans Serif, wider in
    // the sans fallback.
    Label1 = new QLabel(QStringLiteral("Лампа"), this);
    Label1->move(24, 16);
    Label1->adjustSize();
    BitBtn1 = new QPushButton(QStringLiteral("Включить"), this);
    BitBtn1->setGeometry(24, 32, 89, 25);
    BitBtn2 = new QPushButton(QStringLiteral("Выключить"), this);
    BitBtn2->setGeometry(24, 32, 89, 25);
    Memo1 = new StateMemo(this);
    Memo1->setGeometry(152, 24, 89, 97);
    Memo1->hide();
    setTabOrder(BitBtn1, BitBtn2);
    // Keys go first to the button on top: where both show, the user sees
    // "Выключить" and presses it. Where the start-up hides it, the focus
    // moves on to the one shown.
    BitBtn2->setFocus();

    platform::connectEvent(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    platform::connectEvent(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    OnCreate = [this] { BitBtn3Click(); };
}

void TForm1::BitBtn3Click()
{
    Memo1->loadFromFile(kStateFileName);
    if (recordsOff(Memo1->firstLine())) {
        BitBtn1->show();
        BitBtn2->hide();
    }
    if (recordsOn(Memo1->firstLine())) {
        BitBtn1->hide();
        BitBtn2->show();
    }
}

// A click locks config.lamp before its port write and keeps it locked until
// the new state is saved, so that the clock, which reads the file under a
// shared lock, never writes the old state back to the port in between.
void TForm1::BitBtn1Click()
{
    platform::FileUpdate stateFile(kStateFileName, kStateFileRules);
    Out32(kLampPort, kLampOn);
    Memo1->reloadFromFile(stateFile);
    Memo1->setFirstLine(kOnLine);
    Memo1->saveToFile(stateFile);
    BitBtn1->hide();
    BitBtn2->show();
}

void TForm1::BitBtn2Click()
{
    platform::FileUpdate stateFile(kStateFileName, kStateFileRules);
    Out32(kLampPort, kLampOff);
    Memo1->reloadFromFile(stateFile);
    Memo1->setFirstLine(kOffLine);
    Memo1->saveToFile(stateFile);
    BitBtn2->hide();
    BitBtn1->show();
}
