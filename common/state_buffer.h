// SPDX-License-Identifier: MIT
// Byte rules of the lamp state buffer: the text of the state file as last
// loaded, always with CR LF line breaks. Everything here works on bytes and
// keeps every byte it does not have to change (NUL, non-UTF-8, a BOM).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace lamp {

// Every CR LF pair, lone CR and lone LF becomes one CR LF.
QByteArray normaliseLineBreaks(QByteArrayView text);

// The text before the first CR LF, or all of it when there is none: a view
// into buffer, so valid only while buffer is. The keeper asks twice a tick,
// and a copy would cost an allocation each time.
QByteArrayView firstLine(QByteArrayView buffer);

// The first line of normaliseLineBreaks(file) without normalising it: the
// text before the first CR or LF, or all of it. A view into file.
QByteArrayView firstLineOfFile(QByteArrayView file);

// How many line breaks text holds, each CR LF pair, lone CR and lone LF
// counting one: the lines of the shown text that come before its end.
qsizetype lineBreakCount(QByteArrayView text);

// The lines where after differs from before, in bytes: before's
// [from, beforeEnd) became after's [from, afterEnd), and the rest of both is
// equal. Each bound is 0, an end, or just after a line break that both texts
// hold alike (so a CR whose LF changed is inside the change), so the change
// covers whole lines and the lines outside it are shown alike.
struct LineChange {
    qsizetype from = 0;
    qsizetype beforeEnd = 0;
    qsizetype afterEnd = 0;
};
LineChange changedLines(QByteArrayView before, QByteArrayView after);

// buffer with its first line replaced by line; the CR LF after it and every
// following line stay. An empty buffer becomes line alone.
QByteArray withFirstLine(QByteArrayView buffer, QByteArrayView line);

// text as a text control shows it: decoded with the locale's encoding, each
// line break one LF.
QString shownText(QByteArrayView text);

// Whether text holds a run of more than length bytes without a blank, tab
// or line break: a word that no line of a narrow control can hold.
bool hasWordLongerThan(QByteArrayView text, qsizetype length);

} // namespace lamp
