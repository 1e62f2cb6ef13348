// SPDX-License-Identifier: MIT
// Tests of the port library as built, the settings files and the paths a user names in them: every
// case runs the real libinpout32.so in a child process (out32_call) with its
// own environment, and looks at the files it leaves behind.
#include "tests/inpout32/library_call.h"

using namespace librarytest;

// Qt Test runs each slot once per row of its _data partner. A row stages files in a fresh
// temporary folder, runs out32_call there, then checks the exit code, the stderr lines and which
// files changed. Rows are built before that folder exists, so paths stand as placeholders such as
// <D> until the slot's fill() replaces them.
class TestSettingsFiles : public QObject, public LibraryFixture {
    Q_OBJECT

private slots:
    void initTestCase() { checkOrdinaryUser(); }

    // The settings files as the library as built reads them: the user's
    // file over /etc (under the test root), the environment over both.
    void settingsFiles_data()
    {
        // The texts keep their placeholders here: <U> is the user's settings file and <E> the one
        // under the test root's etc.
        QTest::addColumn<QString>("user"); // <D> is the temp folder
        QTest::addColumn<QString>("etc");
        // Each entry is NAME=value and is laid over the variables the slot sets by default; an
        // entry with nothing after the '=' sets the variable to an empty value.
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("written"); // the file that got the byte, or "none"
        // One entry per stderr line, in order. A '|' splits an entry into parts that must all
        // occur in that line, so the expected text itself cannot hold a '|'.
        QTest::addColumn<QStringList>("expected");
        // Each source names a different port file, so the file that receives the byte tells which
        // source won.
        const QString etcVirtual = "backend = virtual\nvirtual_file = <D>/etc-ports\n";
        QTest::newRow("/etc alone") << "" << etcVirtual << QStringList() << "etc-ports" << QStringList();
        QTest::newRow("user's file over /etc")
            << "# mine\nvirtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList() << "user-ports" << QStringList();
        QTest::newRow("environment over both")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "INPOUT32_VIRTUAL_FILE=<D>/env-ports" } << "env-ports"
            << QStringList();
        // For this row the slot puts the user's file under home/.config, so user-ports is written
        // only if the library turns to HOME when XDG_CONFIG_HOME is empty.
        QTest::newRow("~/.config without XDG_CONFIG_HOME")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "XDG_CONFIG_HOME=", "HOME=<D>/home" } << "user-ports"
            << QStringList();
        // The file lies under home/.config here too; a library that took the relative folder at
        // its word would miss it and end up with /etc's etc-ports.
        QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "XDG_CONFIG_HOME=config", "HOME=<D>/home" } << "user-ports"
            << QStringList();
        // The good first line still counts: backend comes from the user's file while virtual_file,
        // lost with the bad line, comes from /etc. The two files are merged key by key, not one
        // chosen whole.
        QTest::newRow("a bad line is named and ignored")
            << "backend = virtual\nvirtual_file <D>/user-ports\n"
            << "virtual_file = <D>/etc-ports\n"
            << QStringList() << "etc-ports"
            << QStringList {
                   "<U>:2: expected 'key = value', got 'virtual_file <D>/user-ports'; the line is ignored"
               };
        // No backend is named, yet the gpio mapping is chosen ahead of virtual_file. The staged
        // dev folder is empty, so no chip is found, and the call must write nothing rather than
        // fall back to etc-ports.
        QTest::newRow("the file selects gpio and its lines")
            << "gpio = cp2112_gpio:!0\n"
            << "virtual_file = <D>/etc-ports\n"
            << QStringList() << "none"
            << QStringList {
                   "gpio = cp2112_gpio:!0 (<U>:1): no GPIO chip labelled 'cp2112_gpio'|; nothing is written"
               };
        QTest::newRow("backend = gpio in /etc, lines in the user's file")
            << "gpio = lamp:D0\n"
            << "backend = gpio\n"
            << QStringList() << "none"
            << QStringList { "gpio = lamp:D0 (<U>:1): no GPIO chip labelled 'lamp'" };
        // The empty variable hides the file's mapping instead of letting it through, so the choice
        // ends at the virtual port. Both parts belong to one stderr line.
        QTest::newRow("an empty variable overrides the file")
            << "gpio = cp2112_gpio:0\nvirtual_file = <D>/user-ports\n"
            << "" << QStringList { "INPOUT32_GPIO=" } << "user-ports"
            << QStringList { "no parallel port at 0x378|using the virtual port <D>/user-ports" };
        // A value that does not parse must not hide the one below it: the first line reports the
        // user's mapping, the second shows that /etc's was then tried.
        QTest::newRow("a bad mapping line falls back to /etc's")
            << "gpio = lamp\n"
            << "gpio = lamp:0\n"
            << QStringList() << "none"
            << QStringList { "<U>:1: gpio mapping 'lamp' does not parse: no ':'|the line is ignored",
                   "gpio = lamp:0 (<E>:1): no GPIO chip labelled 'lamp'" };
    }

    // Writes the row's files, runs three port writes in one child process and checks that the
    // messages and the written file are those of the row.
    void settingsFiles()
    {
        QFETCH(QString, user);
        QFETCH(QString, etc);
        QFETCH(QStringList, env);
        QFETCH(QString, written);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        // The text is taken by value because replace() changes it in place. <U> stands for
        // config/inpout32.conf even in the HOME rows, whose file lies elsewhere, so those rows
        // cannot use it in an expected line.
        const auto fill = [&dir](QString text) {
            return text.replace("<D>", dir.path())
                .replace("<U>", dir.filePath("config/inpout32.conf"))
                .replace("<E>", dir.filePath("root/etc/inpout32.conf"));
        };
        const bool home = env.contains("HOME=<D>/home");
        // An empty column means that the file does not exist at all, not that it exists and is
        // empty.
        if (!user.isEmpty())
            writeFile(dir.filePath(home ? "home/.config/inpout32.conf" : "config/inpout32.conf"),
                fill(user).toUtf8(), 0644);
        if (!etc.isEmpty())
            writeFile(dir.filePath("root/etc/inpout32.conf"), fill(etc).toUtf8(), 0644);
        // An existing but empty dev folder under the test root keeps the machine's own devices out
        // of the result.
        QVERIFY(QDir().mkpath(dir.filePath("root/dev")));
        QMap<QString, QString> vars { { "INPOUT32_TEST_ROOT", dir.filePath("root") },
            { "XDG_CONFIG_HOME", dir.filePath("config") }, { "XDG_RUNTIME_DIR", dir.filePath("run") } };
        // Split at the first '=' only, so a value may hold more of them:
        // "INPOUT32_VIRTUAL_FILE=<D>/env-ports" gives the name before it and the path after it.
        // This runs after the defaults are set, so a row can replace XDG_CONFIG_HOME.
        for (const QString& e : env)
            vars[e.section('=', 0, 0)] = fill(e.section('=', 1));
        // Three writes of 1, 0 and 1 to port 888 (0x378) leave 1 as the last value, and they show
        // that a message is given once per process and not once per write.
        const Run r = call({ "888", "1", "888", "0", "888", "1" }, vars);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        // A failed QCOMPARE returns from the slot, so the loop below can index expected with the
        // same i.
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i)
            for (const QString& part : expected[i].split('|'))
                QVERIFY2(err[i].contains(fill(part)), qPrintable(err[i] + "\n   lacks: " + fill(part)));
        // Each place a byte could have gone is looked at, so a write to a second file fails as
        // well. "none" matches no name here, which makes all four have to be empty.
        for (const QString name : { "etc-ports", "user-ports", "env-ports", "run/inpout32/ports" }) {
            const QByteArray data = readAll(dir.filePath(name));
            if (name == written) {
                // The port file holds one byte per port address, 65536 in all, and the byte at
                // offset 888 is the value last written to port 888.
                QCOMPARE(data.size(), 65536);
                QCOMPARE(int(data[888]), 1);
            } else {
                QVERIFY2(data.isEmpty(), qPrintable(name));
            }
        }
    }

    // What users write and what a hostile file holds, as the library as
    // built reads the user's file over /etc's (which sets the virtual port
    // etc-ports): every diagnostic a bounded line with no raw control byte.
    void settingsText_data()
    {
        QTest::addColumn<QByteArray>("user"); // <D> is the temp folder
        // The two ways of filling exist because a comment keeps the file valid right up to the
        // size limit, while a very large file need not really be written.
        QTest::addColumn<qint64>(
            "size"); // the file made this long: a comment line, or zeros past 1 MiB; 0: as it is
        QTest::addColumn<QString>("written"); // the file that got the byte, or "none"
        QTest::addColumn<QStringList>("expected");
        const QByteArray mine = "virtual_file = <D>/user-ports\n";
        // The stream order has to follow the addColumn order (user, size, written, expected); size
        // is the last parameter only so that most rows can leave it out.
        const auto row = [](const char* name, const QByteArray& user, const char* written,
                             const QStringList& expected = {},
                             qint64 size = 0) { QTest::newRow(name) << user << size << written << expected; };
        row("a comment after a value",
            "backend = virtual   # the demo port\nvirtual_file = <D>/user-ports\t# mine\n", "user-ports");
        // backend = auto over /etc's virtual, so that the mapping is used.
        row("a comment after a mapping", "backend = auto\ngpio = cp2112_gpio:!0 # the relay\n", "none",
            { "gpio = cp2112_gpio:!0 (<U>:2): no GPIO chip labelled 'cp2112_gpio' —" });
        // An empty value still overrides: /etc's backend = virtual stays in force but its
        // etc-ports does not, so the byte goes to the default port file in the runtime folder.
        row("a value that is only a comment is empty", "virtual_file = # later\n", "run/inpout32/ports");
        row("'#' without a blank before it is kept", "virtual_file = <D>/user#ports\n", "user#ports");
        row("double quotes", "backend = 'auto'\ngpio = \"cp2112_gpio:!0\"  # the relay\n", "none",
            { "gpio = cp2112_gpio:!0 (<U>:2): no GPIO chip labelled 'cp2112_gpio' —" });
        row("single quotes keep ' #'", "virtual_file = '<D>/user #ports'\n", "user #ports");
        // The damaged line is dropped whole, so virtual_file comes from /etc; a guess at where the
        // quote should end would write user-ports.
        row("a quote not closed", "virtual_file = \"<D>/user-ports\n", "etc-ports",
            { "<U>:1: virtual_file: the quote \" is not closed; the line is ignored" });
        row("text after the quotes", "virtual_file = \"<D>/user-ports\" x\n", "etc-ports",
            { "<U>:1: virtual_file: text after the quoted value: 'x'; the line is ignored" });
        // These three bytes are the UTF-8 byte order mark. Taken as part of the key they would
        // make it unknown, and etc-ports would be written.
        row("a BOM before the first key", "\xef\xbb\xbf" + mine, "user-ports");
        row("a repeated key: named, the last counts", "virtual_file = <D>/first\n" + mine, "user-ports",
            { "<U>:2: virtual_file is set again (also on line 1); the last one counts" });
        // The unknown backend is ignored and /etc's virtual stays. The expected part stops at
        // "(use auto", so the list of backends may grow without a change here.
        row("terminal escapes are escaped", "backend = \x1b[2Jvirtual\x1b]0;owned\x07\n", "etc-ports",
            { "<U>:1: unknown backend '\\x1b[2Jvirtual\\x1b]0;owned\\x07' (use auto" });
        // The bytes c2 9b are U+009B, a control character in valid UTF-8, and ff can never occur
        // in UTF-8; both must come out as \x escapes, byte by byte.
        row("C1 controls and bytes that are not UTF-8", "port\xc2\x9b\xff = 1\n", "etc-ports",
            { "<U>:1: unknown key 'port\\xc2\\x9b\\xff' (known:" });
        // The counterpart of the rows above: printable text outside ASCII must not be escaped.
        row("UTF-8 text is kept", "backend = лампа\n", "etc-ports",
            { "<U>:1: unknown backend 'лампа' (use" });
        // The file is 10 + 60000 + 1 = 60011 bytes, below the 65536 limit, so it is read and the
        // cut applies to the message and not to the file.
        row("a long value is cut at 80 characters", "backend = " + QByteArray(60000, 'x') + "\n", "etc-ports",
            { "<U>:1: unknown backend '" + QString(80, 'x') + "…' (use auto" });
        row("a long line without '=' is cut", QByteArray(60000, 'y') + "\n", "etc-ports",
            { "<U>:1: expected 'key = value', got '" + QString(80, 'y') + "…'; the line is ignored" });
        // This row and the next sit on either side of the limit: 65536 bytes are read and
        // user-ports is written, 65537 are not and /etc's etc-ports is.
        row("64 KiB is read", mine, "user-ports", {}, 65536);
        row("a byte more is not used", mine, "etc-ports",
            { "the settings file <U> is larger than the 65536 bytes a settings file may hold; it is not used "
              "— shorten it" },
            65537);
        row("100 MB is not used", mine, "etc-ports",
            { "the settings file <U> is larger than the 65536 bytes" }, 100 * 1000 * 1000);
        // Exactly the largest size that is still read, so the bytes reach the parser instead of
        // being turned away for their length.
        QByteArray garbage(65536, '\0');
        QRandomGenerator random(1); // the same bytes every run
        for (char& c : garbage)
            c = char(random.bounded(256));
        // Eleven lines in all: ten that name the file followed by a colon, then a closing one that
        // stands for the remaining problems. What the ten say is left open, as it depends on the
        // random bytes.
        QStringList flood;
        for (int i = 0; i < 10; ++i)
            flood << "<U>:";
        flood << "<U>: |more problems, not named one by one; their lines are ignored";
        row("64 KiB of random bytes: ten lines and one more", garbage, "etc-ports", flood);
    }

    void settingsText()
    {
        QFETCH(QByteArray, user);
        QFETCH(qint64, size);
        QFETCH(QString, written);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString userFile = dir.filePath("config/inpout32.conf");
        const auto fill
            = [&](QString text) { return text.replace("<D>", dir.path()).replace("<U>", userFile); };
        // The placeholder has to be replaced before the padding is worked out, since the temporary
        // path changes the length of the text.
        user.replace("<D>", dir.path().toUtf8());
        // '#' and the newline take two bytes, hence the -2: the text, 1, size - text - 2 and 1 add
        // up to exactly size. The text must end in a newline, or the padding would join its last
        // line.
        if (size > 0 && size <= 1024 * 1024)
            user += "#" + QByteArray(size - user.size() - 2, 'c') + "\n";
        writeFile(userFile, user, 0644);
        // truncate() lengthens the file with zeros without writing them, so the 100 MB row costs
        // neither time nor, on a file system with sparse files, disk space.
        if (size > 1024 * 1024)
            QCOMPARE(::truncate(qPrintable(userFile), size), 0);
        // /etc names a working port file of its own, so a user's file or line that is turned down
        // shows as a byte in etc-ports.
        writeFile(dir.filePath("root/etc/inpout32.conf"),
            fill("backend = virtual\nvirtual_file = <D>/etc-ports\n").toUtf8(), 0644);
        QVERIFY(QDir().mkpath(dir.filePath("run")));
        const Run r = call({ "888", "1" },
            { { "INPOUT32_TEST_ROOT", dir.filePath("root") }, { "XDG_CONFIG_HOME", dir.filePath("config") },
                { "XDG_RUNTIME_DIR", dir.filePath("run") } });
        QCOMPARE(r.exitCode, 0);
        // The cast matters where char is signed: the bytes of '…' or 'лампа' would be negative and
        // fail the test against 0x20. A newline is let through as the end of a message.
        for (const char c : r.err)
            QVERIFY2(c == '\n' || (uchar(c) >= 0x20 && uchar(c) != 0x7f), r.err.constData());
        const QStringList err = lines(r.err);
        // QVERIFY2 is used so that a wrong count prints the whole of stderr; it also returns,
        // which keeps expected[i] below within its range.
        QVERIFY2(err.size() == expected.size(), r.err.constData());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].size() < 400, qPrintable(err[i]));
            for (const QString& part : expected[i].split('|'))
                QVERIFY2(err[i].contains(fill(part)), qPrintable(err[i] + "\n   lacks: " + fill(part)));
        }
        for (const QString name :
            { "etc-ports", "user-ports", "user#ports", "user #ports", "run/inpout32/ports" }) {
            const QByteArray data = readAll(dir.filePath(name));
            if (name == written) {
                QCOMPARE(data.size(), 65536);
                QCOMPARE(int(data[888]), 1);
            } else {
                QVERIFY2(data.isEmpty(), qPrintable(name));
            }
        }
    }

    // A FIFO, a folder or a device where a settings file, the trace or the
    // port file should be: never opened so that the call blocks, named in
    // one line, and not used. (Before, a FIFO hung the first call for good.)
    void notRegularFiles_data()
    {
        QTest::addColumn<QString>("where"); // user, etc, trace, port
        QTest::addColumn<QString>("kind"); // fifo, folder
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("written");
        // Two kinds in four places give eight rows, named like "fifo as the trace".
        for (const char* kind : { "fifo", "folder" }) {
            // Comparing with a QLatin1String compares the characters; two plain char pointers
            // would compare addresses.
            const QString what = kind == QLatin1String("fifo") ? "a FIFO" : "a folder";
            const auto row = [&](const char* where, const QString& expected, bool written) {
                QTest::newRow(qPrintable(QString("%1 as the %2").arg(kind, where)))
                    << where << kind << expected << written;
            };
            // The port is still written when a settings file or the trace is turned down, because
            // backend and port file come from the environment; only an unusable port file stops
            // the write.
            row("user", "the settings file <P> is " + what + ", not a file of settings; it is not used",
                true);
            row("etc", "the settings file <P> is " + what + ", not a file of settings; it is not used", true);
            row("trace",
                "refusing the trace file <P>: it is " + what
                    + ", not a regular file; it is not used; calls are not traced",
                true);
            row("port",
                "INPOUT32_BACKEND=virtual: refusing the virtual port <P>: it is " + what
                    + ", not a regular file; it is not used; nothing is written",
                false);
        }
    }

    void notRegularFiles()
    {
        QFETCH(QString, where);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(bool, written);
        QTemporaryDir dir;
        // The two settings files must lie where the library looks for them; trace and port are
        // simply named after the row and passed in variables.
        const QString path = where == "user" ? dir.filePath("config/inpout32.conf")
            : where == "etc"                 ? dir.filePath("root/etc/inpout32.conf")
                                             : dir.filePath(where);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(qPrintable(path), 0666), 0);
        else
            QVERIFY(QDir().mkdir(path));
        // In the port rows the odd path is the port file itself; in the others an ordinary file
        // takes the byte and shows that the call went on.
        const QString ports = where == "port" ? path : dir.filePath("ports");
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", ports },
            { "INPOUT32_TEST_ROOT", dir.filePath("root") }, { "XDG_CONFIG_HOME", dir.filePath("config") } };
        if (where == "trace")
            env["INPOUT32_TRACE"] = path;
        const Run r = call({ "888", "1", "888", "0" }, env);
        QCOMPARE(r.exitCode, 0);
        // The whole line is compared here, not parts of it, and two writes must still give just
        // one line.
        QCOMPARE(lines(r.err), QStringList { "inpout32: " + QString(expected).replace("<P>", path) });
        // The odd path is only looked up and never read: opening a FIFO for reading waits for a
        // writer and would hang the test. It must also still be there, not replaced by a regular
        // file.
        if (written)
            QCOMPARE(readAll(ports).size(), 65536);
        else
            QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
    }

    // A port or trace path that another user could steer: a link of theirs
    // is never followed; where others may add names, the kernel's
    // protected_regular rule: in a sticky folder a file is made exclusively
    // and an existing one is used only when it is the caller's or the
    // folder owner's (and has no second name); a folder without the sticky
    // bit has nothing made or used in it, another user's folder nothing
    // made. <F> is a folder of another user (uid 65534, made by root), <D>
    // the test's own, <ME> the caller's uid; each row names the path, the
    // links and files it stages.
    void userPaths_data()
    {
        QTest::addColumn<QString>("setting"); // port or trace
        QTest::addColumn<QString>("path");
        // "link NAME TARGET OWNER", "file NAME [OWNER [MODE]]", "folder NAME MODE [OWNER]", "hardlink NAME
        // TARGET"
        QTest::addColumn<QStringList>("stage");
        QTest::addColumn<QString>("expected"); // the one line, "" for none
        QTest::addColumn<QString>(
            "target"); // the file that must get the byte (port) or line (trace), or be left alone
        QTest::addColumn<bool>("reached");
        QTest::addColumn<bool>("needsRoot"); // stages files of another user
        QTest::addColumn<bool>("asUser"); // out32_call runs as the ordinary user (root's link followed)
        // <L> is the link at fault, which may be a folder in the middle of the path. Rows replace
        // it in a copy, QString(foreignLink), as replace() would change the shared text.
        const QString foreignLink
            = "it goes through the symlink <L> of another user (uid 65534), which is not followed";
        const QString sharedFolder = "other users may write into its folder <W> (owner ";
        const auto row = [](const char* name, const char* setting, const char* path, const QStringList& stage,
                             const QString& expected, const char* target, bool reached, bool needsRoot,
                             bool asUser = false) {
            QTest::newRow(name) << setting << path << stage << expected << target << reached << needsRoot
                                << asUser;
        };
        row("port: another user's link to a file of root's", "port", "<F>/ports",
            { "file <D>/mine", "link <F>/ports <D>/mine 65534" },
            "refusing the virtual port <F>/ports: " + QString(foreignLink).replace("<L>", "<F>/ports"),
            "<D>/mine", false, true);
        // The link is a parent folder and not the last name, so a check of the last name alone
        // would let this through and make mydir/ports.
        row("port: another user's link to a folder of root's", "port", "<F>/sub/ports",
            { "folder <D>/mydir 0700", "link <F>/sub <D>/mydir 65534" },
            "refusing the virtual port <F>/sub/ports: " + QString(foreignLink).replace("<L>", "<F>/sub"),
            "<D>/mydir/ports", false, true);
        // The link's target does not exist yet. Creating the trace through it would make a file in
        // a folder of root's, so the target must still be absent afterwards.
        row("trace: another user's link to where root's file would be", "trace", "<F>/trace",
            { "folder <D>/mydir 0700", "link <F>/trace <D>/mydir/made 65534" },
            "refusing the trace file <F>/trace: " + QString(foreignLink).replace("<L>", "<F>/trace"),
            "<D>/mydir/made", false, true);
        row("port: not created in another user's folder", "port", "<F>/ports", {},
            "refusing the virtual port <F>/ports: " + QString(sharedFolder).replace("<W>", "<F>")
                + "uid 65534, mode 755)",
            "<F>/ports", false, true);
        row("trace: not created in a folder anyone may write", "trace", "<D>/open/trace",
            { "folder <D>/open 0777" },
            "refusing the trace file <D>/open/trace: " + QString(sharedFolder).replace("<W>", "<D>/open"),
            "<D>/open/trace", false, false);
        // The caller owns both the folder and the file in these rows; ownership does not help
        // where others can replace the name.
        const QString openFolder
            = "other users may write into its folder <D>/open (owner uid <ME>, mode 777) "
              "and replace any name there, so no file there is made or used — set the "
              "folder's sticky bit (chmod +t <D>/open)";
        row("port: an existing file in a folder anyone may write is refused", "port", "<D>/open/ports",
            { "folder <D>/open 0777", "file <D>/open/ports" },
            "refusing the virtual port <D>/open/ports: " + openFolder, "<D>/open/ports", false, false);
        row("trace: an existing file in a folder anyone may write is refused", "trace", "<D>/open/trace",
            { "folder <D>/open 0777", "file <D>/open/trace" },
            "refusing the trace file <D>/open/trace: " + openFolder, "<D>/open/trace", false, false);
        // Write permission for the group alone already counts as shared, even in the caller's own
        // folder.
        row("port: not made in a folder its group may write", "port", "<D>/open/ports",
            { "folder <D>/open 0770" },
            "refusing the virtual port <D>/open/ports: other users may write into its folder <D>/open (owner "
            "uid "
            "<ME>, mode 770) and replace any name there",
            "<D>/open/ports", false, false);
        row("port: made in a sticky shared folder", "port", "<D>/open/ports", { "folder <D>/open 01777" }, "",
            "<D>/open/ports", true, false);
        row("trace: made in a sticky shared folder", "trace", "<D>/open/trace", { "folder <D>/open 01777" },
            "", "<D>/open/trace", true, false);
        row("port: made in a sticky folder its group may write", "port", "<D>/open/ports",
            { "folder <D>/open 01770" }, "", "<D>/open/ports", true, false);
        row("port: the user's own file in a sticky shared folder is used", "port", "<D>/open/ports",
            { "folder <D>/open 01777", "file <D>/open/ports" }, "", "<D>/open/ports", true, false);
        // The file belongs to the caller and would pass the owner check; the link count of 2 is
        // what rules it out. The target is the other name, mine, whose bytes must stay as they
        // were.
        row("port: a second name of a file, in a sticky shared folder, is refused", "port", "<D>/open/ports",
            { "folder <D>/open 01777", "file <D>/mine", "hardlink <D>/open/ports <D>/mine" },
            "refusing the virtual port <D>/open/ports: it has 2 hard links, so it may be a file from "
            "elsewhere "
            "linked in here, and other users may write into its folder <D>/open (owner uid <ME>, mode 1777), "
            "so "
            "it is not used",
            "<D>/mine", false, false);
        row("port: another user's file in a sticky shared folder is refused", "port", "<D>/open/ports",
            { "folder <D>/open 01777", "file <D>/open/ports 65534" },
            "refusing the virtual port <D>/open/ports: it belongs to another user (uid 65534), and other "
            "users "
            "may write into its folder <D>/open (owner uid 0, mode 1777), so it is not used — name a file of "
            "your own",
            "<D>/open/ports", false, true);
        row("trace: another user's file in a sticky shared folder is refused", "trace", "<D>/open/trace",
            { "folder <D>/open 01777", "file <D>/open/trace 65534" },
            "refusing the trace file <D>/open/trace: it belongs to another user (uid 65534), and other users "
            "may write into its folder <D>/open (owner uid 0, mode 1777), so it is not used",
            "<D>/open/trace", false, true);
        row("port: made by an ordinary user in root's sticky folder", "port", "<D>/open/ports",
            { "folder <D>/open 01777" }, "", "<D>/open/ports", true, true, true);
        // Mode 0666 would let the ordinary user write to the file. It is refused for its owner,
        // uid 1, who is neither the caller nor the owner of the folder.
        row("port: a third user's file that anyone may write, refused for an ordinary user", "port",
            "<D>/open/ports", { "folder <D>/open 01777", "file <D>/open/ports 1 0666" },
            "refusing the virtual port <D>/open/ports: it belongs to another user (uid 1), and other users "
            "may write into its folder <D>/open (owner uid 0, mode 1777), so it is not used",
            "<D>/open/ports", false, true, true);
        row("port: the sticky folder owner's file is used", "port", "<D>/open/ports",
            { "folder <D>/open 01777 65534", "file <D>/open/ports 65534" }, "", "<D>/open/ports", true, true);
        row("port: a third user's file in another user's folder is refused", "port", "<F>/ports",
            { "file <F>/ports 1" },
            "refusing the virtual port <F>/ports: it belongs to another user (uid 1), and other users may "
            "write "
            "into its folder <F> (owner uid 65534, mode 755), so it is not used",
            "<F>/ports", false, true);
        // The sticky bit does not help when the folder is another user's. The mode is shown with
        // all four digits, 1755, so the bit can be seen in the message.
        row("port: not created in another user's sticky folder, its mode in full", "port", "<F>/sub/ports",
            { "folder <F>/sub 01755 65534" },
            "refusing the virtual port <F>/sub/ports: other users may write into its folder <F>/sub (owner "
            "uid "
            "65534, mode 1755), so it is not created there",
            "<F>/sub/ports", false, true);
        row("port: the file of the folder's owner is used", "port", "<F>/ports", { "file <F>/ports 65534" },
            "", "<F>/ports", true, true);
        // Two links in one path, both relative to their own folder: <D>/a/ports leads to
        // <D>/real/ports, whose ../mine is <D>/mine.
        row("port: the user's own links are followed", "port", "<D>/a/ports",
            { "folder <D>/real 0700", "link <D>/a real self", "link <D>/real/ports ../mine self",
                "file <D>/mine" },
            "", "<D>/mine", true, false);
        row("trace: the user's own link is followed", "trace", "<D>/trace",
            { "file <D>/t", "link <D>/trace t self" }, "", "<D>/t", true, false);
        row("port: root's link is followed by an ordinary user", "port", "<F>/ports",
            { "file <F>/real 65534", "link <F>/ports <F>/real 0" }, "", "<F>/real", true, true, true);
    }

    // Stages the row's files step by step, notes the state of the target, makes one call and
    // compares the target with what it was before.
    void userPaths()
    {
        QFETCH(QString, setting);
        QFETCH(QString, path);
        QFETCH(QStringList, stage);
        QFETCH(QString, expected);
        QFETCH(QString, target);
        QFETCH(bool, reached);
        QFETCH(bool, needsRoot);
        QFETCH(bool, asUser);
        // Giving files to another uid needs root, so these rows are skipped rather than failed for
        // other users.
        if (needsRoot && !isRoot())
            QSKIP("needs root: stages files of another user");
        if (asUser && !needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        const QString foreign = dir.filePath("foreign");
        const auto fill = [&](QString text) {
            return text.replace("<F>", foreign)
                .replace("<D>", dir.path())
                .replace("<ME>", QString::number(geteuid()));
        };
        if (needsRoot) {
            // QDir::mkdir applies the umask, so the mode 755 named in some expected lines holds
            // for the usual umask of 022. <F> exists only in rows that need root, and rows without
            // that flag must not use it.
            QVERIFY(QDir().mkdir(foreign));
            QCOMPARE(::chown(qPrintable(foreign), kNobody, kNobody), 0);
        }
        // QTemporaryDir makes its folder with mode 0700, which an ordinary user could not pass
        // through to reach the files below.
        if (asUser)
            QCOMPARE(::chmod(qPrintable(dir.path()), 0755), 0);
        // Steps run in the order given, so a folder must come before what lies in it. The line is
        // split before the placeholders are filled, so a space in the temporary path does no harm.
        for (const QString& line : stage) {
            const QStringList w = line.split(' ');
            const QString name = fill(w[1]);
            if (w[0] == "file") {
                // The file starts as 65536 zero bytes, the size of a port file, so a 1 at offset
                // 888 can only come from the call. The mode is read as octal; uid_t(-1) is the
                // value with which chown leaves an owner unchanged.
                writeFile(name, QByteArray(65536, '\0'),
                    w.size() > 3 ? mode_t(w[3].toUInt(nullptr, 8)) : 0644,
                    w.size() > 2 ? uid_t(w[2].toUInt()) : uid_t(-1));
            } else if (w[0] == "folder") {
                QVERIFY(QDir().mkdir(name));
                if (w.size() > 3)
                    QCOMPARE(::chown(qPrintable(name), w[3].toUInt(), w[3].toUInt()), 0);
                // The mode is set in a step of its own because mkdir's is cut by the umask: with
                // 022, a wanted 0777 would become 0755 and the folder would not be shared.
                QCOMPARE(::chmod(qPrintable(name), mode_t(w[2].toUInt(nullptr, 8))), 0);
            } else if (w[0] == "hardlink") {
                QCOMPARE(::link(qPrintable(fill(w[2])), qPrintable(name)), 0);
            } else {
                // The target is stored as written, so it may be relative or not exist. The owner
                // is set with lchown, as chown would follow the link and change the target
                // instead.
                QCOMPARE(::symlink(qPrintable(fill(w[2])), qPrintable(name)), 0);
                if (w[3] != "self")
                    QCOMPARE(::lchown(qPrintable(name), w[3].toUInt(), w[3].toUInt()), 0);
            }
        }
        const QString file = fill(path), goal = fill(target);
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" } };
        if (setting == "port") {
            env["INPOUT32_VIRTUAL_FILE"] = file;
        } else {
            // Trace rows get an ordinary port file of the test's own, so that any message is about
            // the trace path.
            env["INPOUT32_VIRTUAL_FILE"] = dir.filePath("ports");
            env["INPOUT32_TRACE"] = file;
        }
        // Both are taken before the call: a target that must not be reached has to keep its bytes
        // if it existed, and must not appear if it did not.
        const bool existed = QFileInfo::exists(goal);
        const QByteArray before = readAll(goal);
        const Run r = call({ "888", "1" }, env, asUser);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        if (expected.isEmpty()) {
            QCOMPARE(err, QStringList());
        } else {
            QCOMPARE(err.size(), 1);
            QVERIFY2(err[0].startsWith("inpout32: "), qPrintable(err[0]));
            QVERIFY2(err[0].contains(fill(expected)), qPrintable(err[0] + "\n   lacks: " + fill(expected)));
        }
        const QByteArray after = readAll(goal);
        if (!reached) {
            QCOMPARE(QFileInfo::exists(goal), existed);
            QCOMPARE(after, before);
        } else if (setting == "port") {
            QCOMPARE(after.size(), 65536);
            QCOMPARE(int(after[888]), 1);
        } else {
            // Only the end is compared, since a staged trace file begins with its zero bytes and
            // the start of a trace line is left open.
            QVERIFY2(after.endsWith(" 888 1\n"), after.constData());
        }
    }
};

// The guiless main needs no display. The moc file is included below because the Q_OBJECT class is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "tst_settings_files.moc"
