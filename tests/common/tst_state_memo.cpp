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

using namespace lamp;
using testsupport::readBytes;
using testsupport::writeBytes;

class StateMemoTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void roundTripKeepsOddBytes_data();
    void roundTripKeepsOddBytes();
    void savingUnchangedLfFileWritesCrLf();
    void unchangedFileKeepsCaretAndSelection();
    void changedFileReplacesText();
    void failedLoadKeepsBuffer();
    void typedTextBecomesBuffer();
    void reloadOfMissingFileCreatesIt();
    void saveAfterReloadLeavesAChangeMadeMeanwhile();
    void longBufferShowsItsStart_data();
    void longBufferShowsItsStart();
    void typingIntoLongBufferKeepsTheRest();

private:
    std::unique_ptr<QTemporaryDir> folder_;
};

void StateMemoTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
}

void StateMemoTest::roundTripKeepsOddBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("BOM first line") << QByteArray("\xef\xbb\xbf"
                                                  "on\r\nrest",
        11) << QByteArray("1\r\nrest");
    QTest::newRow("latin-1 after") << QByteArray("0\r\n\xe9t\xe9", 6) << QByteArray("1\r\n\xe9t\xe9", 6);
    QTest::newRow("NUL bytes after") << QByteArray("0\r\n\x00\x01\x00", 6)
                                     << QByteArray("1\r\n\x00\x01\x00", 6);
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
    QCOMPARE(memo.bytes(), QByteArray("1\r\n\xd0\xb6"));
    QCOMPARE(memo.firstLine().toByteArray(), QByteArray("1"));
}

void StateMemoTest::reloadOfMissingFileCreatesIt()
{
    StateMemo memo;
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
        platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
        memo.reloadFromFile(update);
        memo.setFirstLine("1");
        writeBytes("config.lamp", "0\nnote, edited"); // by a program that takes no lock, after the read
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

void StateMemoTest::longBufferShowsItsStart_data()
{
    // The shown part ends at the limit, moved back so that it never splits
    // a CR LF pair or a UTF-8 character.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown");
    const qsizetype limit = StateMemo::kShownLimit;
    const QByteArray a(limit, 'a');
    QTest::newRow("at the limit: all shown")
        << QByteArray("1\n" + a.first(limit - 3)) << "1\n" + QString(a.first(limit - 3));
    QTest::newRow("over the limit: cut") << QByteArray("1\n" + a) << "1\n" + QString(a.first(limit - 3));
    QTest::newRow("CR LF at the cut")
        << QByteArray("1\n" + a.first(limit - 4) + "\nrest") << "1\n" + QString(a.first(limit - 4));
    QTest::newRow("UTF-8 letter at the cut")
        << QByteArray("1\n" + a.first(limit - 4) + "\xd0\xb6rest") << "1\n" + QString(a.first(limit - 4));
    QTest::newRow("a megabyte in one line") << QByteArray("0" + QByteArray(lamp::kMaxStateFileSize - 1, 'x'))
                                            << "0" + QString(QByteArray(limit - 1, 'x'));
}

void StateMemoTest::longBufferShowsItsStart()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    writeBytes("config.lamp", file);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    QCOMPARE(memo.toPlainText(), shown);
    // The buffer is the whole file, and saves back byte for byte.
    QCOMPARE(memo.bytes(), normaliseLineBreaks(file));
    QCOMPARE(memo.firstLine().toByteArray(), firstLine(normaliseLineBreaks(file)).toByteArray());
    memo.saveToFile("config.lamp");
    QCOMPARE(readBytes("config.lamp"), normaliseLineBreaks(file));
}

void StateMemoTest::typingIntoLongBufferKeepsTheRest()
{
    const QByteArray tail = "\r\n" + QByteArray(2 * StateMemo::kShownLimit, 'z') + "\r\nlast";
    writeBytes("config.lamp", "0" + tail);
    StateMemo memo;
    memo.loadFromFile("config.lamp");
    memo.show();
    QTextCursor cursor = memo.textCursor();
    cursor.setPosition(0);
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    memo.setTextCursor(cursor);
    QTest::keyClicks(&memo, "on");
    QCOMPARE(memo.bytes(), "on" + tail);
    QTest::keyClick(&memo, Qt::Key_Backspace);
    QCOMPARE(memo.bytes(), "o" + tail);
    QCOMPARE(memo.firstLine().toByteArray(), QByteArray("o"));
}

QTEST_MAIN(StateMemoTest)
#include "tst_state_memo.moc"
