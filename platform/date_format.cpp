// SPDX-License-Identifier: MIT
#include "platform/date_format.h"

#include <time.h>

namespace platform {

const QString& DateTimeText::operator()(const QDateTime& when)
{
    const QDate date = when.date();
    const int second = when.time().msecsSinceStartOfDay() / 1000;
    if (date != date_ || second != second_) {
        text_ = when.toString(format_);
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
        const qint64 days = QDate(local_.tm_year + 1900, local_.tm_mon + 1, local_.tm_mday).toJulianDay()
            - QDate(1970, 1, 1).toJulianDay();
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
        return QDateTime::fromMSecsSinceEpoch(
            qint64(now.tv_sec) * 1000 + milliseconds, Qt::OffsetFromUTC, fieldsOffset_);
    }
    // A leap second (60) stands as 59, as Qt's own reading does.
    const QTime time(local.tm_hour, local.tm_min, 59, milliseconds);
    return QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), time, Qt::OffsetFromUTC,
        int(local.tm_gmtoff));
}

} // namespace platform
