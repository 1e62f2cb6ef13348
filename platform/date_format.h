// SPDX-License-Identifier: MIT
// The local date and time, and their texts in a fixed format such as
// "dd.MM.yyyy" or "HH.mm.ss": Qt's QDateTime::toString formats, in the C
// locale, so the digits are ASCII whatever the user's locale.
#pragma once

#include <QDateTime>
#include <QString>

#include <ctime>
#include <utility>

namespace platform {

// The text of a date and time in one format (QDateTime::toString's), kept:
// the clock asks for it twenty times a second, and it depends only on the
// date and the time to the second, so it is formatted again only when
// those change.
class DateTimeText {
public:
    explicit DateTimeText(QString format)
        : format_(std::move(format))
    {
    }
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
    struct tm local_ { }; // convertedSecond_ as local time
    int fieldsOffset_ = 0; // local_'s fields read as UTC, less convertedSecond_
};

} // namespace platform
