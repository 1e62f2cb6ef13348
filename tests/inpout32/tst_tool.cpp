// SPDX-License-Identifier: MIT
// The inpout32 tool as built, run as a user runs it: its own environment,
// settings files and a staged /proc, /dev and /sys under a temporary
// folder, the virtual port file there; its exit status, output and the
// port file's bytes are what is checked.
#include "tests/support/process_support.h"

#include <QtTest>

#include <locale.h>
#include <string.h>

using testsupport::cLocaleText;

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// The byte at offset 888, or -1 when the file is missing or short.
int lampByte(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(888))
        return -1;
    const QByteArray b = f.read(1);
    return b.size() == 1 ? int(quint8(b[0])) : -1;
}

} // namespace

class TestTool : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The tool with only these library settings: no variable of the caller,
    // a settings folder of the test's, a system root without ports, chips
    // or direct port I/O (a locked-down kernel), so that every machine
    // gives the same answers.
    Run tool(const QStringList& args, const QMap<QString, QString>& vars = {})
    {
        QMap<QString, QString> all { { QStringLiteral("INPOUT32_TEST_ROOT"), path("root") },
            { QStringLiteral("INPOUT32_VIRTUAL_FILE"), path("ports") } };
        all.insert(vars);
        QProcessEnvironment env = testsupport::libraryEnvironment(all, path("config"));
        // A null value takes the variable away.
        for (auto it = vars.begin(); it != vars.end(); ++it)
            if (it.value().isNull())
                env.remove(it.key());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(INPOUT32_TOOL), args);
        const testsupport::Finished f = testsupport::waitForExit(p);
        return Run { f.exitCode, QString::fromUtf8(f.out), QString::fromUtf8(f.err) };
    }

private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        QDir(path("config")).removeRecursively();
        QDir(path("root")).removeRecursively();
        QFile::remove(path("ports"));
        QFile::remove(path("from-file"));
        writeFile(path("root/sys/kernel/security/lockdown"), "none [integrity] confidentiality\n");
    }

    // set, on and off write the lamp's byte through Out32's path and say so
    // by their exit status alone.
    void writes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("byte");
        QTest::newRow("set decimal") << QStringList { "set", "165" } << 165;
        QTest::newRow("set hex") << QStringList { "set", "0xa5" } << 165;
        QTest::newRow("set 255") << QStringList { "set", "255" } << 255;
        QTest::newRow("set 0") << QStringList { "set", "0" } << 0;
        QTest::newRow("a leading 0 is still decimal") << QStringList { "set", "010" } << 10;
        QTest::newRow("08 is decimal 8") << QStringList { "set", "08" } << 8;
        QTest::newRow("leading zeros up to 255") << QStringList { "set", "000255" } << 255;
        QTest::newRow("hex, capitals") << QStringList { "set", "0XA5" } << 165;
        QTest::newRow("hex with leading zeros") << QStringList { "set", "0x00ff" } << 255;
        QTest::newRow("on") << QStringList { "on" } << 1;
        QTest::newRow("off") << QStringList { "off" } << 0;
    }

    void writes()
    {
        QFETCH(QStringList, args);
        QFETCH(int, byte);
        writeFile(path("ports"), QByteArray(65536, '\x5a'));
        const Run r = tool(args, { { "INPOUT32_BACKEND", "virtual" } });
        QCOMPARE(r.err, QString());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lampByte(path("ports")), byte);
    }

    // A command line that is not understood writes nothing and says what
    // is wrong and how to get help. A byte is decimal or 0x hex, nothing else.
    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why"); // the line before "; see inpout32 --help"; empty: the usage
        const QString notByte = "'%1' is not a byte (0-255, or 0x00-0xff)";
        QTest::newRow("byte too large") << QStringList { "set", "256" } << notByte.arg("256");
        QTest::newRow("negative") << QStringList { "set", "-1" } << notByte.arg("-1");
        QTest::newRow("not a number") << QStringList { "set", "lamp" } << notByte.arg("lamp");
        QTest::newRow("trailing text") << QStringList { "set", "1x" } << notByte.arg("1x");
        QTest::newRow("a blank and a sign") << QStringList { "set", " +3" } << notByte.arg(" +3");
        QTest::newRow("a sign") << QStringList { "set", "+3" } << notByte.arg("+3");
        QTest::newRow("a trailing blank") << QStringList { "set", "3 " } << notByte.arg("3 ");
        QTest::newRow("0x without digits") << QStringList { "set", "0x" } << notByte.arg("0x");
        QTest::newRow("hex too large") << QStringList { "set", "0x100" } << notByte.arg("0x100");
        QTest::newRow("hex digits without 0x") << QStringList { "set", "ff" } << notByte.arg("ff");
        QTest::newRow("a huge number")
            << QStringList { "set", "99999999999999999999" } << notByte.arg("99999999999999999999");
        QTest::newRow("empty") << QStringList { "set", "" } << notByte.arg("");
        QTest::newRow("no byte") << QStringList { "set" } << "set takes one byte, e.g. inpout32 set 1";
        QTest::newRow("two bytes") << QStringList { "set", "1", "2" }
                                   << "set takes one byte, e.g. inpout32 set 1";
        QTest::newRow("on with a byte") << QStringList { "on", "1" } << "on takes nothing";
        QTest::newRow("on with a word") << QStringList { "on", "extra" } << "on takes nothing";
        QTest::newRow("off with a word") << QStringList { "off", "extra" } << "off takes nothing";
        QTest::newRow("unknown command") << QStringList { "toggle" } << "unknown command 'toggle'";
        QTest::newRow("show, unknown option")
            << QStringList { "show", "--all" } << "show takes --backend, --port-file or nothing";
        QTest::newRow("no command") << QStringList {} << "";
    }

    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        const Run r = tool(args, { { "INPOUT32_BACKEND", "virtual" } });
        QCOMPARE(r.exitCode, 2);
        if (why.isEmpty())
            QVERIFY2(r.err.startsWith("Usage: inpout32"), qPrintable(r.err));
        else
            QCOMPARE(r.err, "inpout32: " + why + "; see inpout32 --help\n");
        QVERIFY(!QFile::exists(path("ports")));
    }

    // show and list quote settings values, paths and settings files escaped
    // as the diagnostics are: no control byte but the line ends reaches the
    // terminal, and a newline in a value does not start a line.
    void escaped_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value"); // <D>: the test's folder
        QTest::addColumn<QString>("expected"); // a whole line of the output
        const QString port = "<D>/a\x1b[2J\nb\tc";
        const QString shown = "<D>/a\\x1b[2J\\nb\\tc";
        QTest::newRow("show: the port file")
            << "show"
            << "INPOUT32_VIRTUAL_FILE" << port << "writes to: the virtual port " + shown;
        QTest::newRow("show: the trace") << "show"
                                         << "INPOUT32_TRACE" << port << "trace: " + shown;
        QTest::newRow("show: a relay board") << "show"
                                             << "INPOUT32_RELAY"
                                             << "/dev/tty\x1b]0;x\x07:1"
                                             << "chosen by: INPOUT32_RELAY=/dev/tty\\x1b]0;x\\x07:1";
        QTest::newRow("show: the settings file")
            << "show"
            << "XDG_CONFIG_HOME"
            << "<D>/c\x1b[1m"
            << "chosen by: backend = virtual (<D>/c\\x1b[1m/inpout32.conf:1)";
        QTest::newRow("list: the port file")
            << "list"
            << "INPOUT32_VIRTUAL_FILE" << port << "  " + shown + " (not made yet: the first write makes it)";
    }

    void escaped()
    {
        QFETCH(QString, command);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const QString folder = value.replace("<D>", dir_.path());
        if (variable == "XDG_CONFIG_HOME")
            writeFile(folder + "/inpout32.conf", "backend = virtual\n");
        const Run r = tool({ command }, { { variable, value } });
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QString());
        for (const QChar c : r.out)
            QVERIFY2(c == '\n' || c.unicode() >= 0x20, qPrintable(r.out));
        QVERIFY2(r.out.split('\n').contains(expected.replace("<D>", dir_.path())), qPrintable(r.out));
    }

    // A write that does not reach the port exits 1, with the library's one
    // line; show names the same problem.
    void notWritten_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("ppdev, no port")
            << "INPOUT32_BACKEND"
            << "ppdev"
            << "INPOUT32_BACKEND=ppdev: no parallel port at 0x378 — load parport_pc and ppdev (modprobe "
               "parport_pc ppdev); nothing is written";
        QTest::newRow("direct, locked down")
            << "INPOUT32_BACKEND"
            << "direct"
            << "INPOUT32_BACKEND=direct: ioperm: direct port I/O is denied by kernel lockdown (Secure Boot) "
               "— use ppdev: load parport_pc and ppdev; nothing is written";
        QTest::newRow("gpio mapping, no chip")
            << "INPOUT32_GPIO"
            << "gpiochip0:0"
            << "INPOUT32_GPIO=gpiochip0:0: no GPIO chip /dev/gpiochip0 — no GPIO chip is present: plug in "
               "the adapter or load its driver; nothing is written";
    }

    void notWritten()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, line);
        const Run set = tool({ "on" }, { { variable, value } });
        QCOMPARE(set.exitCode, 1);
        QCOMPARE(set.err, "inpout32: " + line + "\n");
        QVERIFY(!QFile::exists(path("ports")));
        const Run show = tool({ "show" }, { { variable, value } });
        QCOMPARE(show.exitCode, 0);
        QVERIFY2(show.out.contains("\nproblem: " + line + "\n"), qPrintable(show.out));
        QVERIFY2(show.out.contains("\nchosen by: " + variable + "=" + value + "\n"), qPrintable(show.out));
    }

    // The port file named in a settings file is the one show names and
    // the one set writes: the rule portview and make run ask for.
    void showFollowsSettingsFile()
    {
        const QString conf = path("config/inpout32.conf");
        writeFile(
            conf, ("# the demo\nbackend = virtual\nvirtual_file = " + path("from-file") + "\n").toUtf8());
        const QMap<QString, QString> noVariable { { "INPOUT32_VIRTUAL_FILE", QString() } };
        const Run file = tool({ "show", "--port-file" }, noVariable);
        QCOMPARE(file.exitCode, 0);
        QCOMPARE(file.out, path("from-file") + "\n");
        const Run backend = tool({ "show", "--backend" }, noVariable);
        QCOMPARE(backend.out, QStringLiteral("virtual\n"));
        const Run show = tool({ "show" }, noVariable);
        QCOMPARE(show.err, QString());
        QCOMPARE(show.out,
            "backend: virtual\nchosen by: backend = virtual (" + conf + ":2)\nwrites to: the virtual port "
                + path("from-file") + "\n");
        const Run set = tool({ "set", "7" }, noVariable);
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(lampByte(path("from-file")), 7);
        QVERIFY(!QFile::exists(path("ports")));
    }

    // Under auto, show names what auto passes over and where it ends up,
    // in the words of the line that a write prints.
    void showAuto()
    {
        const Run show = tool({ "show" });
        QCOMPARE(show.exitCode, 0);
        const QString noPort
            = "no parallel port at 0x378 — load parport_pc and ppdev (modprobe parport_pc ppdev)";
        QVERIFY2(show.out.startsWith("backend: virtual (auto)\nchosen by: no backend setting, so auto\n"
                                     "auto passed over ppdev: "
                     + noPort + "\n"),
            qPrintable(show.out));
        QVERIFY2(
            show.out.endsWith("\nwrites to: the virtual port " + path("ports") + "\n"), qPrintable(show.out));
        QCOMPARE(tool({ "show", "--backend" }).out, QStringLiteral("virtual\n"));
        const Run set = tool({ "on" });
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(set.err, "inpout32: " + noPort + "; using the virtual port " + path("ports") + "\n");
        QCOMPARE(lampByte(path("ports")), 1);
    }

    // Relay boards staged in sysfs: list shows each with path, kind, serial
    // and count, by USB id (the decoy's USBRelay name is not enough); show
    // names the target and the problem a call would meet. The nodes are
    // plain files, so a serial reads as unread.
    void relayBoards()
    {
        const auto hidraw = [this](int n, const char* id, const char* name) {
            writeFile(path(QStringLiteral("root/sys/class/hidraw/hidraw%1/device/uevent").arg(n)),
                QByteArray("DRIVER=hid-generic\nHID_ID=") + id + "\nHID_NAME=" + name + "\nHID_UNIQ=\n");
            writeFile(path(QStringLiteral("root/dev/hidraw%1").arg(n)), "");
        };
        hidraw(0, "0003:000016C0:000005DF", "www.dcttech.com USBRelay2");
        hidraw(1, "0003:00001209:00000001", "www.dcttech.com USBRelay4");
        hidraw(10, "0003:00000519:00002018", "HIDRelay");
        writeFile(path("root/sys/class/tty/ttyUSB0/device/../uevent"),
            "DEVTYPE=usb_interface\nPRODUCT=1a86/7523/254\n");
        writeFile(path("root/sys/class/tty/ttyUSB1/device/../uevent"),
            "DEVTYPE=usb_interface\nPRODUCT=403/6001/600\n");
        const QString unread = " serial unread (" + cLocaleText(ENOTTY) + ")";
        const QString boards = "/dev/hidraw0 USBRelay (feature reports)" + unread
            + ", 2 channels; /dev/hidraw10 HIDRelay (output reports), 8 channels; /dev/ttyUSB0 LCUS serial "
              "(A0 ch st sum at 9600 8N1) (CH340 1a86:7523), channels not read back";
        const Run list = tool({ "list" });
        QCOMPARE(list.exitCode, 0);
        QVERIFY2(list.out.contains("\nrelay boards (relay):\n  " + QString(boards).replace("; ", "\n  ")
                     + "\n\nMQTT devices"),
            qPrintable(list.out));
        struct Case {
            const char* mapping;
            QString target, problem;
        };
        const Case cases[] = {
            { "hid:1", "the only HID relay board (hid)",
                "hid names the only HID relay board, but 2 are present: /dev/hidraw0 USBRelay (feature "
                "reports)"
                    + unread
                    + ", 2 channels; /dev/hidraw10 HIDRelay (output reports), 8 channels — name one by its "
                      "path or as hid=<serial>" },
            { "/dev/hidraw1:1", "the HID relay board /dev/hidraw1",
                "/dev/hidraw1 is not a relay board this library knows: its USB id is 1209:0001 "
                "('www.dcttech.com USBRelay4'); the known ones are 16c0:05df USBRelay<N>, 0519:2018 HIDRelay "
                "— relay boards present: "
                    + boards },
            { "/dev/hidraw0:3", "the HID relay board /dev/hidraw0",
                "channel 3 is beyond the 2 channels of /dev/hidraw0 USBRelay (feature reports)" + unread
                    + ", 2 channels" },
            { "/dev/hidraw7:1", "the HID relay board /dev/hidraw7",
                "no relay board /dev/hidraw7 — relay boards present: " + boards },
        };
        for (const Case& c : cases) {
            const Run show = tool({ "show" }, { { "INPOUT32_RELAY", c.mapping } });
            QCOMPARE(show.exitCode, 0);
            const QString setting = QStringLiteral("INPOUT32_RELAY=") + c.mapping;
            QCOMPARE(show.out,
                "backend: relay\nchosen by: " + setting + "\nwrites to: relay channels "
                    + QString(c.mapping).section(':', -1) + " of " + c.target + "\nproblem: " + setting + ": "
                    + c.problem + "; nothing is written\n");
            const Run on = tool({ "on" }, { { "INPOUT32_RELAY", c.mapping } });
            QCOMPARE(on.exitCode, 1);
            QCOMPARE(on.err, "inpout32: " + setting + ": " + c.problem + "; nothing is written\n");
            QCOMPARE(QFileInfo(path("root/dev/hidraw0")).size(), 0);
            QCOMPARE(QFileInfo(path("root/dev/hidraw10")).size(), 0);
        }
    }

    // A registered port at 0x378 is what auto takes, and what list shows.
    void portFound()
    {
        writeFile(path("root/proc/sys/dev/parport/parport2/base-addr"), "888\t1912\n");
        writeFile(path("root/proc/sys/dev/parport/parport0/base-addr"), "632\t1656\n");
        Run show = tool({ "show", "--backend" });
        QCOMPARE(show.out, QStringLiteral("virtual\n")); // its device is missing
        const QString missing = " (" + cLocaleText(ENOENT) + ")";
        Run list = tool({ "list" });
        QCOMPARE(list.exitCode, 0);
        QVERIFY2(list.out.startsWith("parallel ports (ppdev):\n  parport0  base 0x278 (632)  /dev/parport0"
                     + missing + "\n  parport2  base 0x378 (888)  /dev/parport2" + missing
                     + "  the lamp's port\n"),
            qPrintable(list.out));
        QVERIFY2(list.out.contains("\nGPIO chips (gpio):\n  none — plug in the adapter or load its driver\n"),
            qPrintable(list.out));
        writeFile(path("root/dev/parport2"), "");
        show = tool({ "show", "--backend" });
        QCOMPARE(show.out, QStringLiteral("ppdev\n"));
        list = tool({ "list" });
        QVERIFY2(list.out.contains("\n  parport2  base 0x378 (888)  /dev/parport2  the lamp's port\n"),
            qPrintable(list.out));
    }

    // The README's table of settings is the one the registry gives.
    void readmeKeysTable()
    {
        QFile readme(QStringLiteral(LAMP_README));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(readme.readAll()).split('\n');
        const qsizetype start = lines.indexOf(QStringLiteral("| variable | settings key | meaning |"));
        QVERIFY2(start >= 0, "the README has no table of settings keys");
        QStringList table;
        for (qsizetype i = start; i < lines.size() && lines[i].startsWith('|'); ++i)
            table << lines[i];
        const Run keys = tool({ "keys", "--markdown" });
        QCOMPARE(keys.exitCode, 0);
        QVERIFY2(table.join('\n') + '\n' == keys.out,
            qPrintable("the README's table differs from `inpout32 keys --markdown`; paste its output:\n"
                + keys.out));
    }

    void help()
    {
        const Run r = tool({ "--help" });
        QCOMPARE(r.exitCode, 0);
        for (const char* word : { "show", "set BYTE", "on, off", "list", "INPOUT32_BACKEND  (backend)",
                 "INPOUT32_GPIO_HOLD  (gpio_hold)", "INPOUT32_MQTT  (mqtt)",
                 "INPOUT32_MQTT_PASSWORD  (mqtt_password)", "once the device reported it",
                 "INPOUT32_TRACE  (trace)" })
            QVERIFY2(r.out.contains(QLatin1String(word)), word);
    }
};

QTEST_GUILESS_MAIN(TestTool)
#include "tst_tool.moc"
