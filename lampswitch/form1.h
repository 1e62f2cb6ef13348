// SPDX-License-Identifier: MIT
// The switch panel's window: a label and one switch button. A click
// switches the lamp at once and records the new state in the state file.
#pragma once

#include "common/state_memo.h"
#include "platform/form.h"

#include <QLabel>
#include <QPushButton>

class TForm1 : public platform::Form {
    Q_OBJECT
public:
    TForm1();

    QLabel* Label1;
    QPushButton* BitBtn1; // "Включить": shown while the recorded state is off
    QPushButton* BitBtn2; // "Выключить": shown while it is on; on top when both show
    lamp::StateMemo* Memo1; // the state buffer, never shown

    void BitBtn3Click(); // runs when the form is created
    void BitBtn1Click();
    void BitBtn2Click();
};
