// Date and time formatting with format strings of the kind "dd.mm.yyyy" and
// "hh.nn.ss". The output uses only the format's own separators and ASCII
// digits, whatever the locale.
#pragma once

#include <QDateTime>
#include <QString>

namespace platform {

// Tokens: d dd (day), m mm (month; minutes right after an hour token),
// yy yyyy (year), h hh (hour 0-23), n nn (minute), s ss (second).
// Text in single or double quotes and every other character are copied.
QString formatDateTime(const QString& format, const QDateTime& when);

} // namespace platform
