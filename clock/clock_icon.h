// SPDX-License-Identifier: MIT
// The clock's application icon, drawn in code: a 32 x 32 clock face in
// 24-bit colour.
#pragma once

#include <QImage>

// Red ring on black, teal numerals 9, 3 and 6, a yellow hand pointing to
// twelve and a magenta hand pointing between one and two.
QImage drawClockIcon();
