// Texts of the application's default error report.
#pragma once

#include <QString>

namespace platform {

// The report shows a message with a full stop added when its last
// character sorts after "." (so "…directory" gets one, "…again!" and
// "…done." don't).
QString withClosingFullStop(const QString& message);

// The title an application has when none is set: the executable's file name
// without its folder, cut at its first full stop, every letter after the
// first in lower case ("/usr/bin/LAMP.SWITCH" gives "Lamp").
QString defaultTitleFor(const QString& executablePath);

} // namespace platform
