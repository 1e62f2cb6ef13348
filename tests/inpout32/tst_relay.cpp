// SPDX-License-Identifier: MIT
// The relay backend of the port library as built, on a serial relay board
// emulated on a pseudo-terminal: every case runs the real libinpout32.so in
// a child process (out32_call, or the inpout32 tool) and reads back the
// exact bytes that reached the board and the line settings left on its tty.
#include "tests/support/process_support.h"
#include "tests/support/serial_board.h"

#include <QtTest>

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using testsupport::cLocaleText;
using testsupport::hexBytes;
using testsupport::LineSettings;
using testsupport::SerialBoard;

namespace {

bool isRoot()
{
    return geteuid() == 0;
}

struct Run {
    int exitCode = -1;
    QByteArray err;
    QByteArray out;
};

// out32_call (or program) with only the given INPOUT32_* variables and no
// settings file of the user running the tests; as uid 65534 when
// unprivileged under root.
Run call(const QStringList& args, const QMap<QString, QString>& vars, bool unprivileged = false,
    const QString& program = QStringLiteral(OUT32_CALL))
{
    QProcess p;
    p.setProcessEnvironment(testsupport::libraryEnvironment(vars));
    if (unprivileged && isRoot())
        testsupport::startAsNobody(p, program, args);
    else
        p.start(program, args);
    const testsupport::Finished f = testsupport::waitForExit(p);
    return Run { f.exitCode, f.err, f.out };
}

QStringList lines(const QByteArray& text)
{
    QStringList l = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Each line of err starts "inpout32: " and holds every |-separated part of
// its expected line.
void compareLines(const QByteArray& err, const QStringList& expected)
{
    const QStringList got = lines(err);
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        QVERIFY2(got[i].startsWith("inpout32: "), qPrintable(got[i]));
        for (const QString& part : expected[i].split('|'))
            QVERIFY2(got[i].contains(part), qPrintable(got[i] + "\n   lacks: " + part));
    }
}

} // namespace

class TestRelay : public QObject {
    Q_OBJECT

private slots:
    // The LCUS bytes of each call, channel by channel in mapping order (D0
    // first), A0 ch st sum; <B> is the board's tty.
    void serialBytes_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QStringList>("calls"); // port value ...
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<QStringList>("expected"); // stderr lines
        QTest::newRow("channel 1 on")
            << "<B>:1" << QStringList { "888", "1" } << "a0 01 01 a2" << QStringList();
        QTest::newRow("channel 1 off")
            << "<B>:1" << QStringList { "888", "0" } << "a0 01 00 a1" << QStringList();
        QTest::newRow("calls in order") << "<B>:2" << QStringList { "888", "1", "888", "0", "888", "1" }
                                        << "a0 02 01 a3 a0 02 00 a2 a0 02 01 a3" << QStringList();
        QTest::newRow("D0 first, then D1")
            << "<B>:3,1" << QStringList { "888", "1" } << "a0 03 01 a4 a0 01 00 a1" << QStringList();
        QTest::newRow("inverted") << "<B>:!2,4" << QStringList { "888", "3" } << "a0 02 00 a2 a0 04 01 a5"
                                  << QStringList();
        QTest::newRow("eight channels") << "<B>:1,2,3,4,5,6,7,8" << QStringList { "888", "0x5a" }
                                        << "a0 01 00 a1 a0 02 01 a3 a0 03 00 a3 a0 04 01 a5 a0 05 01 a6 a0 "
                                           "06 00 a6 a0 07 01 a8 a0 08 00 a8"
                                        << QStringList();
        QTest::newRow("a by-id link with colons")
            << "<L>:1" << QStringList { "888", "1" } << "a0 01 01 a2" << QStringList();
        QTest::newRow("other ports: nothing, one line")
            << "<B>:1" << QStringList { "889", "1", "0x37a", "1", "888", "1" } << "a0 01 01 a2"
            << QStringList { "relay: port 0x379 is not mapped to relay channels; writes to ports other than "
                             "0x378 go nowhere" };
        QTest::newRow("a channel beyond any LCUS board: nothing sent, once")
            << "<B>:1,9" << QStringList { "888", "1", "888", "0" } << ""
            << QStringList { "INPOUT32_RELAY=<B>:1,9: channel 9 is beyond the 8 channels of the largest LCUS "
                             "serial board; nothing is written" };
        QTest::newRow("a mapping that does not parse: nothing sent")
            << "<B>:1,1" << QStringList { "888", "1" } << ""
            << QStringList { "INPOUT32_RELAY=<B>:1,1: the mapping does not parse: channel 1 is given twice; "
                             "expected <board>:<channel>[,<channel>...]|; nothing is written" };
    }

    void serialBytes()
    {
        QFETCH(QString, mapping);
        QFETCH(QStringList, calls);
        QFETCH(QString, bytes);
        QFETCH(QStringList, expected);
        SerialBoard board;
        QVERIFY2(board.ok(), board.error().c_str());
        QTemporaryDir dir;
        const QString link = dir.filePath("by-id/usb-1a86_USB_Serial-if00:7523");
        QVERIFY(QDir().mkpath(dir.filePath("by-id")));
        QVERIFY(QFile::link(QString::fromStdString(board.path()), link));
        const auto fill = [&](QString s) {
            return s.replace("<B>", QString::fromStdString(board.path())).replace("<L>", link);
        };
        const Run r = call(calls, { { "INPOUT32_RELAY", fill(mapping) } });
        QCOMPARE(r.exitCode, 0);
        QStringList want;
        for (const QString& e : expected)
            want << fill(e);
        compareLines(r.err, want);
        const std::string got = board.take();
        QVERIFY2(board.ok(), board.error().c_str());
        QCOMPARE(QString::fromStdString(hexBytes(got)), bytes);
    }

    // The line the call leaves: 9600 8N1, HUPCL cleared (DTR and RTS stay
    // up after the close), raw output; the board starts at 38400 with HUPCL.
    void serialLine()
    {
        SerialBoard board;
        QVERIFY2(board.ok(), board.error().c_str());
        QCOMPARE(
            QString::fromStdString(board.lineSettings().text()), QStringLiteral("38400 8N1 hupcl opost"));
        const Run r
            = call({ "888", "1" }, { { "INPOUT32_RELAY", QString::fromStdString(board.path()) + ":1" } });
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(
            QString::fromStdString(board.lineSettings().text()), QStringLiteral("9600 8N1 -hupcl -opost"));
        const termios t = board.settings();
        QVERIFY(!(t.c_cflag & CRTSCTS));
        QVERIFY(t.c_cflag & CLOCAL);
        QCOMPARE(QString::fromStdString(hexBytes(board.take())), QStringLiteral("a0 01 01 a2"));
    }

    // inpout32 show and list only look at the board: its tty's settings
    // stay as they were, every flag and speed, and nothing is sent (before,
    // show left a terminal raw, without echo, at 9600 baud).
    void lookingLeavesTheLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("show") << QStringList { "show" };
        QTest::newRow("show --backend") << QStringList { "show", "--backend" };
        QTest::newRow("list") << QStringList { "list" };
    }

    void lookingLeavesTheLine()
    {
        QFETCH(QStringList, args);
        SerialBoard board;
        QVERIFY2(board.ok(), board.error().c_str());
        const termios before = board.settings();
        const Run r = call(args, { { "INPOUT32_RELAY", QString::fromStdString(board.path()) + ":1" } }, false,
            QStringLiteral(INPOUT32_TOOL));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        if (args.first() == "show")
            QVERIFY2(r.out.startsWith("relay\n") || r.out.startsWith("backend: relay\n"), r.out.constData());
        const termios after = board.settings();
        QCOMPARE(QString::fromStdString(LineSettings::of(after).text()),
            QString::fromStdString(LineSettings::of(before).text()));
        QCOMPARE(after.c_iflag, before.c_iflag);
        QCOMPARE(after.c_oflag, before.c_oflag);
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(after.c_lflag, before.c_lflag);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(after.c_cc), sizeof after.c_cc).toHex(),
            QByteArray(reinterpret_cast<const char*>(before.c_cc), sizeof before.c_cc).toHex());
        QCOMPARE(cfgetispeed(&after), cfgetispeed(&before));
        QCOMPARE(QString::fromStdString(hexBytes(board.take())), QString());
    }

    // What cannot be a serial board: one line naming why and the fix,
    // nothing written anywhere.
    void serialUnusable_data()
    {
        QTest::addColumn<QString>("what"); // missing, file, denied
        QTest::addColumn<QString>("expected");
        QTest::newRow("a missing path") << "missing"
                                        << "INPOUT32_RELAY=<P>:1: no relay board <P> (" + cLocaleText(ENOENT)
                + ") — |; nothing is written";
        QTest::newRow("a file that is no tty") << "file"
                                               << "INPOUT32_RELAY=<P>:1: <P> is not a serial port ("
                + cLocaleText(ENOTTY) + ")|; nothing is written";
        QTest::newRow("no access to the tty")
            << "denied"
            << "INPOUT32_RELAY=<P>:1: <P>: permission denied — add the user to the dialout group (adduser "
               "$USER dialout) and log in again; nothing is written";
    }

    void serialUnusable()
    {
        QFETCH(QString, what);
        QFETCH(QString, expected);
        SerialBoard board;
        QVERIFY2(board.ok(), board.error().c_str());
        QTemporaryDir dir;
        QString path = dir.filePath("ttyUSB7");
        if (what == "file")
            writeFile(path, "");
        if (what == "denied") {
            // Root ignores mode bits: the call then runs as uid 65534.
            path = QString::fromStdString(board.path());
            QCOMPARE(::chmod(board.path().c_str(), 0), 0);
        }
        const Run r
            = call({ "888", "1", "888", "0" }, { { "INPOUT32_RELAY", path + ":1" } }, what == "denied");
        if (what == "denied" && isRoot() && r.exitCode != 0)
            QSKIP("uid 65534 cannot run out32_call here");
        QCOMPARE(r.exitCode, 0);
        compareLines(r.err, { QString(expected).replace("<P>", path) });
        QCOMPARE(QString::fromStdString(hexBytes(board.take())), QString());
        if (what == "file")
            QCOMPARE(QFileInfo(path).size(), 0);
    }

    // The relay mapping and the backend from the settings files with no
    // variable set, the user's over /etc, the environment over both.
    void settingsFiles_data()
    {
        QTest::addColumn<QString>("user"); // <B> is the board
        QTest::addColumn<QString>("etc");
        QTest::addColumn<QString>("env"); // INPOUT32_RELAY, or empty
        QTest::addColumn<QString>("bytes");
        QTest::newRow("/etc alone") << ""
                                    << "backend = relay\nrelay = <B>:1\n"
                                    << ""
                                    << "a0 01 01 a2";
        QTest::newRow("the user's file alone, auto") << "relay = <B>:2\n"
                                                     << ""
                                                     << ""
                                                     << "a0 02 01 a3";
        QTest::newRow("the user's mapping over /etc's") << "relay = <B>:!3\n"
                                                        << "backend = relay\nrelay = <B>:1\n"
                                                        << ""
                                                        << "a0 03 00 a3";
        QTest::newRow("the environment over both") << "relay = <B>:2\n"
                                                   << "relay = <B>:1\n"
                                                   << "<B>:4"
                                                   << "a0 04 01 a5";
    }

    void settingsFiles()
    {
        QFETCH(QString, user);
        QFETCH(QString, etc);
        QFETCH(QString, env);
        QFETCH(QString, bytes);
        SerialBoard board;
        QVERIFY2(board.ok(), board.error().c_str());
        QTemporaryDir dir;
        // Paths under /dev are opened under the test root: the board by a
        // link outside it.
        const QString link = dir.filePath("ttyLCUS");
        QVERIFY(QFile::link(QString::fromStdString(board.path()), link));
        const auto fill = [&](QString s) { return s.replace("<B>", link); };
        if (!user.isEmpty())
            writeFile(dir.filePath("config/inpout32.conf"), fill(user).toUtf8());
        if (!etc.isEmpty())
            writeFile(dir.filePath("root/etc/inpout32.conf"), fill(etc).toUtf8());
        QMap<QString, QString> vars { { "INPOUT32_TEST_ROOT", dir.filePath("root") },
            { "XDG_CONFIG_HOME", dir.filePath("config") }, { "XDG_RUNTIME_DIR", dir.filePath("run") } };
        if (!env.isEmpty())
            vars["INPOUT32_RELAY"] = fill(env);
        const Run r = call({ "888", "1" }, vars);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(QString::fromStdString(hexBytes(board.take())), bytes);
        QVERIFY(!QFileInfo::exists(dir.filePath("run/inpout32/ports"))); // no fallback to the virtual port
    }
};

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
