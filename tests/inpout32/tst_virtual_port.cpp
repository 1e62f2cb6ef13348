// SPDX-License-Identifier: MIT
// Tests of the port library as built, the virtual port file: where it is, how a write lands, a file another
// user or program changed, a refused path remembered: every case runs the real libinpout32.so in a child
// process (out32_call) with its own environment, and looks at the files it leaves behind.
#include "tests/inpout32/library_call.h"

using namespace librarytest;

class TestVirtualPort : public QObject, public LibraryFixture {
    Q_OBJECT

private slots:
    void initTestCase() { checkOrdinaryUser(); }

    void virtualWrite_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("byte");
        QTest::newRow("888 <- 0") << 888 << 0 << 888 << 0;
        QTest::newRow("888 <- 1") << 888 << 1 << 888 << 1;
        QTest::newRow("888 <- 255") << 888 << 255 << 888 << 255;
        QTest::newRow("888 <- 256 is 0") << 888 << 256 << 888 << 0;
        QTest::newRow("888 <- -1 is 255") << 888 << -1 << 888 << 255;
        QTest::newRow("888 <- 0x1ff is 255") << 888 << 0x1ff << 888 << 255;
        QTest::newRow("888 <- 0x15a is 0x5a") << 888 << 0x15a << 888 << 0x5a;
        QTest::newRow("0 <- 7") << 0 << 7 << 0 << 7;
        QTest::newRow("65535 <- 42") << 65535 << 42 << 65535 << 42;
        QTest::newRow("short -32768 is port 32768") << -32768 << 9 << 32768 << 9;
        QTest::newRow("889 <- 0xa5") << 889 << 0xa5 << 889 << 0xa5;
    }

    void virtualWrite()
    {
        QFETCH(int, port);
        QFETCH(int, value);
        QFETCH(int, offset);
        QFETCH(int, byte);
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        // 0xaa first, so that the byte must be replaced by the second call.
        const Run r = call({ QString::number(port), "170", QString::number(port), QString::number(value) },
            { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", file } });
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        const QByteArray data = readAll(file);
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(quint8(data[offset])), byte);
        QByteArray others = data;
        others[offset] = 0;
        QCOMPARE(others.count('\0'), 65536); // nothing else touched
    }

    void defaultPath_data()
    {
        QTest::addColumn<QString>("xdg"); // "set", "empty" or "unset"
        QTest::addColumn<bool>("unprivileged");
        QTest::newRow("XDG_RUNTIME_DIR set, root") << "set" << false;
        QTest::newRow("XDG_RUNTIME_DIR set, user") << "set" << true;
        QTest::newRow("XDG_RUNTIME_DIR unset, user: /tmp") << "unset" << true;
        QTest::newRow("XDG_RUNTIME_DIR empty, user: /tmp") << "empty" << true;
    }

    void defaultPath()
    {
        QFETCH(QString, xdg);
        QFETCH(bool, unprivileged);
        if (!unprivileged && !isRoot())
            QSKIP("needs root: the files must be made by root");
        if (xdg != "set" && !isRoot()) // the user's own /tmp folder is never touched
            QSKIP("needs root: checks /tmp/inpout32-65534 as uid 65534");
        if (unprivileged && !needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        if (unprivileged)
            openUp(dir);
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" } };
        QString folder = kTmpFolder;
        if (xdg == "set") {
            env["XDG_RUNTIME_DIR"] = dir.path();
            folder = dir.filePath("inpout32");
        } else {
            if (xdg == "empty")
                env["XDG_RUNTIME_DIR"] = "";
            removeTmpFolder();
        }
        // umask 0: the modes must come from the library, not from the umask.
        const mode_t old = ::umask(0);
        const Run r = call({ "888", "1" }, env, unprivileged);
        ::umask(old);
        const QString file = folder + "/ports";
        const QByteArray data = readAll(file);
        const mode_t folderMode = modeOf(folder), fileMode = modeOf(file);
        const uid_t folderOwner = ownerOf(folder), fileOwner = ownerOf(file);
        if (folder == kTmpFolder)
            removeTmpFolder();
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(data[888]), 1);
        QCOMPARE(folderMode, mode_t(0700));
        QCOMPARE(fileMode, mode_t(0600));
        const uid_t uid = unprivileged ? ordinaryUid() : 0;
        QCOMPARE(folderOwner, uid);
        QCOMPARE(fileOwner, uid);
    }

    // /tmp/inpout32-<uid> is a predictable name: anything but a private
    // folder of the user's own is refused, and nothing is written through it.
    void tmpFolderRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symlink to the user's folder") << "symlink";
        QTest::newRow("folder of another user") << "foreign";
        QTest::newRow("folder writable by others") << "open";
    }

    void tmpFolderRefused()
    {
        QFETCH(QString, kind);
        if (!isRoot()) // the user's own /tmp folder is never touched
            QSKIP("needs root: stages /tmp/inpout32-65534 for uid 65534");
        if (!needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        openUp(dir);
        removeTmpFolder();
        const QByteArray zeros(65536, '\0');
        QString bait; // a ports file the library must not write into
        if (kind == "symlink") {
            const QString target = dir.filePath("target");
            QVERIFY(QDir().mkdir(target));
            QCOMPARE(::chown(qPrintable(target), kNobody, kNobody), 0);
            QCOMPARE(::chmod(qPrintable(target), 0700), 0);
            bait = target + "/ports";
            writeFile(bait, zeros, 0600, kNobody);
            QCOMPARE(::symlink(qPrintable(target), qPrintable(kTmpFolder)), 0);
        } else {
            QVERIFY(QDir().mkdir(kTmpFolder));
            QCOMPARE(::chown(qPrintable(kTmpFolder), kind == "foreign" ? 1 : kNobody,
                         kind == "foreign" ? 1 : kNobody),
                0);
            QCOMPARE(::chmod(qPrintable(kTmpFolder), kind == "foreign" ? 0755 : 0777), 0);
            bait = kTmpFolder + "/ports";
            writeFile(bait, zeros, 0666, kind == "foreign" ? 1 : kNobody);
        }
        const Run r = call({ "888", "1", "888", "2" }, { { "INPOUT32_BACKEND", "virtual" } }, true);
        const QByteArray after = readAll(bait);
        removeTmpFolder();
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), 1);
        QVERIFY2(err[0].contains("refusing the virtual port folder " + kTmpFolder), qPrintable(err[0]));
        QVERIFY2(err[0].contains("remove it"), qPrintable(err[0]));
        QCOMPARE(after, zeros);
    }

    // A byte changed, the file deleted, replaced or cut short from outside
    // is what the next call writes into.
    void outsideChange_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("byte changed") << "byte";
        QTest::newRow("file deleted") << "delete";
        QTest::newRow("file replaced") << "replace";
        QTest::newRow("file cut short") << "cut";
    }

    void outsideChange()
    {
        QFETCH(QString, change);
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        QProcess p;
        startCall(p, { "--stdin" }, { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", file } },
            false);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p](const QByteArray& line) { return callOverStdin(p, line); };
        QVERIFY(send("888 1"));
        QCOMPARE(int(readAll(file).at(888)), 1);
        if (change == "byte") {
            const int fd = ::open(qPrintable(file), O_WRONLY);
            const char v = char(200);
            QCOMPARE(::pwrite(fd, &v, 1, 888), ssize_t(1));
            ::close(fd);
        } else if (change == "delete") {
            QVERIFY(QFile::remove(file));
        } else if (change == "cut") {
            QCOMPARE(::truncate(qPrintable(file), 100), 0);
        } else {
            writeFile(dir.filePath("new"), QByteArray(65536, '\7'), 0600);
            QCOMPARE(::rename(qPrintable(dir.filePath("new")), qPrintable(file)), 0);
        }
        QVERIFY(send("888 1"));
        const QByteArray data = readAll(file);
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.readAllStandardError(), QByteArray());
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(data[888]), 1);
        QCOMPARE(int(data[0]), change == "replace" ? 7 : 0);
    }

    // A refused port path is remembered: a thousand calls of one cost no
    // more system calls than a thousand that write (before, each refused
    // call walked the path again: 11 system calls against 2), and the
    // refusal is said once. Counted by strace, which the row skips without.
    void refusedPathCost_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("folders"); // "NAME MODE [OWNER]"
        QTest::addColumn<QString>("file"); // a file staged first, as "NAME OWNER"; empty: none
        QTest::addColumn<bool>("needsRoot");
        QTest::newRow("a folder anyone may write")
            << "<D>/open/ports" << QStringList { "open 0777" } << "" << false;
        QTest::newRow("no such folder") << "<D>/missing/ports" << QStringList() << "" << false;
        QTest::newRow("another user's file in a sticky folder")
            << "<D>/open/ports" << QStringList { "open 01777" } << "open/ports 65534" << true;
    }

    void refusedPathCost()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, folders);
        QFETCH(QString, file);
        QFETCH(bool, needsRoot);
        if (needsRoot && !isRoot())
            QSKIP("needs root: stages a file of another user");
        QTemporaryDir dir;
        QProcess probe;
        probe.start(QStringLiteral("strace"), { "-f", "-c", "-o", "/dev/null", "true" });
        if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("strace cannot trace here (install strace; ptrace must be allowed)");
        for (const QString& f : folders) {
            const QStringList w = f.split(' ');
            QVERIFY(QDir().mkdir(dir.filePath(w[0])));
            QCOMPARE(::chmod(qPrintable(dir.filePath(w[0])), mode_t(w[1].toUInt(nullptr, 8))), 0);
        }
        if (!file.isEmpty())
            writeFile(dir.filePath(file.section(' ', 0, 0)), QByteArray(65536, '\0'), 0666,
                uid_t(file.section(' ', 1).toUInt()));
        // The system calls of 1000 calls, from strace -c's total line.
        const auto cost = [&](const QString& ports, QStringList& err) -> long {
            const QString summary = dir.filePath("summary");
            QProcess p;
            p.setProcessEnvironment(testsupport::libraryEnvironment(
                { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", ports } }));
            p.start(QStringLiteral("strace"),
                { "-f", "-c", "-o", summary, QStringLiteral(OUT32_CALL), "--repeat", "1000", "888", "1" });
            if (!p.waitForFinished(60000) || p.exitCode() != 0)
                return -1;
            err = lines(p.readAllStandardError());
            const QStringList total = lines(readAll(summary)).last().split(' ', Qt::SkipEmptyParts);
            return total.size() > 4 && total.last() == "total" ? total[3].toLong() : -1;
        };
        QStringList err;
        const long working = cost(dir.filePath("ports"), err);
        QVERIFY(working > 0);
        QCOMPARE(err, QStringList());
        const long refused = cost(QString(path).replace("<D>", dir.path()), err);
        QVERIFY(refused > 0);
        qInfo("1000 calls: %ld system calls when refused, %ld when written", refused, working);
        QCOMPARE(err.size(), 1);
        QVERIFY2(refused <= working,
            qPrintable(QString("%1 system calls when refused, %2 when written").arg(refused).arg(working)));
    }

    // A refused path is looked at again a second later: the fix is seen
    // by a process that keeps running.
    void refusedPathTriedAgain()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("open"), file = folder + "/ports";
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(qPrintable(folder), 0777), 0);
        QProcess p;
        startCall(p, { "--stdin" }, { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", file } },
            false);
        QVERIFY(p.waitForStarted(10000));
        QVERIFY(callOverStdin(p, "888 1"));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(::chmod(qPrintable(folder), 0700), 0);
        QTest::qWait(1100);
        QVERIFY(callOverStdin(p, "888 1"));
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(lines(p.readAllStandardError()).size(), 1);
        const QByteArray data = readAll(file);
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(data[888]), 1);
    }
};

QTEST_GUILESS_MAIN(TestVirtualPort)
#include "tst_virtual_port.moc"
