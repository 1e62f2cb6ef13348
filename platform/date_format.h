// The local date and time, and their formatting with format strings of the
// kind "dd.mm.yyyy" and "hh.nn.ss". The output uses only the format's own
// separators and ASCII digits, whatever the locale.
#pragma once

#include <QDateTime>
#include <QString>

#include <ctime>
#include <utility>

namespace platform {

// Tokens: d dd (day), m mm (month; minutes right after an hour token),
// yy yyyy (year), h hh (hour 0-23), n nn (minute), s ss (second).
// Text in single or double quotes and every other character are copied.
QString formatDateTime(const QString& format, const QDateTime& when);

// formatDateTime with one format, keeping its last text: the clock formats
// each second twenty times, and the text depends only on the date and the
// time to the second, so it is formatted again only when those change.
class DateTimeText {
public:
    explicit DateTimeText(QString format) : format_(std::move(format)) {}
    const QString& operator()(const QDateTime& when);

private:
    QString format_;
    QDate date_;
    int second_ = -1; // of the day; -1 before the first text
    QString text_;
};

// Reads the local date and time, as QDateTime::currentDateTime() does, as a
// date and time with their offset from UTC. It looks the system's time zone
// up again (tzset: a lookup of /etc/localtime, the dearest part of a
// reading) and converts to local time only when the second has changed
// since its last reading rather than at every reading, so that a change of
// zone shows within a second.
class LocalClock {
public:
    QDateTime operator()();

private:
    std::time_t convertedSecond_ = -1;
    struct tm local_ {}; // convertedSecond_ as local time
    int fieldsOffset_ = 0; // local_'s fields read as UTC, less convertedSecond_
};

} // namespace platform
