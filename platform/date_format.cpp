#include "date_format.h"

#include <algorithm>

#include <time.h>

namespace platform {
namespace {

// value with at least width digits, zeros in front. The clock formats the
// time twice a tick, so the digits are appended in place.
void appendNumber(QString& out, int value, int width)
{
    if (value < 0) {
        out += QString::number(value).rightJustified(width, QLatin1Char('0'));
        return;
    }
    char digits[12];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        out += QLatin1Char(digits[--count]);
}

// Tokens are letters of either case; ASCII is lowered without a table lookup.
QChar lowered(QChar c)
{
    if (c.unicode() >= 'A' && c.unicode() <= 'Z')
        return QChar(c.unicode() + ('a' - 'A'));
    return c.unicode() < 128 ? c : c.toLower();
}

} // namespace

QString formatDateTime(const QString& format, const QDateTime& when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    QString out;
    out.reserve(format.size() + 4);
    bool afterHour = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = lowered(format[i]);
        qsizetype run = 1;
        while (i + run < format.size() && lowered(format[i + run]) == c)
            ++run;

        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype end = format.indexOf(format[i], i + 1);
            const qsizetype stop = end < 0 ? format.size() : end;
            out += QStringView(format).mid(i + 1, stop - i - 1);
            i = end < 0 ? format.size() : end + 1;
            continue;
        }

        const int width = run >= 2 ? 2 : 1;
        switch (c.unicode()) {
        case 'd':
            appendNumber(out, date.day(), width);
            break;
        case 'm':
            appendNumber(out, afterHour ? time.minute() : date.month(), width);
            break;
        case 'y':
            if (run >= 4)
                appendNumber(out, date.year(), 4);
            else
                appendNumber(out, date.year() % 100, 2);
            break;
        case 'h':
            appendNumber(out, time.hour(), width);
            break;
        case 'n':
            appendNumber(out, time.minute(), width);
            break;
        case 's':
            appendNumber(out, time.second(), width);
            break;
        default:
            out += QStringView(format).mid(i, run);
            i += run;
            continue;
        }
        afterHour = (c == QLatin1Char('h'));
        i += run;
    }
    return out;
}

const QString& DateTimeText::operator()(const QDateTime& when)
{
    const QDate date = when.date();
    const int second = when.time().msecsSinceStartOfDay() / 1000;
    if (date != date_ || second != second_) {
        text_ = formatDateTime(format_, when);
        date_ = date;
        second_ = second;
    }
    return text_;
}

QDateTime LocalClock::operator()()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != convertedSecond_) {
        ::tzset();
        ::localtime_r(&now.tv_sec, &local_);
        convertedSecond_ = now.tv_sec;
        // Not timegm: with such a zone the C library counts leap seconds
        // there too.
        const qint64 days = QDate(local_.tm_year + 1900, local_.tm_mon + 1, local_.tm_mday).toJulianDay() -
                            QDate(1970, 1, 1).toJulianDay();
        const qint64 fieldsAsUtc = days * 86400 + local_.tm_hour * 3600 + local_.tm_min * 60 + local_.tm_sec;
        fieldsOffset_ = int(fieldsAsUtc - now.tv_sec);
    }
    const struct tm& local = local_;
    const int milliseconds = int(now.tv_nsec / 1000000);
    if (local.tm_sec < 60) {
        // The same date and time as the fields below, from the instant and
        // the offset that gives those fields (with a zone that counts leap
        // seconds, more than tm_gmtoff): Qt builds it without the calendar
        // arithmetic of a date and a time, twice a tick.
        return QDateTime::fromMSecsSinceEpoch(qint64(now.tv_sec) * 1000 + milliseconds, Qt::OffsetFromUTC,
                                              fieldsOffset_);
    }
    // A leap second (60) stands as 59, as Qt's own reading does.
    const QTime time(local.tm_hour, local.tm_min, 59, milliseconds);
    return QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), time, Qt::OffsetFromUTC,
                     int(local.tm_gmtoff));
}

} // namespace platform
