// SPDX-License-Identifier: MIT
#include "platform/error_report.h"

namespace platform {

QString withClosingFullStop(const QString& message)
{
    // back() needs a non-empty string. A closing ")" sorts before "." and gets no stop, while a
    // letter or digit does.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString defaultTitleFor(const QString& executablePath)
{
    QString name = executablePath.section(QLatin1Char('/'), -1);
    // A name such as ".lamp" is empty before its first full stop and gives an empty title.
    name = name.section(QLatin1Char('.'), 0, 0);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

std::string withoutTrailingBlanksAndFullStops(std::string text)
{
    // The characters may come in any mix: "Denied. \n" becomes "Denied".
    while (!text.empty()
        && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'
            || text.back() == '.'))
        text.pop_back();
    return text;
}

} // namespace platform
