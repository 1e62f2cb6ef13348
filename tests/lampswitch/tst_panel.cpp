// SPDX-License-Identifier: MIT
// The switch panel's window, driven through its real form: the state it
// starts in, what each click writes to the port and to the state file, that
// a click keeps what the file holds at that moment, and what a failed load
// or save at a click leaves behind.
#include "lampswitch/form1.h"
#include "lampswitch/panel_application.h"
#include "platform/application.h"
#include "platform/shared_file.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <unistd.h>

using namespace testsupport;

namespace {

// "on", "off" or "undecided", by which buttons the user can see.
QString shownState(TForm1* form)
{
    // The buttons offer the opposite of the state: BitBtn1 switches on and BitBtn2 switches off. A
    // lamp that is on therefore shows only BitBtn2.
    const bool on = form->BitBtn1->isVisible();
    const bool off = form->BitBtn2->isVisible();
    if (on && off)
        return "undecided";
    if (off)
        return "on";
    if (on)
        return "off";
    // No test expects this text, so a form that shows neither button fails its comparison with a
    // readable message.
    return "no button";
}

// Clicks whatever button lies on top where both buttons sit.
void clickShownButton(TForm1* form)
{
    // childAt() skips hidden widgets and returns the topmost one at that point. While the state is
    // undecided that is BitBtn2, which is why the tests expect the first click there to write 0.
    QWidget* top = form->childAt(form->BitBtn1->geometry().center());
    // Also catches a null result before the click. A failed QVERIFY returns from this helper only;
    // the calling test carries on with its own checks.
    QVERIFY(top == form->BitBtn1 || top == form->BitBtn2);
    QTest::mouseClick(top, Qt::LeftButton);
}

} // namespace

// Drives the form in a current folder of its own per test, where config.lamp is found by its
// relative name. A test stages that file, opens the form with startPanel(), clicks, and compares
// four things: the port writes seen by a PortTrace, the bytes of the file, the visible buttons and
// the caught reports. The port and the file are checked apart because a click may change the first
// and fail on the second.
class PanelTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startState_data();
    void startState();
    void clicks_data();
    void clicks();
    void failedSaveSwitchesPortButKeepsButtonsAndFile();
    void clickNeverWritesAFileTheLoadsRefuse();
    void clickKeepsWhatTheFileHoldsNow_data();
    void clickKeepsWhatTheFileHoldsNow();
    void unreadableFileAtClickIsLeftAlone();
    void anotherUsersLinkIsNeverFollowed();
    void keysActOnTheShownButton_data();
    void keysActOnTheShownButton();
    void reportShowsMarkupInANameAsItIs();

private:
    TForm1* startPanel();

    // Stays alive after cleanup(), as it is still the current folder then; the next init()
    // replaces it.
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<ReportCatcher> catcher_;
};

void PanelTest::init()
{
    // The assignment also deletes the previous test's folder with everything left in it, so no
    // config.lamp carries over.
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
    // Must exist before the form is created, because a failed load is reported during start-up
    // already.
    catcher_ = std::make_unique<ReportCatcher>();
}

void PanelTest::cleanup()
{
    // Dropped after each test so that the next one counts its reports from zero.
    catcher_.reset();
}

// Creates the form through the application object, as the tests need its real start-up load.
// Returns null when the window is not exposed in time; QVERIFY cannot be used here because it
// returns without a value, so the callers check the pointer.
TForm1* PanelTest::startPanel()
{
    TForm1* form = platform::Application::instance()->createForm<TForm1>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form))
        return nullptr;
    return form;
}

void PanelTest::startState_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("report");
    // The %1 stays open for startState() to fill: the rows are built before init() makes the
    // folder, so its path is not known yet.
    QTest::newRow("no file") << false << QByteArray() << "undecided"
                             << "Cannot open file \"%1/config.lamp\". " + testsupport::systemText(ENOENT);
    QTest::newRow("0") << true << QByteArray("0") << "off"
                       << "";
    QTest::newRow("1 and a second line") << true << QByteArray("1\r\nsecond") << "on"
                                         << "";
    QTest::newRow("1 LF") << true << QByteArray("1\n") << "on"
                          << "";
    // Only a first line of exactly 0 or 1 decides the state. This word, a 1 followed by a blank
    // and an empty file load without a report and leave both buttons visible.
    QTest::newRow("word on") << true << QByteArray("on") << "undecided"
                             << "";
    QTest::newRow("1 and a blank") << true << QByteArray("1 ") << "undecided"
                                   << "";
    QTest::newRow("zero bytes") << true << QByteArray() << "undecided"
                                << "";
    // The next row has 3 bytes for 1 and CR LF plus limit - 2 bytes of x, together limit + 1. Its
    // first line alone would mean on, so the undecided state shows that nothing of a refused file
    // is used.
    const qsizetype limit = lamp::kMaxStateFileSize;
    QTest::newRow("1, one byte over the size limit")
        << true << "1\r\n" + QByteArray(limit - 2, 'x') << "undecided"
        << QStringLiteral("Cannot open file \"%1/config.lamp\". ")
            + QString::fromLocal8Bit(std::strerror(EFBIG)) + ": " + QString::number(limit + 1)
            + " bytes, more than the " + QString::number(limit)
            + " bytes a state file may hold; shorten the file";
}

void PanelTest::startState()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, file);
    QFETCH(QString, state);
    QFETCH(QString, report);
    if (fileExists)
        writeBytes("config.lamp", file);
    // Set up before the form so that a port write during start-up would be recorded.
    PortTrace trace;

    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), state);
    QCOMPARE(form->windowTitle(), QStringLiteral("Лампа 1.0"));
    // The memo carries the file's text for the form but must not be seen by the user.
    QVERIFY(!form->Memo1->isVisible());

    if (report.isEmpty()) {
        QCOMPARE(catcher_->reports.size(), 0);
    } else {
        QCOMPARE(catcher_->reports.size(), 1);
        const ReportCatcher::Report& shown = catcher_->reports.first();
        // The closing full stop is added here, as the rows leave it out.
        QCOMPARE(shown.text, report.arg(QDir::currentPath()) + ".");
        QCOMPARE(shown.title, QStringLiteral("tst_panel"));
        QVERIFY(shown.stopIcon);
        QVERIFY(shown.onlyOk);
    }
    // Starting writes neither the port nor the file.
    QCOMPARE(trace.lampWrites(), QList<int>());
    QCOMPARE(QFile::exists("config.lamp"), fileExists);
    if (fileExists)
        QCOMPARE(readBytes("config.lamp"), file);
}

void PanelTest::clicks_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("file");
    // After each click: the port value, the file, the state shown.
    QTest::addColumn<QList<int>>("ports");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QStringList>("states");
    // With no file both buttons show and the upper one switches off, so the first click writes 0.
    // The file it creates holds that digit alone, with no line break.
    QTest::newRow("no file: off creates 0") << false << QByteArray() << QList<int> { 0, 1 }
                                            << QList<QByteArray> { "0", "1" } << QStringList { "off", "on" };
    // Only the first line changes. The second returns unchanged and still has no line break at its
    // end.
    QTest::newRow("on with second line") << true << QByteArray("1\r\nsecond") << QList<int> { 0, 1, 0 }
                                         << QList<QByteArray> { "0\r\nsecond", "1\r\nsecond", "0\r\nsecond" }
                                         << QStringList { "off", "on", "off" };
    // Saving turns each LF into CR LF, so the 4 bytes of this file become 6 although only one
    // digit changed.
    QTest::newRow("LF file saved with CR LF") << true << QByteArray("0\nx\n") << QList<int> { 1 }
                                              << QList<QByteArray> { "1\r\nx\r\n" } << QStringList { "on" };
    // A first line that is no digit is replaced as a whole, and the lines after it are kept.
    QTest::newRow("undecided word") << true << QByteArray("on\r\nrest") << QList<int> { 0, 1 }
                                    << QList<QByteArray> { "0\r\nrest", "1\r\nrest" }
                                    << QStringList { "off", "on" };
}

void PanelTest::clicks()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, ports);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QStringList, states);
    if (fileExists)
        writeBytes("config.lamp", file);
    TForm1* form = startPanel();
    QVERIFY(form);
    // A missing file costs one report at the start. The same count after the loop shows that the
    // clicks added none.
    QCOMPARE(catcher_->reports.size(), fileExists ? 0 : 1);

    for (qsizetype i = 0; i < ports.size(); ++i) {
        // A new trace for each turn, so that the list holds this click's write and not the earlier
        // ones.
        PortTrace trace;
        clickShownButton(form);
        // Each click writes the port exactly once and rewrites the file.
        QCOMPARE(trace.lampWrites(), QList<int> { ports[i] });
        QCOMPARE(virtualPortValue(), ports[i]);
        QCOMPARE(readBytes("config.lamp"), files[i]);
        QCOMPARE(shownState(form), states[i]);
    }
    QCOMPARE(catcher_->reports.size(), fileExists ? 0 : 1);
}

void PanelTest::failedSaveSwitchesPortButKeepsButtonsAndFile()
{
    writeBytes("config.lamp", "0\r\nkept");
    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), QStringLiteral("off"));
    // Blocked only after the form has loaded the file, so reading still works and the save is the
    // step that fails.
    Unwritable readOnly("config.lamp");
    if (!readOnly.ok())
        QSKIP("cannot make a file read-only here");

    // The failed first click leaves the form at off, so the second hits the same button and writes
    // 1 again, not 0.
    for (int click = 1; click <= 2; ++click) {
        PortTrace trace;
        clickShownButton(form);
        QCOMPARE(trace.lampWrites(), QList<int> { 1 });
        QCOMPARE(virtualPortValue(), 1);
        // The memo already has the new first line, while the file and the buttons below still
        // stand at off.
        QCOMPARE(form->Memo1->bytes(), QByteArray("1\r\nkept"));
        // Every failing click reports.
        QTRY_COMPARE(catcher_->reports.size(), click);
        QCOMPARE(catcher_->reports.last().text,
            QStringLiteral("Cannot create file \"%1/config.lamp\". %2.")
                .arg(QDir::currentPath(), Unwritable::refusalText()));
        QCOMPARE(shownState(form), QStringLiteral("off"));
        QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nkept"));
    }
}

void PanelTest::clickNeverWritesAFileTheLoadsRefuse()
{
    // 920,002 bytes of LF lines, under the load bound; with CR LF line
    // breaks they would be 1,380,003, over it.
    const QByteArray file = "0\n" + QByteArray("x\n").repeated(460000);
    writeBytes("config.lamp", file);
    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), QStringLiteral("off"));

    PortTrace trace;
    clickShownButton(form);
    QCOMPARE(trace.lampWrites(), QList<int> { 1 });
    QTRY_COMPARE(catcher_->reports.size(), 1);
    // The size reported is that of the text about to be saved, not the 920,002 bytes on disk. The
    // limit is thus applied after the line breaks are converted and before the file is touched.
    QCOMPARE(catcher_->reports.last().text,
        QStringLiteral("Cannot create file \"%1/config.lamp\". %2: 1380003 bytes, more than the %3 bytes a "
                       "state file may hold; shorten the file.")
            .arg(QDir::currentPath(), systemText(EFBIG))
            .arg(lamp::kMaxStateFileSize));
    QCOMPARE(shownState(form), QStringLiteral("off"));
    // Left as it was, so every load still reads it.
    QCOMPARE(readBytes("config.lamp"), file);
    QCOMPARE(platform::readFileShared("config.lamp", lamp::kStateFileRules), file);
}

void PanelTest::clickKeepsWhatTheFileHoldsNow_data()
{
    QTest::addColumn<QByteArray>("atStart");
    QTest::addColumn<bool>("lockedAtStart"); // another program holds a lock while the panel starts
    QTest::addColumn<QByteArray>("atClick"); // what the file holds by the click
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("start-up load failed under a lock")
        << QByteArray("1\r\nimportant note\r\nline 3") << true << QByteArray("1\r\nimportant note\r\nline 3")
        << 0 << QByteArray("0\r\nimportant note\r\nline 3");
    // The form loaded "first" but the file has moved on. The click must change the digit in the
    // newer text and not write back its old copy.
    QTest::newRow("lines 2+ edited while running")
        << QByteArray("0\r\nfirst") << false << QByteArray("0\nedited\nand more\n") << 1
        << QByteArray("1\r\nedited\r\nand more\r\n");
    // Empty bytes here mean that the file is removed, not emptied. The note loaded at the start
    // must not come back: the new file holds only 0.
    QTest::newRow("removed while running: created anew")
        << QByteArray("1\r\nold note") << false << QByteArray() << 0 << QByteArray("0");
}

void PanelTest::clickKeepsWhatTheFileHoldsNow()
{
    QFETCH(QByteArray, atStart);
    QFETCH(bool, lockedAtStart);
    QFETCH(QByteArray, atClick);
    QFETCH(int, port);
    QFETCH(QByteArray, saved);
    writeBytes("config.lamp", atStart);
    TForm1* form = nullptr;
    if (lockedAtStart) {
        LockHolder holder(QStringLiteral("config.lamp"), true, 1500);
        // Without a confirmed lock the form could read the file first, and the failed load this
        // row needs would not happen.
        QVERIFY(holder.held());
        form = startPanel();
        // The lock has to be gone before the click, which is expected to read and save normally.
        QVERIFY(holder.waitUntilReleased());
        QTRY_COMPARE(catcher_->reports.size(), 1);
        QVERIFY(catcher_->reports.first().text.startsWith(QStringLiteral("Cannot open file")));
    } else {
        form = startPanel();
    }
    QVERIFY(form);
    if (atClick.isEmpty())
        QVERIFY(QFile::remove("config.lamp"));
    else
        writeBytes("config.lamp", atClick);
    // One after the locked start and none otherwise; the click must leave the number as it is.
    const qsizetype reports = catcher_->reports.size();

    PortTrace trace;
    clickShownButton(form);
    QCOMPARE(trace.lampWrites(), QList<int> { port });
    QCOMPARE(readBytes("config.lamp"), saved);
    QCOMPARE(shownState(form), port == 1 ? QStringLiteral("on") : QStringLiteral("off"));
    QCOMPARE(catcher_->reports.size(), reports);
}

void PanelTest::unreadableFileAtClickIsLeftAlone()
{
    writeBytes("config.lamp", "0\r\nkept");
    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), QStringLiteral("off"));
    // Another program keeps the file locked past the click's bounded wait.
    LockHolder holder(QStringLiteral("config.lamp"), true, 5000);
    QVERIFY(holder.held());

    PortTrace trace;
    clickShownButton(form);
    // The port is switched even though the file could not be read; only the saved state and the
    // buttons stay behind.
    QCOMPARE(trace.lampWrites(), QList<int> { 1 });
    QCOMPARE(virtualPortValue(), 1);
    QTRY_COMPARE(catcher_->reports.size(), 1);
    QCOMPARE(catcher_->reports.first().text,
        QStringLiteral("Cannot open file \"%1/config.lamp\". %2.")
            .arg(QDir::currentPath(), QString::fromLocal8Bit(platform::systemErrorText(EWOULDBLOCK))));
    QCOMPARE(shownState(form), QStringLiteral("off"));
    // Unlike after a failed save, the memo keeps its old first line: the click got no current text
    // to change.
    QCOMPARE(form->Memo1->bytes(), QByteArray("0\r\nkept"));
    QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nkept"));
}

void PanelTest::anotherUsersLinkIsNeverFollowed()
{
    // Another account's config.lamp in a sticky shared folder, a symbolic
    // link to a file of the user who runs the panel there: neither the
    // start nor a click follows it.
    if (::geteuid() != 0)
        QSKIP("a link of another user is made by root only (lchown)");
    QVERIFY(QDir().mkdir("shared") && QDir().mkdir("own"));
    const QString notes = QDir::currentPath() + QStringLiteral("/own/notes.txt");
    writeBytes(notes, "0\nthe user's notes\n");
    QVERIFY(QFile::setPermissions("shared", QFile::Permissions(0x7777)));
    // Qt's permission flags have no sticky bit, so the final mode is set here: 01000 for sticky
    // plus 0777 for a folder anyone may write to.
    QCOMPARE(::chmod("shared", 01777), 0);
    QVERIFY(QDir::setCurrent("shared"));
    QCOMPARE(::symlink(notes.toLocal8Bit().constData(), "config.lamp"), 0);
    // lchown changes the owner of the link itself. chown would follow it and give away notes.txt
    // instead.
    QCOMPARE(::lchown("config.lamp", kNobodyUid, kNogroupGid), 0);
    // Holds only the start of the message, up to the name of the link, and is compared with
    // startsWith; what follows is left open.
    const QString refused
        = QStringLiteral("Cannot open file \"%1/config.lamp\". %2: the symbolic link \"%1/config.lamp\"")
              .arg(QDir::currentPath(), systemText(EACCES));

    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(catcher_->reports.size(), 1);
    QVERIFY2(catcher_->reports.last().text.startsWith(refused), qPrintable(catcher_->reports.last().text));
    QCOMPARE(shownState(form), QStringLiteral("undecided"));

    PortTrace trace;
    clickShownButton(form);
    // The refused load left the state undecided, so the button on top switches off and writes 0,
    // although the file is refused again.
    QCOMPARE(trace.lampWrites(), QList<int> { 0 });
    QTRY_COMPARE(catcher_->reports.size(), 2);
    QVERIFY2(catcher_->reports.last().text.startsWith(refused), qPrintable(catcher_->reports.last().text));
    QCOMPARE(readBytes(notes), QByteArray("0\nthe user's notes\n"));
    // The link must still be there too: a save that put a regular file in its place would leave
    // the notes intact and yet fail here.
    QCOMPARE(QFile::symLinkTarget("config.lamp"), notes);
    // Hidden files are listed as well, so a temporary file left beside the link's target would be
    // noticed.
    QCOMPARE(
        QDir(QFileInfo(notes).path()).entryList(QDir::Files | QDir::Hidden), QStringList { "notes.txt" });
}

// Keys go where the focus is, as the window system sends them; 0 stands for
// a mouse click on the button on top.
void PanelTest::keysActOnTheShownButton_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("inputs");
    QTest::addColumn<QList<int>>("ports"); // the one lamp write of each input
    // The second key writes 0 only if the focus moved to the other button after the first;
    // otherwise it would go to a button that is now hidden.
    QTest::newRow("Space, Space") << QByteArray("0") << QList<int> { Qt::Key_Space, Qt::Key_Space }
                                  << QList<int> { 1, 0 };
    QTest::newRow("Return, keypad Enter")
        << QByteArray("0") << QList<int> { Qt::Key_Return, Qt::Key_Enter } << QList<int> { 1, 0 };
    QTest::newRow("mouse, then Space")
        << QByteArray("0") << QList<int> { 0, Qt::Key_Space } << QList<int> { 1, 0 };
    // Starts at on and alternates mouse and keys, so a key is tried after a click in both
    // directions.
    QTest::newRow("on: mouse, Return, mouse, Space")
        << QByteArray("1") << QList<int> { 0, Qt::Key_Return, 0, Qt::Key_Space } << QList<int> { 0, 1, 0, 1 };
}

void PanelTest::keysActOnTheShownButton()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, inputs);
    QFETCH(QList<int>, ports);
    writeBytes("config.lamp", file);
    TForm1* form = startPanel();
    QVERIFY(form);
    // focusWidget() returns null while no window of the program is active, so the keys below
    // depend on this wait.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form));

    for (qsizetype i = 0; i < inputs.size(); ++i) {
        PortTrace trace;
        if (inputs[i] == 0) {
            clickShownButton(form);
        } else {
            // The key goes to whatever holds the focus, not to the button known to be visible, so
            // that a focus left in the wrong place makes the test fail.
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            QTest::keyClick(focused, Qt::Key(inputs[i]));
        }
        QCOMPARE(trace.lampWrites(), QList<int> { ports[i] });
        QCOMPARE(shownState(form), ports[i] == 1 ? QStringLiteral("on") : QStringLiteral("off"));
        // After a 1 the button that switches off remains, and after a 0 the one that switches on.
        // It must hold the focus, ready for the next key.
        QPushButton* shown = ports[i] == 1 ? form->BitBtn2 : form->BitBtn1;
        QCOMPARE(QApplication::focusWidget(), shown);
    }
}

// A folder's name is shown as it is, never as markup: a name that looks
// like a heading stays text, entities and all.
void PanelTest::reportShowsMarkupInANameAsItIs()
{
    // An unclosed heading, an entity and an unclosed bold tag. Rendered as markup, the tags would
    // vanish and the entity would shrink to a bare ampersand.
    const QString name = QStringLiteral("<h1>Lamp &amp; <b>co");
    QVERIFY(QDir().mkdir(name));
    QVERIFY(QDir::setCurrent(name));

    // No config.lamp exists in this folder, so the start alone gives the report that carries the
    // folder's name.
    QVERIFY(startPanel());
    QCOMPARE(catcher_->reports.size(), 1);
    const ReportCatcher::Report& shown = catcher_->reports.first();
    QCOMPARE(shown.text,
        "Cannot open file \"" + QDir::currentPath() + "/config.lamp\". " + testsupport::systemText(ENOENT)
            + ".");
    QVERIFY(shown.text.contains(name));
    // The text alone would not prove it: with automatic format detection the same string could
    // still be displayed as rich text.
    QCOMPARE(shown.format, Qt::PlainText);
}

LAMP_PROGRAM_TEST_MAIN(PanelTest, configurePanelApplication)

#include "tst_panel.moc"
