// Byte rules of the lamp state buffer: the text of the state file as last
// loaded, always with CR LF line breaks. Everything here works on bytes and
// keeps every byte it does not have to change (NUL, non-UTF-8, a BOM).
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace lamp {

// Every CR LF pair, lone CR and lone LF becomes one CR LF.
QByteArray normaliseLineBreaks(QByteArrayView text);

// The text before the first CR LF, or all of it when there is none: a view
// into buffer, so valid only while buffer is. The keeper asks twice a tick,
// and a copy would cost an allocation each time.
QByteArrayView firstLine(QByteArrayView buffer);

// buffer with its first line replaced by line; the CR LF after it and every
// following line stay. An empty buffer becomes line alone.
QByteArray withFirstLine(QByteArrayView buffer, QByteArrayView line);

} // namespace lamp
