// SPDX-License-Identifier: MIT
// The lamp state file and what its first line means.
#pragma once

#include <QByteArrayView>

namespace lamp {

// Opened by this bare relative name, so it lies in the current working
// folder; both programs must be started in the same folder to share it.
inline constexpr const char kStateFileName[] = "config.lamp";

// Exactly "1" records on and exactly "0" off; anything else (blanks, a BOM,
// "01", "on", an empty line) records no state. Byte for byte.
inline constexpr QByteArrayView kOnLine { "1" };
inline constexpr QByteArrayView kOffLine { "0" };

inline bool recordsOn(QByteArrayView firstLine)
{
    return firstLine == kOnLine;
}
inline bool recordsOff(QByteArrayView firstLine)
{
    return firstLine == kOffLine;
}

} // namespace lamp
