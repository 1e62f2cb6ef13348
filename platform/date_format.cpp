#include "date_format.h"

namespace platform {
namespace {

QString number(int value, int width)
{
    return QString::number(value).rightJustified(width, QLatin1Char('0'));
}

} // namespace

QString formatDateTime(const QString& format, const QDateTime& when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    QString out;
    bool afterHour = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i].toLower();
        qsizetype run = 1;
        while (i + run < format.size() && format[i + run].toLower() == c)
            ++run;

        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype end = format.indexOf(format[i], i + 1);
            const qsizetype stop = end < 0 ? format.size() : end;
            out += format.mid(i + 1, stop - i - 1);
            i = end < 0 ? format.size() : end + 1;
            continue;
        }

        const int width = run >= 2 ? 2 : 1;
        switch (c.unicode()) {
        case 'd':
            out += number(date.day(), width);
            break;
        case 'm':
            out += number(afterHour ? time.minute() : date.month(), width);
            break;
        case 'y':
            out += run >= 4 ? number(date.year(), 4) : number(date.year() % 100, 2);
            break;
        case 'h':
            out += number(time.hour(), width);
            break;
        case 'n':
            out += number(time.minute(), width);
            break;
        case 's':
            out += number(time.second(), width);
            break;
        default:
            out += format.mid(i, run);
            i += run;
            continue;
        }
        afterHour = (c == QLatin1Char('h'));
        i += run;
    }
    return out;
}

} // namespace platform
