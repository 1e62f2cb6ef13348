// SPDX-License-Identifier: MIT
// The state buffer as the programs hold it: loaded from and saved to a real
// state file in a temp folder, byte for byte.
#include "common/state_buffer.h"
#include "common/state_memo.h"
#include "platform/shared_file.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

using namespace lamp;
using testsupport::readBytes;
using testsupport::writeBytes;

// Drives a StateMemo through its load, save, reload and typing calls and compares three views of
// the same data: the bytes on disk, the bytes the memo holds, and the text its control shows.
// QtTest runs init before every test function and data row, so each begins in a fresh current
// folder where config.lamp does not exist yet. Most tests then write that file, load it, change
// the memo or the file, and check what was kept. Tests that pair a reload with a save pass one
// FileUpdate to both calls.
class StateMemoTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    // QtTest pairs a slot with its rows by name: X_data fills the table and X then runs once per
    // row, so renaming one without the other cuts the link.
    void roundTripKeepsOddBytes_data();
    void roundTripKeepsOddBytes();
    void savingUnchangedLfFileWritesCrLf();
    void unchangedFileKeepsCaretAndSelection();
    void changedFileReplacesText();
    void failedLoadKeepsBuffer();
    void typedTextBecomesBuffer();
    void reloadOfMissingFileCreatesIt();
    void saveAfterReloadLeavesAChangeMadeMeanwhile();
    void longFileShownWhole_data();
    void longFileShownWhole();
    void shownTextChangesOnlyWithTheFile_data();
    void shownTextChangesOnlyWithTheFile();
    void typingIntoLongBufferKeepsTheRest();

private:
    // Owns the folder of the current test or row. Assigning a new one deletes the previous folder
    // with its files, so no config.lamp carries over.
    std::unique_ptr<QTemporaryDir> folder_;
};

void StateMemoTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    // The tests name config.lamp without a path, so the current folder must be the temporary one
    // before any of them runs. If this check fails, QtTest does not run the test.
    QVERIFY(QDir::setCurrent(folder_->path()));
}

void StateMemoTest::roundTripKeepsOddBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("saved");
    // The BOM belongs to the first line, so it goes when that line is replaced: 3 bytes of BOM, 2
    // of "on", 2 of break and 4 of "rest" make the 11 given as length.
    QTest::newRow("BOM first line") << QByteArray("\xef\xbb\xbf"
                                                  "on\r\nrest",
        11) << QByteArray("1\r\nrest");
    // A lone 0xE9 is not valid UTF-8. Saving from the decoded text would turn it into a
    // replacement character, so this row passes only if the later lines come from the raw bytes.
    QTest::newRow("latin-1 after") << QByteArray("0\r\n\xe9t\xe9", 6) << QByteArray("1\r\n\xe9t\xe9", 6);
    // The explicit length is needed here: without it QByteArray would stop at the first NUL and
    // the row would test just "0" and a break.
    QTest::newRow("NUL bytes after") << QByteArray("0\r\n\x00\x01\x00", 6)
                                     << QByteArray("1\r\n\x00\x01\x00", 6);
    // The saved file is one byte longer than the loaded one, 6 against 5, because the LF after x
    // becomes CR LF while the three invalid bytes stay.
    QTest::newRow("invalid UTF-8 after")
        << QByteArray("x\n\xff\xfe\xc3", 5) << QByteArray("1\r\n\xff\xfe\xc3", 6);
    QTest::newRow("no break at end") << QByteArray("0") << QByteArray("1");
    QTest::newRow("break at end kept") << QByteArray("0\r\n") << QByteArray("1\r\n");
}

void StateMemoTest::roundTripKeepsOddBytes()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, saved);
    writeBytes("config.lamp", file);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    // Replaces the text before the first break and nothing after it, so any other difference in
    // the saved file comes from loading or saving.
    memo.setFirstLine("1");
    memo.saveToFile("config.lamp");
    QCOMPARE(readBytes("config.lamp"), saved);
}

void StateMemoTest::savingUnchangedLfFileWritesCrLf()
{
    writeBytes("config.lamp", "1\nsecond\n");
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    memo.saveToFile("config.lamp");
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nsecond\r\n"));
}

void StateMemoTest::unchangedFileKeepsCaretAndSelection()
{
    writeBytes("config.lamp", "1\r\nsome longer text");
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    QTextCursor cursor = memo.textCursor();
    // Positions count characters of the shown text, where a break is one: "1" is 0, the break 1
    // and "s" 2, so 4 to 9 selects "me lo". CR LF and LF files therefore share the same positions.
    cursor.setPosition(4);
    cursor.setPosition(9, QTextCursor::KeepAnchor);
    memo.setTextCursor(cursor);

    writeBytes("config.lamp", "1\nsome longer text"); // same text once normalised
    memo.loadFromFile("config.lamp");
    QCOMPARE(memo.textCursor().anchor(), 4);
    QCOMPARE(memo.textCursor().position(), 9);
}

void StateMemoTest::changedFileReplacesText()
{
    writeBytes("config.lamp", "1\r\nabc");
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    writeBytes("config.lamp", "0\r\nabc");
    memo.loadFromFile("config.lamp");
    QCOMPARE(memo.bytes(), QByteArray("0\r\nabc"));
    QCOMPARE(memo.toPlainText(), QStringLiteral("0\nabc"));
}

void StateMemoTest::failedLoadKeepsBuffer()
{
    writeBytes("config.lamp", "1\r\nkept");
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    // With the file gone loadFromFile throws, unlike reloadFromFile, which takes a missing file as
    // empty.
    QVERIFY(QFile::remove("config.lamp"));
    QVERIFY_THROWS_EXCEPTION(platform::FileError, memo.loadFromFile("config.lamp"));
    QCOMPARE(memo.bytes(), QByteArray("1\r\nkept"));
}

void StateMemoTest::typedTextBecomesBuffer()
{
    StateMemo memo;
    memo.show();
    QTest::keyClicks(&memo, "1");
    QTest::keyClick(&memo, Qt::Key_Return);
    // A Cyrillic letter; the locale's encoding is UTF-8 for Qt 6 on Linux.
    QTest::sendKeyEvent(QTest::Click, &memo, Qt::Key_unknown, QString::fromUtf8("\xd0\xb6"), Qt::NoModifier);
    // The Return key is stored as CR LF, and the single typed letter as its two UTF-8 bytes.
    QCOMPARE(memo.bytes(), QByteArray("1\r\n\xd0\xb6"));
    QCOMPARE(memo.firstLine().toByteArray(), QByteArray("1"));
}

void StateMemoTest::reloadOfMissingFileCreatesIt()
{
    StateMemo memo;
    // Stale content, so that the empty buffer checked after the reload shows that the reload
    // cleared it.
    memo.setBytes("1\r\nfrom before");
    platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
    memo.reloadFromFile(update);
    QCOMPARE(memo.bytes(), QByteArray());
    memo.setFirstLine("0");
    memo.saveToFile(update);
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
}

void StateMemoTest::saveAfterReloadLeavesAChangeMadeMeanwhile()
{
    writeBytes("config.lamp", "0\nnote");
    StateMemo memo;
    {
        // The inner block ends this update before the second one on the same path is constructed
        // below.
        platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
        memo.reloadFromFile(update);
        memo.setFirstLine("1");
        writeBytes("config.lamp", "0\nnote, edited"); // by a program that takes no lock, after the read
        // The save must notice that the file differs from what this update read: it throws, and
        // the other program's text stays on disk.
        QVERIFY_THROWS_EXCEPTION(platform::FileError, memo.saveToFile(update));
        QCOMPARE(readBytes("config.lamp"), QByteArray("0\nnote, edited"));
    }
    // Read again, the edit is kept.
    platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
    memo.reloadFromFile(update);
    memo.setFirstLine("1");
    memo.saveToFile(update);
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnote, edited"));
}

// size bytes: first, then 63-byte lines or one line. CR LF breaks, so that
// a megabyte stays one once normalised, and saves.
static QByteArray fileOf(qsizetype size, const QByteArray& first, bool oneLine = false)
{
    QByteArray file = first + "\r\n";
    while (file.size() < size)
        file += oneLine ? QByteArray(64, 'x') : QByteArray(61, 'x') + "\r\n";
    // Cuts the last piece to reach the exact size, which can split a break: size 65 with "1" is 3
    // bytes, 61 of x and a final lone CR.
    file.truncate(size);
    return file;
}

void StateMemoTest::longFileShownWhole_data()
{
    QTest::addColumn<QByteArray>("file");
    const qsizetype k2 = 2 * 1024;
    QTest::newRow("2 KiB - 1") << fileOf(k2 - 1, "1");
    QTest::newRow("2 KiB + 1") << fileOf(k2 + 1, "1");
    // The first part fills offsets 0 to 2046, so the letter's two bytes lie at 2047 and 2048, on
    // either side of the 2 KiB mark.
    QTest::newRow("2 KiB + 1, a UTF-8 letter across 2 KiB")
        << QByteArray(fileOf(k2 - 1, "1") + "\xd0\xb6" + fileOf(64, "rest"));
    QTest::newRow("2 KiB + 1, CR LF across 2 KiB") << QByteArray(fileOf(k2 - 1, "1") + "\r\nrest");
    QTest::newRow("1 MiB") << fileOf(lamp::kMaxStateFileSize, "0");
    // Normalising adds a byte for each LF, so this row starts from half the bound to stay within
    // it afterwards.
    QTest::newRow("512 KiB, LF")
        << QByteArray(fileOf(lamp::kMaxStateFileSize / 2, "0")).replace("\r\n", "\n");
    QTest::newRow("1 MiB in one line") << fileOf(lamp::kMaxStateFileSize, "0", true);
}

void StateMemoTest::longFileShownWhole()
{
    QFETCH(QByteArray, file);
    writeBytes("config.lamp", file);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    QCOMPARE(memo.toPlainText(), QString::fromUtf8(normaliseLineBreaks(file)).replace("\r\n", "\n"));
    // The buffer is the whole file, and saves back byte for byte.
    QCOMPARE(memo.bytes(), normaliseLineBreaks(file));
    QCOMPARE(memo.firstLine().toByteArray(), firstLine(normaliseLineBreaks(file)).toByteArray());
    memo.saveToFile("config.lamp");
    QCOMPARE(readBytes("config.lamp"), normaliseLineBreaks(file));

    // A file over the bound is refused; the memo keeps what it showed.
    const QString shown = memo.toPlainText();
    // Pads the file to exactly one byte over the bound; for the 1 MiB rows that is a single y.
    writeBytes("config.lamp", file + QByteArray(lamp::kMaxStateFileSize + 1 - file.size(), 'y'));
    QVERIFY_THROWS_EXCEPTION(platform::FileError, memo.loadFromFile("config.lamp"));
    QCOMPARE(memo.toPlainText(), shown);
    QCOMPARE(memo.bytes(), normaliseLineBreaks(file));
}

void StateMemoTest::shownTextChangesOnlyWithTheFile_data()
{
    // A file loaded again: the control's text is changed only where the
    // shown text differs, so the rest keeps its layout, caret and scroll.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("edits"); // of the document
    // The most characters an edit adds or removes: only those that differ,
    // so that no edit reaches a line that did not change, which Qt would
    // lay out again.
    QTest::addColumn<int>("editedUpTo");
    const QByteArray big = fileOf(lamp::kMaxStateFileSize, "1");
    QTest::newRow("same bytes") << big << big << 0 << 0;
    QTest::newRow("same text, CR LF to LF") << big << QByteArray(big).replace("\r\n", "\n") << 0 << 0;
    QTest::newRow("same text, LF to CR LF")
        << QByteArray("1\nabc\ndef") << QByteArray("1\r\nabc\r\ndef") << 0 << 0;
    QTest::newRow("first line of 1 MiB") << big << QByteArray("0" + big.sliced(1)) << 1 << 1;
    // After the 3 bytes of "1" and its break, each line takes 63, so offset 500 * 63 + 3 = 31503
    // is the first x of a line. The change is made in a copy, and big stays as it was for the
    // other rows.
    QTest::newRow("a line in the middle") << big << QByteArray(big).replace(500 * 63 + 3, 1, "y") << 1 << 1;
    QTest::newRow("last line removed") << QByteArray("1\nabc\ndef") << QByteArray("1\nabc\n") << 1 << 3;
    // The break counts as a character too: "\ndef" is 4 added.
    QTest::newRow("line added at the end") << QByteArray("1\nabc") << QByteArray("1\nabc\ndef") << 1 << 4;
    // One edit of one character means that the lone CR is shown as the same break that CR LF was,
    // and just the x is new.
    QTest::newRow("CR loses its LF") << QByteArray("1\r\nabc") << QByteArray("1\rxabc") << 1 << 1;
    QTest::newRow("1 MiB in one line, first line")
        << fileOf(lamp::kMaxStateFileSize, "1", true) << fileOf(lamp::kMaxStateFileSize, "0", true) << 1 << 1;
    // U+2029 decodes to a character that Qt takes for a block's end.
    QTest::newRow("paragraph separator before the change")
        << QByteArray("x\xe2\x80\xa9y\nold") << QByteArray("x\xe2\x80\xa9y\nnew") << 2 << 12;
    // Removed and added characters are counted apart and the larger is compared: 5 removed and 1
    // added give 5.
    QTest::newRow("all of it") << QByteArray("1\nabc") << QByteArray("0") << 1 << 5;
    QTest::newRow("emptied") << QByteArray("1\nabc") << QByteArray() << 1 << 5;
}

void StateMemoTest::shownTextChangesOnlyWithTheFile()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, edits);
    QFETCH(int, editedUpTo);
    writeBytes("config.lamp", before);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    int seen = 0;
    int most = 0;
    // Connected after the first load, so that only edits made by the second one are counted.
    connect(memo.document(), &QTextDocument::contentsChange, [&](int, int removed, int added) {
        ++seen;
        most = std::max({ most, removed, added });
    });
    writeBytes("config.lamp", after);
    memo.loadFromFile("config.lamp");
    QCOMPARE(seen, edits);
    QVERIFY2(most <= editedUpTo, qPrintable(QString::number(most)));
    // toPlainText returns a paragraph separator as a newline, so the expected text needs the same
    // replacement before the two can match.
    QCOMPARE(memo.toPlainText(), shownText(after).replace(QChar::ParagraphSeparator, u'\n'));
    QCOMPARE(memo.bytes(), normaliseLineBreaks(after));
    QCOMPARE(memo.firstLine().toByteArray(), firstLine(normaliseLineBreaks(after)).toByteArray());
    // The load is not an edit that the user could undo.
    QVERIFY(!memo.document()->isUndoAvailable());
}

void StateMemoTest::typingIntoLongBufferKeepsTheRest()
{
    const QByteArray tail = "\r\n" + QByteArray(4 * 1024, 'z') + "\r\nlast";
    writeBytes("config.lamp", "0" + tail);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    memo.show();
    QTextCursor cursor = memo.textCursor();
    cursor.setPosition(0);
    // Selects the "0" alone, so the first typed letter replaces it and the second follows: "on",
    // with the 4104 bytes of tail untouched.
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    memo.setTextCursor(cursor);
    QTest::keyClicks(&memo, "on");
    QCOMPARE(memo.bytes(), "on" + tail);
    QTest::keyClick(&memo, Qt::Key_Backspace);
    QCOMPARE(memo.bytes(), "o" + tail);
    QCOMPARE(memo.firstLine().toByteArray(), QByteArray("o"));
}

// StateMemo is a widget and needs an application object before it is constructed; this macro's
// main creates one and then runs the slots.
QTEST_MAIN(StateMemoTest)
#include "tst_state_memo.moc"
