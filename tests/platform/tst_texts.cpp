// SPDX-License-Identifier: MIT
// The texts the platform layer makes: the default application title, the
// error report's full stop, the system text as file errors quote it, and
// date and time formats.
#include "platform/date_format.h"
#include "platform/error_report.h"

#include <QFile>
#include <QLocale>
#include <QTest>

#include <algorithm>
#include <ctime>

#include <time.h>

// Checks each text-making call of the platform layer against tables of input and expected output,
// or against Qt and the C library reading the same moment. Qt Test runs a slot once for each row
// that the slot of the same name ending in _data adds, and QFETCH takes the row's values by column
// name and type. The default QLocale and the TZ variable are shared by the whole process, so the
// tests that change them note the old value first and put it back at their end.
class TextsTest : public QObject {
    Q_OBJECT
private slots:
    void defaultTitle_data();
    void defaultTitle();
    void closingFullStop_data();
    void closingFullStop();
    void systemTextCut_data();
    void systemTextCut();
    void dateTimeFormats_data();
    void dateTimeFormats();
    void keptTextFollowsEveryReading();
    void localClockReadsTheZone();
};

// The rows expect the last part of the path, up to its first full stop, with its first letter as
// it stands and the others in lower case. So LAMP.SWITCH is cut to LAMP and then becomes Lamp.
void TextsTest::defaultTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/work/build/bin/lampswitch"
                           << "lampswitch";
    QTest::newRow("cut at first full stop") << "/usr/bin/LAMP.SWITCH"
                                            << "Lamp";
    // Cutting at the last full stop instead would give "Clock.v2".
    QTest::newRow("first letter kept") << "bin/Clock.v2.bin"
                                       << "Clock";
    QTest::newRow("mixed case") << "LampSwitch"
                                << "Lampswitch";
    // Lowering has to reach letters outside ASCII too.
    QTest::newRow("Cyrillic lowered") << "/opt/ЛАМПА"
                                      << "Лампа";
    // The full stop is the first character of the name, so nothing is left before it and the title
    // is empty.
    QTest::newRow("leading full stop") << "/tmp/.hidden"
                                       << "";
}

void TextsTest::defaultTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(platform::defaultTitleFor(path), title);
}

// Only the last character decides: a full stop is added when that character's code is greater than
// the full stop's own, 0x2E. A digit (from 0x30) or a letter gets one, while a blank (0x20) or an
// exclamation mark (0x21) does not.
void TextsTest::closingFullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Cannot open file \"/a/config.lamp\". Gone"
                            << "Cannot open file \"/a/config.lamp\". Gone.";
    QTest::newRow("digit") << "error 5"
                           << "error 5.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation sorts before") << "Stop!"
                                              << "Stop!";
    QTest::newRow("blank sorts before") << "x "
                                        << "x ";
    QTest::newRow("closing parenthesis sorts before") << "(x)"
                                                      << "(x)";
    // The slash is 0x2F, the very next code after the full stop, so this row and the "full stop"
    // row pin the limit from both sides.
    QTest::newRow("slash sorts after") << "/tmp/"
                                       << "/tmp/.";
    QTest::newRow("quote sorts before") << "\"x\""
                                        << "\"x\"";
    QTest::newRow("Cyrillic sorts after") << "Лампа"
                                          << "Лампа.";
    // There is no last character to look at, and the text has to stay empty.
    QTest::newRow("empty") << ""
                           << "";
}

void TextsTest::closingFullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(platform::withClosingFullStop(message), shown);
}

void TextsTest::systemTextCut_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("quoted");
    QTest::newRow("plain") << QByteArray("Access refused") << QByteArray("Access refused");
    QTest::newRow("full stop") << QByteArray("Disk full.") << QByteArray("Disk full");
    QTest::newRow("several full stops") << QByteArray("Wait...") << QByteArray("Wait");
    QTest::newRow("blank") << QByteArray("Busy ") << QByteArray("Busy");
    QTest::newRow("tab") << QByteArray("Busy\t") << QByteArray("Busy");
    QTest::newRow("LF") << QByteArray("Busy\n") << QByteArray("Busy");
    QTest::newRow("CR LF") << QByteArray("Busy\r\n") << QByteArray("Busy");
    // Stops and blanks alternate here, so they have to be cut as one set. Cutting the blanks once
    // and then the stops once would leave "Busy. ." and a tab.
    QTest::newRow("stops, blanks and breaks mixed") << QByteArray("Busy. .\t.\r\n ") << QByteArray("Busy");
    QTest::newRow("inner full stops and blanks kept")
        << QByteArray("No such file. Try again") << QByteArray("No such file. Try again");
    QTest::newRow("leading blanks kept") << QByteArray("  x.") << QByteArray("  x");
    QTest::newRow("exclamation kept") << QByteArray("Stop!") << QByteArray("Stop!");
    QTest::newRow("Cyrillic full stop")
        << QByteArray("Отказано в доступе.") << QByteArray("Отказано в доступе");
    // The ellipsis is one character of three UTF-8 bytes, none of them equal to the full stop's
    // byte, so a cut by bytes leaves it whole.
    QTest::newRow("ellipsis character kept") << QByteArray("Занято…") << QByteArray("Занято…");
    QTest::newRow("only full stops") << QByteArray("..") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TextsTest::systemTextCut()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, quoted);
    // The text goes through std::string both ways, so the comparison is byte by byte. An empty
    // result equals the null QByteArray of the last rows.
    QCOMPARE(
        QByteArray::fromStdString(platform::withoutTrailingBlanksAndFullStops(text.toStdString())), quoted);
}

void TextsTest::dateTimeFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("locale"); // the default QLocale while formatting
    QTest::addColumn<QString>("text");
    const QString date = QStringLiteral("dd.MM.yyyy");
    const QString time = QStringLiteral("HH.mm.ss");
    // Day, month, hour in 12-hour form, minute and second all have one digit, so a missing leading
    // zero or a 12-hour clock would show: 14:07:09 must not become 2.7.9.
    const QDateTime march5(QDate(2026, 3, 5), QTime(14, 7, 9));
    const QDateTime yearEnd(QDate(2026, 12, 31), QTime(23, 59, 59));
    QTest::newRow("date") << date << march5 << "C"
                          << "05.03.2026";
    QTest::newRow("time, afternoon in 24 hours") << time << march5 << "C"
                                                 << "14.07.09";
    QTest::newRow("midnight") << time << QDateTime(QDate(2026, 12, 31), QTime(0, 0, 0)) << "C"
                              << "00.00.00";
    QTest::newRow("last second") << time << yearEnd << "C"
                                 << "23.59.59";
    QTest::newRow("year end") << date << yearEnd << "C"
                              << "31.12.2026";
    // The year has to be padded to four digits. A null QTime with a valid date counts as midnight.
    QTest::newRow("small year") << date << QDateTime(QDate(987, 1, 2), QTime()) << "C"
                                << "02.01.0987";
    // Locales with digits of their own, and the users' own.
    for (const char* locale : { "ar_EG", "fa_IR", "bn_BD", "ru_RU" }) {
        // The expected digits are 0 to 9 whatever the locale. The locale is part of the row's
        // name, so a failure tells which one it was.
        QTest::addRow("date in %s", locale) << date << yearEnd << locale << "31.12.2026";
        QTest::addRow("time in %s", locale) << time << yearEnd << locale << "23.59.59";
    }
}

void TextsTest::dateTimeFormats()
{
    QFETCH(QString, format);
    QFETCH(QDateTime, when);
    QFETCH(QString, locale);
    QFETCH(QString, text);
    // A default-constructed QLocale is a copy of the current default, kept here to be put back.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    // Made after the default is changed, so that both construction and formatting happen under the
    // row's locale.
    platform::DateTimeText formatted(format);
    const QString shown = formatted(when);
    // Must come before the comparison: a failed QCOMPARE returns from the function at once, and
    // the row's locale would stay on for later tests.
    QLocale::setDefault(before);
    QCOMPARE(shown, text);
}

void TextsTest::keptTextFollowsEveryReading()
{
    // Readings as a clock meets them: within one second, into the next,
    // the same time on another day, and back in time after a clock change.
    const QDate day(2026, 3, 5);
    const QList<QDateTime> readings = {
        QDateTime(day, QTime(14, 7, 9, 10)),
        QDateTime(day, QTime(14, 7, 9, 990)),
        QDateTime(day, QTime(14, 7, 10, 0)),
        QDateTime(day.addDays(1), QTime(14, 7, 10, 0)),
        QDateTime(day, QTime(14, 7, 10, 50)),
        QDateTime(day, QTime(13, 7, 10, 50)),
        QDateTime(day.addYears(-1), QTime(13, 7, 10, 50)),
    };
    const QString format = QStringLiteral("dd.MM.yyyy HH.mm.ss");
    // One object takes all the readings in turn, so a text kept from the reading before would show
    // as a mismatch. The expected text is made afresh from each reading.
    platform::DateTimeText text(format);
    for (const QDateTime& when : readings)
        QCOMPARE(text(when), when.toString(format));
}

void TextsTest::localClockReadsTheZone()
{
    // POSIX zone strings need no zone files: "XYZ-5:30" is 5 h 30 min east.
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", "UTC0");
    platform::LocalClock now;
    const QDateTime inUtc = now();
    QCOMPARE(inUtc.offsetFromUtc(), 0);
    // secsTo() compares moments, whatever zone each is given in. One second is allowed because a
    // second may turn between the two readings.
    QVERIFY(qAbs(inUtc.secsTo(QDateTime::currentDateTimeUtc())) <= 1);

    // A change of zone shows by the next second.
    qputenv("TZ", "XYZ-5:30");
    // Any 1100 ms contain the start of a new second. The same clock object is read again, so it
    // has to notice the new zone by itself.
    QTest::qWait(1100);
    const QDateTime east = now();
    QCOMPARE(east.offsetFromUtc(), 5 * 3600 + 30 * 60);
    QVERIFY(qAbs(east.secsTo(QDateTime::currentDateTimeUtc())) <= 1);
    // Both minutes come from the one reading, so time passing cannot upset the sum. At 10:45 UTC
    // the zone shows 16:15, and (45 + 30) % 60 is 15.
    QCOMPARE(east.time().minute(), (east.toUTC().time().minute() + 30) % 60);

    // A zone that counts leap seconds ("right/", with tzdata): its date and
    // time are the C library's, not UTC moved by the zone's UTC offset.
    if (QFile::exists(QStringLiteral("/usr/share/zoneinfo/right/UTC"))) {
        qputenv("TZ", "right/UTC");
        QTest::qWait(1100);
        QDateTime reading;
        struct tm fields { };
        // The same clock as the reading's: time() reads the kernel's coarse
        // clock, which may still show the second before.
        const auto seconds = [] {
            struct timespec ts { };
            ::clock_gettime(CLOCK_REALTIME, &ts);
            return ts.tv_sec;
        };
        // The unequal start values make the loop run at least once. It repeats until the second is
        // the same before and after the reading, so the fields and the reading belong to one
        // second: with 100 before and 101 after, it reads again.
        for (std::time_t before = 0, after = 1; before != after;) {
            before = seconds();
            reading = now();
            after = seconds();
            ::localtime_r(&before, &fields);
        }
        // During a leap second tm_sec is 60, which QTime cannot hold, so 59 is expected then.
        // Comparing as text leaves out the reading's milliseconds, which the C fields do not have.
        QCOMPARE(reading.time().toString(QStringLiteral("HH:mm:ss")),
            QTime(fields.tm_hour, fields.tm_min, std::min(fields.tm_sec, 59))
                .toString(QStringLiteral("HH:mm:ss")));
        // struct tm counts years from 1900 and months from 0, so 126 and 2 stand for March 2026.
        QCOMPARE(reading.date(), QDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday));
    }

    // A null value means TZ was not set at all, which differs from set but empty, so it is removed
    // rather than set to an empty text. The tzset() after it makes the C library take up the
    // restored zone.
    if (oldZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldZone);
    ::tzset();
}

// Makes a main() that creates no application object, so the calls tested here have to work without
// one.
QTEST_APPLESS_MAIN(TextsTest)
#include "tst_texts.moc"
