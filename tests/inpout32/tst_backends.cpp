// SPDX-License-Identifier: MIT
// Tests of the port library as built, the backends that reach no port say why, and ppdev follows renumbered
// ports: every case runs the real libinpout32.so in a child process (out32_call) with its own environment,
// and looks at the files it leaves behind.
#include "tests/inpout32/library_call.h"

using namespace librarytest;

// Checks what the library prints and writes when no real port can be used, by running out32_call
// in child processes against a made-up /proc, /dev and /sys tree in a temp folder. Each _data
// method fills a table, and QtTest runs the slot of the same name once per row: it stages the
// files for the row's setup word, runs the child and compares stderr and the virtual port file.
// initTestCase() has to come first, as it finds out whether an ordinary user can start out32_call.
// The renumbering case instead keeps one child alive over stdin, because it changes the tree
// between calls.
class TestBackends : public QObject, public LibraryFixture {
    Q_OBJECT

private slots:
    // QtTest calls this slot before the first case. The fixture is not a QObject and has no slots
    // of its own, so without this call m_unprivileged would stay false and the cases that need an
    // ordinary user would be skipped.
    void initTestCase() { checkOrdinaryUser(); }

    // Ports that cannot be used, staged under INPOUT32_TEST_ROOT, run as an
    // ordinary user (root would pass any file mode and could do port I/O).
    // Three calls each: every distinct diagnostic is printed once.
    void unusablePort_data()
    {
        // An empty backend leaves INPOUT32_BACKEND out of the variables. The setup word picks the
        // files that unusablePort() stages, and "none" matches no branch there, so the tree stays
        // empty.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("virtualFile");
        QTest::addColumn<QStringList>("expected"); // per stderr line: "|"-separated parts
        QTest::addColumn<bool>("written");
        // The table is built before the row's temp folder exists, so the path is written as a mark
        // that unusablePort() replaces when it compares.
        const QString vf = "<VF>";
        const QString fallback = "|using the virtual port " + vf;
        auto row = [&](const char* name, const char* backend, const char* setup, QStringList expected,
                       bool written, const char* file = "ports") {
            QTest::newRow(name) << backend << setup << file << expected << written;
        };
        // With fallback appended this splits into three parts: "no parallel port at 0x378", "load
        // parport_pc and ppdev" and "using the virtual port <VF>". Each is looked for by itself in
        // the same stderr line, so the words between them are free.
        const QString noPort = "no parallel port at 0x378|load parport_pc and ppdev";
        const QString denied0 = "/dev/parport0: permission denied|add the user to the lp group";
        const QString enotty = "/dev/parport0: not a parallel port device (ENOTTY)|USB printer adapter";
        const QString noDev = "/dev/parport0 is missing|load ppdev";
        const QString forcedPpdev = "INPOUT32_BACKEND=ppdev: ";
        const QString nothing = "|; nothing is written";
        row("auto, no parport at all", "auto", "none", { noPort + fallback }, true);
        row("auto, only a port at 0x278", "auto", "only278", { noPort + fallback }, true);
        row("auto, permission denied", "auto", "denied", { denied0 + fallback }, true);
        // parport0 is staged at 632 (0x278) with a device anyone may open, so a library that
        // simply took the first port would not name /dev/parport1 here.
        row("auto, 0x378 is parport1", "auto", "second",
            { "/dev/parport1: permission denied|lp group" + fallback }, true);
        row("auto, ENOTTY", "auto", "enotty", { enotty + fallback }, true);
        row("auto, no /dev/parport0", "auto", "nodev", { noDev + fallback }, true);
        row("unset means auto", "", "none", { noPort + fallback }, true);
        // Two list entries mean two stderr lines, in this order: first the unknown name, then the
        // same diagnostic as for auto.
        row("unknown backend: auto", "parport", "none",
            { "unknown INPOUT32_BACKEND 'parport'|using auto", noPort + fallback }, true);
        row("ppdev, no parport", "ppdev", "none", { forcedPpdev + noPort + nothing }, false);
        row("ppdev, permission denied", "ppdev", "denied", { forcedPpdev + denied0 + nothing }, false);
        row("ppdev, ENOTTY", "ppdev", "enotty", { forcedPpdev + enotty + nothing }, false);
        row("ppdev, no /dev/parport0", "ppdev", "nodev", { forcedPpdev + noDev + nothing }, false);
        row("ppdev, status register", "ppdev", "status",
            { forcedPpdev + "port 0x379 is the read-only status register of parport0" + nothing }, false);
        // The reason that follows "ioperm: " is left open; the test pins only the prefix and the
        // ending.
        row("direct, not permitted", "direct", "none", { "INPOUT32_BACKEND=direct: ioperm: " + nothing },
            false);
        row("direct, kernel lockdown", "direct", "lockdown",
            { "INPOUT32_BACKEND=direct: ioperm: direct port I/O is denied by kernel lockdown" + nothing },
            false);
        // The file lies below folders that do not exist. The row expects the open to fail with the
        // text for ENOENT, and no file to be there afterwards.
        row("virtual, folder missing", "virtual", "none",
            { "INPOUT32_BACKEND=virtual: cannot open the virtual port " + vf + ": " + cLocaleText(ENOENT)
                + nothing },
            false, "no/such/folder/ports");
    }

    void unusablePort()
    {
        QFETCH(QString, backend);
        QFETCH(QString, setup);
        QFETCH(QString, virtualFile);
        QFETCH(QStringList, expected);
        QFETCH(bool, written);
        if (!needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        QVERIFY(QDir().mkpath(root));
        // 888 is 0x378, the data register the other rows write to; 0x379 is the register right
        // after it.
        const int port = setup == "status" ? 0x379 : 888;
        if (setup == "only278" || setup == "second")
            writeFile(proc + "parport0/base-addr", "632\t1656\n", 0444);
        if (setup == "second") {
            writeFile(proc + "parport1/base-addr", "888\t1912\n", 0444);
            writeFile(root + "/dev/parport0", "", 0666);
            writeFile(root + "/dev/parport1", "", 0);
        }
        if (setup == "denied" || setup == "enotty" || setup == "nodev" || setup == "status") {
            writeFile(proc + "parport0/base-addr", "888\t1912\n", 0444);
            writeFile(proc + "default/timeslice", "200\n", 0444); // not a port
            // Mode 0 makes the open itself fail for an ordinary user. Mode 0666 lets the open
            // succeed, and since the file is a plain one, a device ioctl on it then gives ENOTTY.
            if (setup != "nodev")
                writeFile(root + "/dev/parport0", "", setup == "denied" ? 0 : 0666);
        }
        // The brackets mark the lockdown mode in force, here integrity, in the kernel's own
        // format.
        if (setup == "lockdown")
            writeFile(root + "/sys/kernel/security/lockdown", "none [integrity] confidentiality\n", 0444);
        const QString vf = dir.filePath(virtualFile);
        QMap<QString, QString> env { { "INPOUT32_VIRTUAL_FILE", vf }, { "INPOUT32_TEST_ROOT", root } };
        if (!backend.isEmpty())
            env["INPOUT32_BACKEND"] = backend;
        const QString p = QString::number(port);
        // The three calls differ in value, so the final 5 in the virtual port shows that the last
        // call was written too, although the diagnostic is printed just once.
        const Run r = call({ p, "1", p, "0", p, "5" }, env, true);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        // The exact number of lines is compared before the loop: it catches a diagnostic that is
        // repeated, and keeps expected[i] within range.
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].startsWith("inpout32: "), qPrintable(err[i]));
            // The part is taken by value because replace() changes the string in place.
            for (QString part : expected[i].split('|'))
                QVERIFY2(
                    err[i].contains(part.replace("<VF>", vf)), qPrintable(err[i] + "\n   lacks: " + part));
        }
        const QByteArray data = readAll(vf);
        if (written) {
            QCOMPARE(data.size(), 65536);
            QCOMPARE(int(data[port]), 5);
        } else {
            // A forced backend must not fall back, so it is not enough that the file is empty: it
            // must not have been created.
            QVERIFY(!QFileInfo::exists(vf));
        }
    }

    // A program keeps writing while the ports are registered anew (modules
    // reloaded with other addresses): every call goes to the port that has
    // 0x378 now, not to the one that had it at an earlier call. Staged
    // under INPOUT32_TEST_ROOT, each device refuses this user, so the
    // diagnostic names the device a call chose.
    void ppdevFollowsRenumberedPorts()
    {
        // Mode 0 does not keep root out, and the diagnostics this case reads come from refused
        // opens.
        if (!needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        // The mode is 0644 where other cases use 0444, because this file is opened for writing
        // again further down, which a tester who is not root could not do with a read-only file.
        writeFile(proc + "parport0/base-addr", "888\t1912\n", 0644);
        writeFile(root + "/dev/parport0", "", 0);
        writeFile(root + "/dev/parport1", "", 0);

        // One child has to live through all the changes, as a new process would have no earlier
        // choice of port to hold on to.
        QProcess p;
        startCall(
            p, { "--stdin" }, { { "INPOUT32_BACKEND", "ppdev" }, { "INPOUT32_TEST_ROOT", root } }, true);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p]() { return callOverStdin(p, "888 1"); };
        QVERIFY(send());
        // A repeat with nothing changed. It must add no line, since four calls are expected to
        // give three lines in all.
        QVERIFY(send());
        // 0x278 registered first: 0x378 is parport1 now.
        writeFile(proc + "parport0/base-addr", "632\t1656\n", 0644);
        writeFile(proc + "parport1/base-addr", "888\t1912\n", 0644);
        QVERIFY(send());
        // Both gone.
        QVERIFY(QDir(proc).removeRecursively());
        QVERIFY(send());
        // Closing the child's stdin ends its scanf loop, so it returns 0 by itself and its stderr
        // is complete when read.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        const QStringList err = lines(p.readAllStandardError());
        const QStringList expected { "/dev/parport0: permission denied", "/dev/parport1: permission denied",
            "no parallel port at 0x378" };
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i)
            QVERIFY2(err[i].contains(expected[i]), qPrintable(err[i] + "\n   lacks: " + expected[i]));
    }

    // The gpio backend where no chip can be driven, staged under
    // INPOUT32_TEST_ROOT: a configured mapping never falls back, and each
    // diagnostic names the fix, once.
    void gpioUnusable_data()
    {
        // The variables are kept as a list of NAME=value strings, which gpioUnusable() splits at
        // the first '='.
        QTest::addColumn<QStringList>("env"); // NAME=value
        QTest::addColumn<QString>("setup"); // none, files, denied
        QTest::addColumn<QStringList>("calls"); // port value ...
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("unprivileged");
        QTest::addColumn<bool>("written"); // reached the virtual port
        const QStringList three { "888", "1", "888", "0", "888", "5" };
        const QString notChip = cLocaleText(ENOTTY);
        const QString nothing = "|; nothing is written";
        // Three parts follow from the '|' marks: the udev rule, the advice to join the group, and
        // the text about the packaged rules file.
        const QString udev = "|udev rule (SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", GROUP=\"gpio\", "
                             "MODE=\"0660\")|add the user to that group|/usr/lib/udev/rules.d/70-lamp.rules "
                             "gives every chip to the gpio group (adduser $USER gpio) and the chips of USB "
                             "adapters also to the "
                             "user at the seat";
        const QString others
            = "gpio: port 0x379 is not mapped to GPIO lines; writes to ports other than 0x378 go nowhere";
        auto row = [&](const char* name, QStringList env, const char* setup, QStringList expected,
                       bool unprivileged = false, QStringList calls = {}) {
            // An empty calls list stands for the usual three writes to 888. The helper fixes the
            // written column to false, which is why the one row that does reach the virtual port
            // is added without it.
            QTest::newRow(name) << env << setup << (calls.isEmpty() ? three : calls) << expected
                                << unprivileged << false;
        };
        row("auto with a mapping: no chip, no fallback", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none",
            { "INPOUT32_GPIO=cp2112_gpio:0: no GPIO chip labelled 'cp2112_gpio' — no GPIO chip is present: "
              "plug in the adapter or load its driver"
                + nothing });
        // Number order puts gpiochip3 before gpiochip10; sorting the names as text would put
        // gpiochip10 first.
        row("name missing: the chips present, in number order", { "INPOUT32_GPIO=gpiochip5:0" }, "files",
            { "INPOUT32_GPIO=gpiochip5:0: no GPIO chip /dev/gpiochip5 — chips present: gpiochip3 (" + notChip
                + "), gpiochip10 (" + notChip + ")" + nothing });
        row("label missing among chips", { "INPOUT32_GPIO=cp2112_gpio:!0" }, "files",
            { "no GPIO chip labelled 'cp2112_gpio' — chips present: gpiochip3 (" + notChip + ")" + nothing });
        row("path that is not a chip", { "INPOUT32_GPIO=/dev/gpiochip3:0,1" }, "files",
            { "INPOUT32_GPIO=/dev/gpiochip3:0,1: /dev/gpiochip3 is not a GPIO chip (" + notChip + ")"
                + nothing });
        row("held: no chip, said once over three calls", { "INPOUT32_GPIO=lamp:D0", "INPOUT32_GPIO_HOLD=1" },
            "files",
            { "INPOUT32_GPIO=lamp:D0: no GPIO chip labelled 'lamp' — chips present: gpiochip3" + nothing });
        row("forced gpio, mapping from the environment",
            { "INPOUT32_BACKEND=gpio", "INPOUT32_GPIO=gpiochip5:D0" }, "none",
            { "INPOUT32_GPIO=gpiochip5:D0: no GPIO chip /dev/gpiochip5" + nothing });
        row("no access to the chip", { "INPOUT32_GPIO=gpiochip3:0" }, "denied",
            { "INPOUT32_GPIO=gpiochip3:0: /dev/gpiochip3: permission denied — allow a group read/write with a"
                + udev + nothing },
            true);
        row("no access to a chip, looking for a label", { "INPOUT32_GPIO=cp2112_gpio:0" }, "denied",
            { "no GPIO chip labelled 'cp2112_gpio' among those this user may open; /dev/gpiochip3: "
              "permission denied"
                + udev + nothing },
            true);
        row("mapping that does not parse", { "INPOUT32_GPIO=cp2112_gpio" }, "none",
            { "INPOUT32_GPIO=cp2112_gpio: the mapping does not parse: no ':' between the chip and its lines; "
              "expected <chip>:<line>[,<line>...] with 1 to 8 lines"
                + nothing });
        row("nine lines", { "INPOUT32_GPIO=c:0,1,2,3,4,5,6,7,8" }, "none",
            { "INPOUT32_GPIO=c:0,1,2,3,4,5,6,7,8: the mapping does not parse: more than 8 lines" + nothing });
        row("forced gpio without a mapping", { "INPOUT32_BACKEND=gpio" }, "none",
            { "INPOUT32_BACKEND=gpio: no GPIO lines are configured — set INPOUT32_GPIO=<chip>:<line>"
                + nothing });
        // The first port is 889, which is 0x379 in the message. The later writes to 890, 0 and 889
        // again must add no line.
        row("other ports: one line for all", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none", { others }, false,
            { "889", "1", "890", "1", "0", "0", "889", "0" });
        row("other ports and the data register", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none",
            { others, "no GPIO chip labelled 'cp2112_gpio'" + nothing }, false,
            { "889", "1", "888", "1", "890", "1" });
        row("gpio_hold that is not a switch", { "INPOUT32_GPIO=c:0", "INPOUT32_GPIO_HOLD=maybe" }, "none",
            { "unknown INPOUT32_GPIO_HOLD 'maybe' (use 1 to hold the GPIO lines, 0 not to); the lines are "
              "not held",
                "no GPIO chip labelled 'c'" + nothing });
        // An empty value counts as no mapping, so auto goes on to look for a parallel port, finds
        // none and uses the virtual one.
        QTest::newRow("an empty INPOUT32_GPIO configures nothing")
            << QStringList { "INPOUT32_GPIO=" } << "none" << three
            << QStringList { "no parallel port at 0x378|using the virtual port" } << false << true;
    }

    void gpioUnusable()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, setup);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, expected);
        QFETCH(bool, unprivileged);
        QFETCH(bool, written);
        if (unprivileged && !needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        if (unprivileged)
            openUp(dir);
        const QString root = dir.filePath("root");
        QVERIFY(QDir().mkpath(root + "/dev"));
        if (setup == "files") { // not character devices: the chip ioctl fails
            // gpiochip10 is made before gpiochip3, so neither the order of creation nor that of
            // the names as text gives the expected listing.
            writeFile(root + "/dev/gpiochip10", "", 0666);
            writeFile(root + "/dev/gpiochip3", "", 0666);
        } else if (setup == "denied") {
            writeFile(root + "/dev/gpiochip3", "", 0); // no access for anyone but root
        }
        writeFile(root + "/dev/gpiochipX", "", 0666); // not a chip's name: not listed
        const QString vf = dir.filePath("ports");
        QMap<QString, QString> vars { { "INPOUT32_TEST_ROOT", root }, { "INPOUT32_VIRTUAL_FILE", vf } };
        // Only the first '=' separates name and value; section('=', 1) returns the rest, including
        // further '=' signs.
        for (const QString& e : env)
            vars[e.section('=', 0, 0)] = e.section('=', 1);
        const Run r = call(calls, vars, unprivileged);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].startsWith("inpout32: "), qPrintable(err[i]));
            for (const QString& part : expected[i].split('|'))
                QVERIFY2(err[i].contains(part), qPrintable(err[i] + "\n   lacks: " + part));
        }
        // A single comparison covers both outcomes: the file must exist exactly when the row says
        // that the virtual port was reached.
        QCOMPARE(QFileInfo::exists(vf), written);
    }
};

// Guiless gives the tests a QCoreApplication, enough for QProcess and with no need of a display.
QTEST_GUILESS_MAIN(TestBackends)
#include "tst_backends.moc"
