// SPDX-License-Identifier: MIT
// The clock window driven through its real form and its real 50 ms timer:
// what each tick shows and writes to the port, what it leaves alone, and
// how a failure that repeats every tick is reported.
#include "clock/clock_application.h"
#include "clock/clock_icon.h"
#include "clock/form1.h"
#include "inpout32.h"
#include "platform/application.h"
#include "platform/shared_file.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QScopeGuard>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <limits>

using namespace testsupport;

class ClockTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void windowSettings();
    void tickShowsTwoReadingsOfTheClock_data();
    void tickShowsTwoReadingsOfTheClock();
    void portWritesEveryTick_data();
    void portWritesEveryTick();
    void realTimerWritesOncePerTick();
    void outsidePortWriteIsPutBack();
    void unchangedFileKeepsCaretAndSelection();
    void typedTextNeverReachesThePort();
    void repeatedFailureIsReportedOnce();
    void fileOverTheSizeLimitIsRefused();
    void outsideLockHoldsNoTickUp();
    void panelsUpdateIsNeitherUndoneNorReported();
    void caretStopsBlinkingWhenIdle();

private:
    // Starts the clock with its timer stopped; tick() runs one tick the way
    // the timer does.
    TForm1* startClock(bool timerRunning = false);
    void tick();
    // Waits until the real timer has run at least n more ticks.
    bool waitTicks(int n);

    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<ReportCatcher> catcher_;
    TForm1* form_ = nullptr;
    int clockReadings_ = 0;
    QDateTime fakeNow_;
};

void ClockTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
    catcher_ = std::make_unique<ReportCatcher>();
    clockReadings_ = 0;
    fakeNow_ = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9));
}

void ClockTest::cleanup()
{
    if (form_)
        form_->tmDate->stop();
    catcher_->dismissOpenReport();
    QTest::qWait(10);
    catcher_.reset();
}

TForm1* ClockTest::startClock(bool timerRunning)
{
    form_ = platform::Application::instance()->createForm<TForm1>();
    if (!timerRunning)
        form_->tmDate->stop();
    form_->Now = [this] {
        ++clockReadings_;
        return fakeNow_;
    };
    form_->show();
    if (!QTest::qWaitForWindowExposed(form_))
        return nullptr;
    return form_;
}

void ClockTest::tick()
{
    platform::Application::instance()->handleEvent([this] { form_->tmDateTimer(); });
    QCoreApplication::processEvents();
}

bool ClockTest::waitTicks(int n)
{
    const int until = clockReadings_ + 2 * n;
    return QTest::qWaitFor([&] { return clockReadings_ >= until; }, 5000);
}

void ClockTest::windowSettings()
{
    TForm1* form = startClock(true);
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QStringLiteral("Лампа 2.0"));
    QCOMPARE(form->size(), QSize(314, 87));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QCOMPARE(form->tmDate->interval(), 50);
    QCOMPARE(form->tmDate->timerType(), Qt::PreciseTimer);
    QVERIFY(form->tmDate->isActive());
    QCOMPARE(form->sbMain->panelCount(), 2);
    QVERIFY(form->Memo1->isVisible());
    QVERIFY(!form->Memo1->isReadOnly());
    // The pixels drawn at build time are those the code draws, and the
    // theme's icon file has.
    QCOMPARE(
        form->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_RGB888), drawClockIcon());
    // Until the first tick, the panels and the memo are empty.
    QCOMPARE(form->sbMain->panelText(0), QString());
    QCOMPARE(form->Memo1->toPlainText(), QString());
}

void ClockTest::tickShowsTwoReadingsOfTheClock_data()
{
    // The default QLocale while the clock runs; the texts stay the same.
    QTest::addColumn<QString>("locale");
    QTest::newRow("the user's") << QString();
    QTest::newRow("Arabic digits") << "ar_EG";
    QTest::newRow("Persian digits") << "fa_IR";
}

void ClockTest::tickShowsTwoReadingsOfTheClock()
{
    QFETCH(QString, locale);
    const QLocale before;
    if (!locale.isEmpty())
        QLocale::setDefault(QLocale(locale));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    writeBytes("config.lamp", "on");
    QVERIFY(startClock());
    // The first reading is the last moment of a year, the second the next
    // second: the date comes from the first, the time from the second.
    int reading = 0;
    form_->Now = [&] {
        return ++reading == 1 ? QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999))
                              : QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0));
    };
    tick();
    QCOMPARE(reading, 2);
    QCOMPARE(form_->sbMain->panelText(0), QStringLiteral("31.12.2026"));
    QCOMPARE(form_->sbMain->panelText(1), QStringLiteral("00.00.00"));

    form_->Now = [] { return QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9)); };
    tick();
    QCOMPARE(form_->sbMain->panelText(0), QStringLiteral("05.03.2026"));
    QCOMPARE(form_->sbMain->panelText(1), QStringLiteral("14.07.09"));
}

void ClockTest::portWritesEveryTick_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("writesPerTick");
    QTest::newRow("1") << true << QByteArray("1") << QList<int> { 1 };
    QTest::newRow("1 LF and more") << true << QByteArray("1\nmore") << QList<int> { 1 };
    QTest::newRow("0 CR LF") << true << QByteArray("0\r\n") << QList<int> { 0 };
    QTest::newRow("no state: word") << true << QByteArray("on") << QList<int> {};
    QTest::newRow("no state: 1 and blank") << true << QByteArray("1 ") << QList<int> {};
    QTest::newRow("no state: empty") << true << QByteArray() << QList<int> {};
    QTest::newRow("missing file") << false << QByteArray() << QList<int> {};
}

void ClockTest::portWritesEveryTick()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, writesPerTick);
    if (fileExists)
        writeBytes("config.lamp", file);
    PortTrace trace;
    QVERIFY(startClock());
    QCOMPARE(trace.lampWrites(), QList<int>()); // nothing at start

    QList<int> expected;
    for (int n = 0; n < 4; ++n) {
        tick();
        expected += writesPerTick;
        // The date and time are shown whether or not the file loads.
        QCOMPARE(form_->sbMain->panelText(1), QStringLiteral("14.07.09"));
    }
    QCOMPARE(trace.lampWrites(), expected);
    QTRY_COMPARE(catcher_->reports.size(), fileExists ? 0 : 1);
    if (!fileExists)
        QCOMPARE(catcher_->reports.first().title, QStringLiteral("Clock"));
}

void ClockTest::realTimerWritesOncePerTick()
{
    writeBytes("config.lamp", "1");
    PortTrace trace;
    QVERIFY(startClock(true));
    QVERIFY(waitTicks(10));
    form_->tmDate->stop();
    const int ticks = clockReadings_ / 2;
    QCOMPARE(clockReadings_ % 2, 0);
    QCOMPARE(trace.lampWrites(), QList<int>(ticks, 1));
    QCOMPARE(form_->Memo1->toPlainText(), QStringLiteral("1"));
}

void ClockTest::outsidePortWriteIsPutBack()
{
    writeBytes("config.lamp", "1");
    QVERIFY(startClock());
    tick();
    QCOMPARE(virtualPortValue(), 1);
    QFile ports(virtualPortFile());
    QVERIFY(ports.open(QIODevice::ReadWrite));
    QVERIFY(ports.seek(888));
    ports.write(QByteArray(1, '\xff'));
    ports.close();
    tick();
    QCOMPARE(virtualPortValue(), 1);
}

void ClockTest::unchangedFileKeepsCaretAndSelection()
{
    writeBytes("config.lamp", "1\r\nsecond line");
    QVERIFY(startClock(true));
    QVERIFY(waitTicks(1));
    QTextCursor cursor = form_->Memo1->textCursor();
    cursor.setPosition(3);
    cursor.setPosition(9, QTextCursor::KeepAnchor);
    form_->Memo1->setTextCursor(cursor);
    writeBytes("config.lamp", "1\nsecond line"); // equal once normalised
    QVERIFY(waitTicks(3));
    QCOMPARE(form_->Memo1->textCursor().anchor(), 3);
    QCOMPARE(form_->Memo1->textCursor().position(), 9);

    writeBytes("config.lamp", "0\r\nchanged");
    QVERIFY(waitTicks(2));
    QCOMPARE(form_->Memo1->toPlainText(), QStringLiteral("0\nchanged"));
}

void ClockTest::typedTextNeverReachesThePort()
{
    writeBytes("config.lamp", "off");
    QVERIFY(startClock());
    tick();
    PortTrace trace;
    form_->Memo1->selectAll();
    QTest::keyClicks(form_->Memo1, "1");
    QCOMPARE(form_->Memo1->firstLine().toByteArray(), QByteArray("1"));
    tick();
    QCOMPARE(form_->Memo1->toPlainText(), QStringLiteral("off"));
    QCOMPARE(trace.lampWrites(), QList<int>());
}

void ClockTest::repeatedFailureIsReportedOnce()
{
    catcher_->dismiss = false;
    QVERIFY(startClock(true));
    QTRY_COMPARE(catcher_->reports.size(), 1);
    QCOMPARE(catcher_->reports.first().text,
        QStringLiteral("Cannot open file \"%1/config.lamp\". %2.")
            .arg(QDir::currentPath(), testsupport::systemText(ENOENT)));
    QVERIFY(catcher_->reports.first().stopIcon);

    // The ticks go on while the report is open: the time moves, and the port
    // follows the file once it loads again.
    fakeNow_ = fakeNow_.addSecs(1);
    QVERIFY(waitTicks(5));
    QCOMPARE(form_->sbMain->panelText(1), QStringLiteral("14.07.10"));
    writeBytes("config.lamp", "1");
    QTRY_COMPARE(virtualPortValue(), 1);
    QVERIFY(QFile::remove("config.lamp"));
    QVERIFY(waitTicks(5));
    QCOMPARE(catcher_->reports.size(), 1);

    // Dismissed after a load succeeded: the next failure is a new report.
    catcher_->dismissOpenReport();
    QTRY_COMPARE(catcher_->reports.size(), 2);

    // Dismissed with no load in between: the same failure stays quiet.
    catcher_->dismissOpenReport();
    QVERIFY(waitTicks(10));
    QCOMPARE(catcher_->reports.size(), 2);
    QVERIFY(!platform::Application::instance()->isReportOpen());

    // Until it changes or a load succeeds.
    writeBytes("config.lamp", "0");
    QTRY_COMPARE(virtualPortValue(), 0);
    QVERIFY(QFile::remove("config.lamp"));
    QTRY_COMPARE(catcher_->reports.size(), 3);
}

void ClockTest::fileOverTheSizeLimitIsRefused()
{
    // A megabyte is still followed; one byte more is the open error, once.
    QByteArray big = "1\r\n" + QByteArray(lamp::kMaxStateFileSize - 3, 'x');
    writeBytes("config.lamp", big);
    PortTrace trace;
    QVERIFY(startClock());
    tick();
    QCOMPARE(trace.lampWrites(), QList<int> { 1 });
    QCOMPARE(form_->Memo1->bytes(), big);

    writeBytes("config.lamp", "0" + big.sliced(1) + "y");
    trace.mark();
    for (int n = 0; n < 4; ++n)
        tick();
    QCOMPARE(trace.lampWrites(), QList<int>());
    QCOMPARE(form_->Memo1->bytes(), big);
    QTRY_COMPARE(catcher_->reports.size(), 1);
    QCOMPARE(catcher_->reports.first().text,
        QStringLiteral("Cannot open file \"%1/config.lamp\". %2: %3 bytes, more than the %4 bytes a state "
                       "file may hold; shorten the file.")
            .arg(QDir::currentPath(), QString::fromLocal8Bit(std::strerror(EFBIG)))
            .arg(lamp::kMaxStateFileSize + 1)
            .arg(lamp::kMaxStateFileSize));

    writeBytes("config.lamp", "0");
    tick();
    QCOMPARE(trace.lampWrites(), QList<int> { 0 });
}

void ClockTest::outsideLockHoldsNoTickUp()
{
    writeBytes("config.lamp", "1");
    QVERIFY(startClock());
    PortTrace trace;
    LockHolder holder(QStringLiteral("config.lamp"), true, 2500);
    QVERIFY(holder.held());

    // A tick waits a moment for the lock, far less than the panel's 100 ms,
    // and writes nothing. The fastest of a few ticks, so that a busy
    // machine does not decide it.
    qint64 fastest = std::numeric_limits<qint64>::max();
    for (int n = 0; n < 5; ++n) {
        QElapsedTimer timer;
        timer.start();
        tick();
        fastest = std::min(fastest, timer.elapsed());
    }
    QVERIFY2(fastest < 50, QByteArray::number(fastest));
    QCOMPARE(trace.lampWrites(), QList<int>());

    // Held on for a second, the lock is another program's: reported once,
    // while the real timer runs through the rest of the hold; the first
    // tick or two after the release write the port.
    form_->tmDate->start();
    QTRY_COMPARE_WITH_TIMEOUT(catcher_->reports.size(), 1, 5000);
    QCOMPARE(catcher_->reports.first().text,
        QStringLiteral("Cannot open file \"%1/config.lamp\". %2.")
            .arg(QDir::currentPath(), QString::fromLocal8Bit(std::strerror(EWOULDBLOCK))));
    QVERIFY(QTest::qWaitFor([&] { return holder.released(); }, 5000));
    const int readingsAtRelease = clockReadings_;
    QVERIFY(QTest::qWaitFor([&] { return !trace.lampWrites().isEmpty(); }, 5000));
    QVERIFY2(
        clockReadings_ - readingsAtRelease <= 2 * 2, QByteArray::number(clockReadings_ - readingsAtRelease));
    QCOMPARE(catcher_->reports.size(), 1);
}

void ClockTest::panelsUpdateIsNeitherUndoneNorReported()
{
    // What the panel does at a click, from this process: lock, port write,
    // and a save that stays unfinished for several ticks, as on a busy disk.
    writeBytes("config.lamp", "0\r\nnote");
    QVERIFY(startClock(true));
    QVERIFY(waitTicks(2));
    QCOMPARE(virtualPortValue(), 0);
    PortTrace trace;
    {
        platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
        Out32(888, 1);
        QCOMPARE(update.read().bytes, QByteArray("0\r\nnote"));
        QVERIFY(waitTicks(6));
        update.write("1\r\nnote");
        QVERIFY(waitTicks(2));
    }
    QVERIFY(waitTicks(2));
    // Only the panel's 1, then the clock's 1s: the old state never came back.
    const QList<int> writes = trace.lampWrites();
    QVERIFY(writes.size() >= 2);
    QCOMPARE(writes.count(0), 0);
    QCOMPARE(virtualPortValue(), 1);
    QCOMPARE(catcher_->reports.size(), 0);
}

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

void ClockTest::caretStopsBlinkingWhenIdle()
{
    writeBytes("config.lamp", "1");
    QVERIFY(startClock());
    tick();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_));
    QVERIFY(form_->Memo1->hasFocus());
    // The timer stays stopped: nothing but the caret repaints the memo.
    PaintCounter memo(form_->Memo1->viewport());
    QVERIFY(form_->caretBlink->isBlinking());
    QTRY_VERIFY(memo.paints >= 2);

    // Idle for the timeout (cut short here): the caret stays shown, still.
    form_->caretBlink->setTimeout(std::chrono::milliseconds(300));
    QTRY_VERIFY(!form_->caretBlink->isBlinking());
    QTest::qWait(100);
    memo.paints = 0;
    QTest::qWait(2 * QApplication::styleHints()->cursorFlashTime());
    QCOMPARE(memo.paints, 0);

    // A key blinks it again, and so does a click, each from then on.
    QTest::keyClick(form_->Memo1, Qt::Key_End);
    QVERIFY(form_->caretBlink->isBlinking());
    memo.paints = 0;
    QTRY_VERIFY(memo.paints >= 2);
    QTRY_VERIFY(!form_->caretBlink->isBlinking());
    QTest::mouseClick(form_->Memo1->viewport(), Qt::LeftButton);
    QVERIFY(form_->caretBlink->isBlinking());
    memo.paints = 0;
    QTRY_VERIFY(memo.paints >= 2);
}

LAMP_PROGRAM_TEST_MAIN(ClockTest, configureClockApplication)

#include "tst_clock.moc"
