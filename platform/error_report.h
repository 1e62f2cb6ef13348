// SPDX-License-Identifier: MIT
// Texts of the application's default error report.
#pragma once

#include <QString>

#include <string>

namespace platform {

// The report shows a message with a full stop added when its last
// character sorts after "." (so "…directory" gets one, "…again!" and
// "…done." don't).
QString withClosingFullStop(const QString& message);

// The title an application has when none is set: the executable's file name
// without its folder, cut at its first full stop, every letter after the
// first in lower case ("/usr/bin/LAMP.SWITCH" gives "Lamp").
QString defaultTitleFor(const QString& executablePath);

// A system text as the file errors quote it: trailing blanks, tabs, line
// breaks and full stops cut off, so that the report's own closing full stop
// is the only one.
std::string withoutTrailingBlanksAndFullStops(std::string text);

} // namespace platform
