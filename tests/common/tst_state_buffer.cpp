// SPDX-License-Identifier: MIT
// Byte rules of the state buffer: line-break normalisation, the first line,
// replacing it, what the first line says about the lamp, and what a text
// control shows of a file and of its change.
#include "common/lamp_state.h"
#include "common/state_buffer.h"

#include <QTest>

using namespace lamp;

// Checks functions that only turn bytes into bytes, text, counts or offsets, so no slot leaves
// state behind for another. Each slot ending in _data fills a table, and Qt Test runs the slot of
// the same name once per row. Two forms of text pass through: a file, whose breaks may be CR LF,
// LF or CR, and a buffer, where normaliseLineBreaks has made each break CR LF. The first test ties
// the two together by holding the functions that read a raw file to what its buffer gives.
class StateBufferTest : public QObject {
    Q_OBJECT
private slots:
    void normalisesLineBreaks_data();
    void normalisesLineBreaks();
    void changedLinesOfTwoTexts_data();
    void changedLinesOfTwoTexts();
    void longWords_data();
    void longWords();
    void firstLineOfBuffer_data();
    void firstLineOfBuffer();
    void replacesFirstLine_data();
    void replacesFirstLine();
    void lampStateOfFile_data();
    void lampStateOfFile();
};

void StateBufferTest::normalisesLineBreaks_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("buffer");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("no break") << QByteArray("1") << QByteArray("1");
    QTest::newRow("CR LF kept") << QByteArray("1\r\n2") << QByteArray("1\r\n2");
    QTest::newRow("lone LF") << QByteArray("1\n2\n") << QByteArray("1\r\n2\r\n");
    QTest::newRow("lone CR") << QByteArray("1\r2\r") << QByteArray("1\r\n2\r\n");
    // Only CR followed by LF is a pair. Here the CR is followed by 2, so LF and CR each become a
    // CR LF of their own.
    QTest::newRow("LF CR is two breaks") << QByteArray("1\n\r2") << QByteArray("1\r\n\r\n2");
    // The first CR is followed by another CR and stands alone, the second pairs with the LF: two
    // breaks, not three.
    QTest::newRow("CR CR LF") << QByteArray("1\r\r\n") << QByteArray("1\r\n\r\n");
    QTest::newRow("mixed") << QByteArray("a\r\nb\nc\rd") << QByteArray("a\r\nb\r\nc\r\nd");
    QTest::newRow("trailing CR") << QByteArray("x\r") << QByteArray("x\r\n");
    // The lengths are given because a NUL would end the literal early. The buffer is one byte
    // longer, 8 for 7, as its LF gained a CR.
    QTest::newRow("odd bytes kept") << QByteArray("\xef\xbb\xbf\xff\x00\x80\n", 7)
                                    << QByteArray("\xef\xbb\xbf\xff\x00\x80\r\n", 8);
}

void StateBufferTest::normalisesLineBreaks()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, buffer);
    QCOMPARE(normaliseLineBreaks(file), buffer);
    // Normalising twice must change nothing: a CR LF already in place may not be taken for two
    // breaks.
    QCOMPARE(normaliseLineBreaks(buffer), buffer);
    // What the keeper and the memo take from the file, without normalising.
    QCOMPARE(firstLineOfFile(file).toByteArray(), firstLine(buffer).toByteArray());
    // A buffer breaks lines only with CR LF, so counting that pair gives the number the raw file
    // must yield.
    QCOMPARE(lineBreakCount(file), qsizetype(buffer.count("\r\n")));
    QCOMPARE(shownText(file), QString::fromLocal8Bit(buffer).replace("\r\n", "\n"));
}

void StateBufferTest::changedLinesOfTwoTexts_data()
{
    // The change spans whole lines of both texts: from a line's start to
    // just after a break the two hold alike, or to the end.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    // Both texts share from, as they are alike up to there; the ends differ by as much as the
    // lengths do.
    QTest::addColumn<QList<qsizetype>>("change"); // from, end in before, end in after
    using L = QList<qsizetype>;
    // With no difference the change is empty and lies at the end of the text, 4, not at the start
    // of the last line.
    QTest::newRow("equal") << QByteArray("1\nab") << QByteArray("1\nab") << L { 4, 4, 4 };
    QTest::newRow("both empty") << QByteArray() << QByteArray() << L { 0, 0, 0 };
    QTest::newRow("from nothing") << QByteArray() << QByteArray("1\nab") << L { 0, 0, 4 };
    QTest::newRow("to nothing") << QByteArray("1\nab") << QByteArray() << L { 0, 4, 0 };
    QTest::newRow("first line") << QByteArray("1\nab\ncd") << QByteArray("0\nab\ncd") << L { 0, 2, 2 };
    // The differing byte is at 3. The start moves back to 2, where the line begins, and the end
    // goes on to 6, past its LF.
    QTest::newRow("middle of a line") << QByteArray("1\nabc\nd") << QByteArray("1\naXc\nd") << L { 2, 6, 6 };
    QTest::newRow("line inserted") << QByteArray("1\nab\ncd") << QByteArray("1\nnew\nab\ncd")
                                   << L { 2, 2, 6 };
    QTest::newRow("line removed") << QByteArray("1\nold\nab\ncd") << QByteArray("1\nab\ncd") << L { 2, 6, 2 };
    QTest::newRow("line inserted before the last")
        << QByteArray("1\nd") << QByteArray("1\nnew\nd") << L { 2, 2, 6 };
    QTest::newRow("last line, no break") << QByteArray("1\nab") << QByteArray("1\nac") << L { 2, 4, 4 };
    // All of before matches, yet from goes back to 2: the line ab gained a break, so it counts as
    // changed whole.
    QTest::newRow("break added at the end") << QByteArray("1\nab") << QByteArray("1\nab\n") << L { 2, 4, 5 };
    QTest::newRow("CR LF to LF") << QByteArray("1\r\nab") << QByteArray("1\nab") << L { 0, 3, 2 };
    QTest::newRow("LF to CR LF") << QByteArray("1\nab") << QByteArray("1\r\nab") << L { 0, 2, 3 };
    // The CR is common to both, but in before it is half of a CR LF, so offset 2 is no line start
    // there and from stays 0.
    QTest::newRow("CR loses its LF") << QByteArray("a\r\nb") << QByteArray("a\rxb") << L { 0, 4, 4 };
    // Starting at 2 would cut after's CR LF in half: the CR kept from before and the LF taken from
    // after would show as two breaks.
    QTest::newRow("CR gains an LF") << QByteArray("a\rb\nc") << QByteArray("a\r\nb\nc") << L { 0, 2, 3 };
    QTest::newRow("lone CRs") << QByteArray("a\rb\rc") << QByteArray("a\rX\rc") << L { 2, 4, 4 };
    QTest::newRow("change before a CR LF") << QByteArray("a\r\nb") << QByteArray("x\r\nb") << L { 0, 3, 3 };
}

void StateBufferTest::changedLinesOfTwoTexts()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QList<qsizetype>, change);
    const LineChange found = changedLines(before, after);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    QCOMPARE((QList<qsizetype> { found.from, found.beforeEnd, found.afterEnd }), change);
    // Splicing the changed lines' shown text into the rest shows after.
    const QString spliced = shownText(before.first(found.from))
        + shownText(after.sliced(found.from, found.afterEnd - found.from))
        + shownText(before.sliced(found.beforeEnd));
    QCOMPARE(spliced, shownText(after));
    // Counts taken from the pieces must add up too, so a cut inside a CR LF, counted once on each
    // side, fails here.
    QCOMPARE(lineBreakCount(before.first(found.from))
            + lineBreakCount(after.sliced(found.from, found.afterEnd - found.from))
            + lineBreakCount(before.sliced(found.beforeEnd)),
        lineBreakCount(after));
}

void StateBufferTest::longWords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("longer"); // than 4 bytes
    QTest::newRow("empty") << QByteArray() << false;
    // The limit itself is allowed, and a blank, a tab and a CR LF each end a word.
    QTest::newRow("words of 4") << QByteArray("abcd efgh\tijkl\r\nmnop") << false;
    QTest::newRow("a word of 5") << QByteArray("ab abcde") << true;
    // Counted across the CR, the first run would be 7 bytes; each break has to start the count
    // afresh.
    QTest::newRow("broken by a line break") << QByteArray("abc\rdef\nghi") << false;
    QTest::newRow("NUL is no blank") << QByteArray("ab\0cd", 5) << true;
}

void StateBufferTest::longWords()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, longer);
    QCOMPARE(hasWordLongerThan(text, 4), longer);
}

void StateBufferTest::firstLineOfBuffer_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty buffer") << QByteArray() << QByteArray();
    QTest::newRow("no break") << QByteArray("1") << QByteArray("1");
    QTest::newRow("before first CR LF") << QByteArray("0\r\nsecond\r\n") << QByteArray("0");
    QTest::newRow("empty first line") << QByteArray("\r\n1") << QByteArray();
    // The literal is split after \x00 because the 2 would otherwise be read as a further hex digit
    // of the escape.
    QTest::newRow("NUL inside") << QByteArray("1\x00"
                                              "2\r\n",
        5)
                                << QByteArray("1\x00"
                                              "2",
                                       3);
    // firstLine expects a buffer, so only CR LF ends the line; a raw file needs firstLineOfFile,
    // which ends it at a lone CR or LF as well.
    QTest::newRow("a CR alone is no break") << QByteArray("1\r2\r\n3") << QByteArray("1\r2");
    QTest::newRow("CR at the end") << QByteArray("1\r") << QByteArray("1\r");
    QTest::newRow("LF alone is no break") << QByteArray("1\n2") << QByteArray("1\n2");
}

void StateBufferTest::firstLineOfBuffer()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QByteArray, line);
    QCOMPARE(firstLine(buffer).toByteArray(), line);
}

void StateBufferTest::replacesFirstLine_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("empty buffer") << QByteArray() << QByteArray("1") << QByteArray("1");
    QTest::newRow("single line") << QByteArray("0") << QByteArray("1") << QByteArray("1");
    QTest::newRow("keeps following lines")
        << QByteArray("0\r\nsecond") << QByteArray("1") << QByteArray("1\r\nsecond");
    QTest::newRow("keeps trailing break") << QByteArray("on\r\n") << QByteArray("0") << QByteArray("0\r\n");
    QTest::newRow("empty first line")
        << QByteArray("\r\n\r\nx") << QByteArray("1") << QByteArray("1\r\n\r\nx");
    // The three bytes ahead of the 1 belong to the first line and go with it; those after the
    // break stay as they are, NUL included.
    QTest::newRow("odd bytes after it") << QByteArray("\xef\xbb\xbf"
                                                      "1\r\n\xff\x00\xfe",
        9) << QByteArray("0") << QByteArray("0\r\n\xff\x00\xfe", 6);
}

void StateBufferTest::replacesFirstLine()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, result);
    QCOMPARE(withFirstLine(buffer, line), result);
}

void StateBufferTest::lampStateOfFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("state");
    QTest::newRow("single 1") << QByteArray("1") << "on";
    QTest::newRow("1 CR LF") << QByteArray("1\r\n") << "on";
    QTest::newRow("1 lone LF") << QByteArray("1\n") << "on";
    // This reads as on only because the test normalises first: firstLine would leave the CR in the
    // line, and "1\r" is not "1".
    QTest::newRow("1 lone CR") << QByteArray("1\r") << "on";
    QTest::newRow("1 then more lines") << QByteArray("1\nsecond\nthird") << "on";
    QTest::newRow("single 0") << QByteArray("0") << "off";
    QTest::newRow("0 then more lines") << QByteArray("0\r\n1") << "off";
    QTest::newRow("zero bytes") << QByteArray() << "none";
    // The whole line must match, with nothing trimmed, so a blank on either side leaves the file
    // without a state.
    QTest::newRow("1 and trailing blank") << QByteArray("1 ") << "none";
    QTest::newRow("blank before 1") << QByteArray(" 1") << "none";
    QTest::newRow("01") << QByteArray("01") << "none";
    QTest::newRow("word on") << QByteArray("on") << "none";
    QTest::newRow("BOM before 1") << QByteArray("\xef\xbb\xbf"
                                                "1")
                                  << "none";
    QTest::newRow("1 on second line") << QByteArray("\n1") << "none";
    QTest::newRow("1 NUL") << QByteArray("1\x00", 2) << "none";
}

void StateBufferTest::lampStateOfFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, state);
    // The buffer needs a name: line is a view into its bytes and would dangle if the normalised
    // array were a temporary.
    const QByteArray buffer = normaliseLineBreaks(file);
    const QByteArrayView line = firstLine(buffer);
    const QString read = recordsOn(line) ? "on" : recordsOff(line) ? "off" : "none";
    QCOMPARE(read, state);
}

// No application object is created, as nothing tested here needs an event loop or a window.
QTEST_APPLESS_MAIN(StateBufferTest)
#include "tst_state_buffer.moc"
