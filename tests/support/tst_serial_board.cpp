// SPDX-License-Identifier: MIT
// The emulated serial relay board: what a caller writes to its tty comes
// back byte for byte, call by call, and the line settings the caller left
// are the ones reported, the system's defaults included.
#include "tests/support/serial_board.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using testsupport::hexBytes;
using testsupport::LineSettings;
using testsupport::SerialBoard;

Q_DECLARE_METATYPE(std::string)

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += char(b);
    return s;
}

// Opens the board's tty as a relay backend would.
int openTty(const SerialBoard& board)
{
    const int fd = open(board.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        qFatal("%s: %s", board.path().c_str(), std::strerror(errno));
    return fd;
}

void writeAll(int fd, const std::string& s)
{
    QCOMPARE(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

} // namespace

class TestSerialBoard : public QObject {
    Q_OBJECT
private slots:
    void bytesPerCall_data();
    void bytesPerCall();
    void lineSettings_data();
    void lineSettings();
};

void TestSerialBoard::bytesPerCall_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<std::string>("first");
    QTest::addColumn<std::string>("second");
    QTest::addColumn<std::string>("wantFirst");
    const std::string on1 = bytes({ 0xa0, 0x01, 0x01, 0xa2 }), off1 = bytes({ 0xa0, 0x01, 0x00, 0xa1 });
    const std::string on2 = bytes({ 0xa0, 0x02, 0x01, 0xa3 });
    QTest::newRow("one frame") << true << on1 << off1 << on1;
    QTest::newRow("two frames in one call") << true << on1 + on2 << on1 << on1 + on2;
    // Bytes a tty could eat or change on the way: NUL, the control
    // characters of a line discipline, CR, LF, 0xff.
    const std::string controls = bytes({ 0x00, 0x03, 0x04, 0x0a, 0x0d, 0x11, 0x13, 0x1a, 0x7f, 0xff });
    QTest::newRow("control bytes, raw") << true << controls << on1 << controls;
    // A caller that leaves output processing on gets CR LF for LF on the
    // wire, and the board shows it.
    QTest::newRow("LF, not raw") << false << bytes({ 0xa0, 0x0a }) << on1 << bytes({ 0xa0, 0x0d, 0x0a });
    QTest::newRow("nothing, then a frame") << true << std::string() << on1 << std::string();
}

// Two calls, each an open, a write and a close: each take() returns that
// call's bytes and nothing of the other's.
void TestSerialBoard::bytesPerCall()
{
    QFETCH(bool, raw);
    QFETCH(std::string, first);
    QFETCH(std::string, second);
    QFETCH(std::string, wantFirst);
    SerialBoard board;
    QVERIFY2(board.ok(), board.error().c_str());

    int fd = openTty(board);
    if (raw) {
        termios t {};
        QCOMPARE(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        QCOMPARE(tcsetattr(fd, TCSANOW, &t), 0);
    }
    if (!first.empty())
        writeAll(fd, first);
    close(fd);
    QCOMPARE(hexBytes(board.take()), hexBytes(wantFirst));
    QVERIFY2(board.ok(), board.error().c_str());

    fd = openTty(board);
    writeAll(fd, second);
    close(fd);
    QCOMPARE(hexBytes(board.take()), hexBytes(second));
    QCOMPARE(hexBytes(board.take()), std::string());
    QVERIFY2(board.ok(), board.error().c_str());
}

void TestSerialBoard::lineSettings_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<int>("speed");
    // A pty keeps CS8 and clears PARENB whatever a caller asks (the
    // kernel's pty_set_termios): data bits and parity cannot be shown here.
    QTest::addColumn<bool>("twoStops");
    QTest::addColumn<bool>("hupcl");
    QTest::addColumn<QString>("want");
    // A new tty's own settings: what a caller that sets nothing leaves.
    QTest::newRow("untouched") << false << 0 << false << false << "38400 8N1 hupcl opost";
    QTest::newRow("the LCUS line") << true << int(B9600) << false << false << "9600 8N1 -hupcl -opost";
    QTest::newRow("HUPCL left on") << true << int(B9600) << false << true << "9600 8N1 hupcl -opost";
    QTest::newRow("19200") << true << int(B19200) << false << false << "19200 8N1 -hupcl -opost";
    QTest::newRow("two stop bits") << true << int(B9600) << true << false << "9600 8N2 -hupcl -opost";
}

// The settings a caller made and then closed the tty on are the board's.
void TestSerialBoard::lineSettings()
{
    QFETCH(bool, set);
    QFETCH(int, speed);
    QFETCH(bool, twoStops);
    QFETCH(bool, hupcl);
    QFETCH(QString, want);
    SerialBoard board;
    QVERIFY2(board.ok(), board.error().c_str());
    const int fd = openTty(board);
    if (set) {
        termios t {};
        QCOMPARE(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        cfsetspeed(&t, speed_t(speed));
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB | HUPCL)) | CS8 | (twoStops ? CSTOPB : 0)
            | (hupcl ? HUPCL : 0);
        QCOMPARE(tcsetattr(fd, TCSANOW, &t), 0);
    }
    writeAll(fd, bytes({ 0xa0, 0x01, 0x01, 0xa2 }));
    close(fd);
    QCOMPARE(hexBytes(board.take()), std::string("a0 01 01 a2"));
    QCOMPARE(QString::fromStdString(board.lineSettings().text()), want);
}

QTEST_GUILESS_MAIN(TestSerialBoard)
#include "tst_serial_board.moc"
