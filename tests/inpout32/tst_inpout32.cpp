// Tests of the port library as built: every case runs the real
// libinpout32.so in a child process (out32_call) with its own environment,
// and looks at the files it leaves behind.
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <locale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uid_t kNobody = 65534;
const QString kTmpFolder = QStringLiteral("/tmp/inpout32-65534");

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

qint64 monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The system's text for errno value as out32_call prints it: that program
// never sets a locale, so it speaks the "C" locale's texts.
QString cLocaleText(int errnoValue)
{
    const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const QString text = QString::fromLocal8Bit(strerror_l(errnoValue, c));
    freelocale(c);
    return text;
}

QProcessEnvironment cleanEnvironment(const QMap<QString, QString> &vars)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &k : env.keys())
        if (k.startsWith(QLatin1String("INPOUT32_")))
            env.remove(k);
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // No settings file of the user running the tests.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent/inpout32-tests"));
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// Starts out32_call, as uid/gid 65534 with no groups when asked.
void startCall(QProcess &p, const QStringList &args, const QMap<QString, QString> &vars,
               bool unprivileged)
{
    p.setProcessEnvironment(cleanEnvironment(vars));
    if (unprivileged)
        p.start(QStringLiteral("setpriv"),
                QStringList {"--reuid=65534", "--regid=65534", "--clear-groups",
                             QStringLiteral(OUT32_CALL)} + args);
    else
        p.start(QStringLiteral(OUT32_CALL), args);
}

Run call(const QStringList &args, const QMap<QString, QString> &vars, bool unprivileged = false)
{
    QProcess p;
    startCall(p, args, vars, unprivileged);
    Run r;
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// One "PORT VALUE" line to an out32_call --stdin, and its "done".
bool callOverStdin(QProcess &p, const QByteArray &line)
{
    p.write(line + "\n");
    while (!p.canReadLine())
        if (!p.waitForReadyRead(30000))
            return false;
    return p.readLine() == "done\n";
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data, mode_t mode, uid_t owner = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
    f.close();
    QCOMPARE(::chmod(qPrintable(path), mode), 0);
    QCOMPARE(::chown(qPrintable(path), owner, owner), 0);
}

// Removes /tmp/inpout32-65534 whatever it is (folder or symlink).
void removeTmpFolder()
{
    struct stat st {};
    if (::lstat(qPrintable(kTmpFolder), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        QDir(kTmpFolder).removeRecursively();
    else
        ::unlink(qPrintable(kTmpFolder));
}

QStringList lines(const QByteArray &text)
{
    QStringList l = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(qPrintable(path), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

uid_t ownerOf(const QString &path)
{
    struct stat st {};
    return ::lstat(qPrintable(path), &st) == 0 ? st.st_uid : uid_t(-1);
}

} // namespace

class TestInpout32 : public QObject {
    Q_OBJECT

    bool m_unprivileged = false; // setpriv to uid 65534 works here
    QString m_whyNoUnprivileged;

    // Skips the test when it needs uid 65534 and that is not possible here.
    bool needUnprivileged()
    {
        if (!m_unprivileged)
            qWarning("%s", qPrintable(m_whyNoUnprivileged));
        return m_unprivileged;
    }

    // A temp folder that uid 65534 may write into.
    static void openUp(const QTemporaryDir &dir)
    {
        QCOMPARE(::chown(qPrintable(dir.path()), kNobody, kNobody), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(QStringLiteral(OUT32_CALL)).isExecutable(), OUT32_CALL);
        if (geteuid() != 0) {
            m_whyNoUnprivileged = "not root: cannot switch to uid 65534 with setpriv";
        } else {
            const Run r = call({}, {}, true);
            m_unprivileged = r.exitCode == 0;
            m_whyNoUnprivileged = "uid 65534 cannot run " OUT32_CALL ": " + QString::fromUtf8(r.err);
        }
    }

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
        const Run r = call({QString::number(port), "170", QString::number(port), QString::number(value)},
                           {{"INPOUT32_BACKEND", "virtual"}, {"INPOUT32_VIRTUAL_FILE", file}});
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
        if (unprivileged && !needUnprivileged())
            QSKIP("needs uid 65534");
        QTemporaryDir dir;
        if (unprivileged)
            openUp(dir);
        QMap<QString, QString> env {{"INPOUT32_BACKEND", "virtual"}};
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
        const Run r = call({"888", "1"}, env, unprivileged);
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
        const uid_t uid = unprivileged ? kNobody : 0;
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
        if (!needUnprivileged())
            QSKIP("needs uid 65534");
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
                             kind == "foreign" ? 1 : kNobody), 0);
            QCOMPARE(::chmod(qPrintable(kTmpFolder), kind == "foreign" ? 0755 : 0777), 0);
            bait = kTmpFolder + "/ports";
            writeFile(bait, zeros, 0666, kind == "foreign" ? 1 : kNobody);
        }
        const Run r = call({"888", "1", "888", "2"}, {{"INPOUT32_BACKEND", "virtual"}}, true);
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
        startCall(p, {"--stdin"}, {{"INPOUT32_BACKEND", "virtual"}, {"INPOUT32_VIRTUAL_FILE", file}}, false);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p](const QByteArray &line) { return callOverStdin(p, line); };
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

    // One line "<monotonic ns> <port> <value>" per call, appended, also
    // when the backend skipped the write.
    void trace_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("written to the virtual port") << "virtual";
        QTest::newRow("skipped: no parallel port") << "ppdev";
    }

    void trace()
    {
        QFETCH(QString, backend);
        QTemporaryDir dir;
        const QString traceFile = dir.filePath("trace");
        writeFile(traceFile, "earlier line\n", 0644);
        QVERIFY(QDir().mkdir(dir.filePath("root")));
        const qint64 before = monotonicNs();
        const Run r = call({"888", "1", "888", "256", "-1", "-1", "0", "0x1ff", "888", "0", "889", "128"},
                           {{"INPOUT32_BACKEND", backend}, {"INPOUT32_TRACE", traceFile},
                            {"INPOUT32_VIRTUAL_FILE", dir.filePath("ports")},
                            {"INPOUT32_TEST_ROOT", dir.filePath("root")}});
        const qint64 after = monotonicNs();
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QFileInfo::exists(dir.filePath("ports")), backend == "virtual");
        const QByteArray text = readAll(traceFile);
        QVERIFY(text.endsWith('\n'));
        const QStringList l = lines(text);
        const QStringList expected {"888 1", "888 0", "65535 255", "0 255", "888 0", "889 128"};
        QCOMPARE(l.size(), 1 + expected.size());
        QCOMPARE(l[0], QString("earlier line"));
        const QRegularExpression form(QStringLiteral("^([0-9]+) ([0-9]+ [0-9]+)$"));
        qint64 last = before;
        for (int i = 0; i < expected.size(); ++i) {
            const auto m = form.match(l[i + 1]);
            QVERIFY2(m.hasMatch(), qPrintable(l[i + 1]));
            QCOMPARE(m.captured(2), expected[i]);
            const qint64 ns = m.captured(1).toLongLong();
            QVERIFY2(ns >= last && ns <= after, qPrintable(l[i + 1]));
            last = ns;
        }
    }

    // Several writers into one trace file: every call gives exactly one
    // whole line.
    void traceConcurrent_data()
    {
        QTest::addColumn<int>("processes");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("calls");
        QTest::newRow("two processes") << 2 << 1 << 3000;
        QTest::newRow("one process, four threads") << 1 << 4 << 1000;
    }

    void traceConcurrent()
    {
        QFETCH(int, processes);
        QFETCH(int, threads);
        QFETCH(int, calls);
        QTemporaryDir dir;
        const QString traceFile = dir.filePath("trace");
        const QMap<QString, QString> env {{"INPOUT32_BACKEND", "virtual"}, {"INPOUT32_TRACE", traceFile},
                                          {"INPOUT32_VIRTUAL_FILE", dir.filePath("ports")}};
        std::vector<std::unique_ptr<QProcess>> procs;
        for (int i = 0; i < processes; ++i) {
            procs.push_back(std::make_unique<QProcess>());
            startCall(*procs.back(),
                      {"--repeat", QString::number(calls), "--threads", QString::number(threads),
                       QString::number(888 + i), QString::number(1 + i)},
                      env, false);
        }
        for (auto &p : procs) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(p->readAllStandardError(), QByteArray());
        }
        const QStringList l = lines(readAll(traceFile));
        QCOMPARE(l.size(), processes * threads * calls);
        const QRegularExpression form(QStringLiteral("^([0-9]+) (88[89]) ([12])$"));
        QMap<int, int> count;
        QMap<int, qint64> lastNs;
        for (const QString &line : l) {
            const auto m = form.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const int port = m.captured(2).toInt();
            QCOMPARE(m.captured(3).toInt(), port - 887);
            ++count[port];
            if (threads == 1) { // one writer per port: its lines are in call order
                const qint64 ns = m.captured(1).toLongLong();
                QVERIFY2(ns >= lastNs.value(port), qPrintable(line));
                lastNs[port] = ns;
            }
        }
        for (int i = 0; i < processes; ++i)
            QCOMPARE(count.value(888 + i), threads * calls);
    }

    // Ports that cannot be used, staged under INPOUT32_TEST_ROOT, run as an
    // ordinary user (root would pass any file mode and could do port I/O).
    // Three calls each: every distinct diagnostic is printed once.
    void unusablePort_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("virtualFile");
        QTest::addColumn<QStringList>("expected"); // per stderr line: "|"-separated parts
        QTest::addColumn<bool>("written");
        const QString vf = "<VF>";
        const QString fallback = "|using the virtual port " + vf;
        auto row = [&](const char *name, const char *backend, const char *setup, QStringList expected,
                       bool written, const char *file = "ports") {
            QTest::newRow(name) << backend << setup << file << expected << written;
        };
        const QString noPort = "no parallel port at 0x378|load parport_pc and ppdev";
        const QString denied0 = "/dev/parport0: permission denied|add the user to the lp group";
        const QString enotty = "/dev/parport0: not a parallel port device (ENOTTY)|USB printer adapter";
        const QString noDev = "/dev/parport0 is missing|load ppdev";
        const QString forcedPpdev = "INPOUT32_BACKEND=ppdev: ";
        const QString nothing = "|; nothing is written";
        row("auto, no parport at all", "auto", "none", {noPort + fallback}, true);
        row("auto, only a port at 0x278", "auto", "only278", {noPort + fallback}, true);
        row("auto, permission denied", "auto", "denied", {denied0 + fallback}, true);
        row("auto, 0x378 is parport1", "auto", "second",
            {"/dev/parport1: permission denied|lp group" + fallback}, true);
        row("auto, ENOTTY", "auto", "enotty", {enotty + fallback}, true);
        row("auto, no /dev/parport0", "auto", "nodev", {noDev + fallback}, true);
        row("unset means auto", "", "none", {noPort + fallback}, true);
        row("unknown backend: auto", "parport", "none",
            {"unknown INPOUT32_BACKEND 'parport'|using auto", noPort + fallback}, true);
        row("ppdev, no parport", "ppdev", "none", {forcedPpdev + noPort + nothing}, false);
        row("ppdev, permission denied", "ppdev", "denied", {forcedPpdev + denied0 + nothing}, false);
        row("ppdev, ENOTTY", "ppdev", "enotty", {forcedPpdev + enotty + nothing}, false);
        row("ppdev, no /dev/parport0", "ppdev", "nodev", {forcedPpdev + noDev + nothing}, false);
        row("ppdev, status register", "ppdev", "status",
            {forcedPpdev + "port 0x379 is the read-only status register of parport0" + nothing}, false);
        row("direct, not permitted", "direct", "none", {"INPOUT32_BACKEND=direct: ioperm: " + nothing}, false);
        row("direct, kernel lockdown", "direct", "lockdown",
            {"INPOUT32_BACKEND=direct: ioperm: direct port I/O is denied by kernel lockdown" + nothing}, false);
        row("virtual, folder missing", "virtual", "none",
            {"INPOUT32_BACKEND=virtual: cannot open the virtual port " + vf + ": " + cLocaleText(ENOENT) + nothing},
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
            QSKIP("needs uid 65534");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        QVERIFY(QDir().mkpath(root));
        const int port = setup == "status" ? 0x379 : 888;
        if (setup == "only278" || setup == "second")
            writeFile(proc + "parport0/base-addr", "632\t1656\n", 0444);
        if (setup == "second") {
            writeFile(proc + "parport1/base-addr", "888\t1912\n", 0444);
            writeFile(root + "/dev/parport0", "", 0666);
            writeFile(root + "/dev/parport1", "", 0600);
        }
        if (setup == "denied" || setup == "enotty" || setup == "nodev" || setup == "status") {
            writeFile(proc + "parport0/base-addr", "888\t1912\n", 0444);
            writeFile(proc + "default/timeslice", "200\n", 0444); // not a port
            if (setup != "nodev")
                writeFile(root + "/dev/parport0", "", setup == "denied" ? 0600 : 0666);
        }
        if (setup == "lockdown")
            writeFile(root + "/sys/kernel/security/lockdown", "none [integrity] confidentiality\n", 0444);
        const QString vf = dir.filePath(virtualFile);
        QMap<QString, QString> env {{"INPOUT32_VIRTUAL_FILE", vf}, {"INPOUT32_TEST_ROOT", root}};
        if (!backend.isEmpty())
            env["INPOUT32_BACKEND"] = backend;
        const QString p = QString::number(port);
        const Run r = call({p, "1", p, "0", p, "5"}, env, true);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].startsWith("inpout32: "), qPrintable(err[i]));
            for (QString part : expected[i].split('|'))
                QVERIFY2(err[i].contains(part.replace("<VF>", vf)),
                         qPrintable(err[i] + "\n   lacks: " + part));
        }
        const QByteArray data = readAll(vf);
        if (written) {
            QCOMPARE(data.size(), 65536);
            QCOMPARE(int(data[port]), 5);
        } else {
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
        if (!needUnprivileged())
            QSKIP("needs uid 65534");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        writeFile(proc + "parport0/base-addr", "888\t1912\n", 0644);
        writeFile(root + "/dev/parport0", "", 0600);
        writeFile(root + "/dev/parport1", "", 0600);

        QProcess p;
        startCall(p, {"--stdin"}, {{"INPOUT32_BACKEND", "ppdev"}, {"INPOUT32_TEST_ROOT", root}}, true);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p]() { return callOverStdin(p, "888 1"); };
        QVERIFY(send());
        QVERIFY(send());
        // 0x278 registered first: 0x378 is parport1 now.
        writeFile(proc + "parport0/base-addr", "632\t1656\n", 0644);
        writeFile(proc + "parport1/base-addr", "888\t1912\n", 0644);
        QVERIFY(send());
        // Both gone.
        QVERIFY(QDir(proc).removeRecursively());
        QVERIFY(send());
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        const QStringList err = lines(p.readAllStandardError());
        const QStringList expected {"/dev/parport0: permission denied", "/dev/parport1: permission denied",
                                    "no parallel port at 0x378"};
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i)
            QVERIFY2(err[i].contains(expected[i]), qPrintable(err[i] + "\n   lacks: " + expected[i]));
    }

    // The gpio backend where no chip can be driven, staged under
    // INPOUT32_TEST_ROOT: a configured mapping never falls back, and each
    // diagnostic names the fix, once.
    void gpioUnusable_data()
    {
        QTest::addColumn<QStringList>("env");   // NAME=value
        QTest::addColumn<QString>("setup");     // none, files, denied
        QTest::addColumn<QStringList>("calls"); // port value ...
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("unprivileged");
        QTest::addColumn<bool>("written"); // reached the virtual port
        const QStringList three {"888", "1", "888", "0", "888", "5"};
        const QString notChip = cLocaleText(ENOTTY);
        const QString nothing = "|; nothing is written";
        const QString udev = "|udev rule (SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", GROUP=\"gpio\", MODE=\"0660\")"
                             "|add the user to that group|/usr/lib/udev/rules.d/70-lamp.rules gives the chips to the "
                             "user at the seat";
        const QString others = "gpio: port 0x379 is not mapped to GPIO lines; writes to ports other than 0x378 go nowhere";
        auto row = [&](const char *name, QStringList env, const char *setup, QStringList expected,
                       bool unprivileged = false, QStringList calls = {}) {
            QTest::newRow(name) << env << setup << (calls.isEmpty() ? three : calls) << expected << unprivileged
                                << false;
        };
        row("auto with a mapping: no chip, no fallback", {"INPOUT32_GPIO=cp2112_gpio:0"}, "none",
            {"INPOUT32_GPIO=cp2112_gpio:0: no GPIO chip labelled 'cp2112_gpio' — no GPIO chip is present: plug in "
             "the adapter or load its driver" + nothing});
        row("name missing: the chips present, in number order", {"INPOUT32_GPIO=gpiochip5:0"}, "files",
            {"INPOUT32_GPIO=gpiochip5:0: no GPIO chip /dev/gpiochip5 — chips present: gpiochip3 (" + notChip +
             "), gpiochip10 (" + notChip + ")" + nothing});
        row("label missing among chips", {"INPOUT32_GPIO=cp2112_gpio:!0"}, "files",
            {"no GPIO chip labelled 'cp2112_gpio' — chips present: gpiochip3 (" + notChip + ")" + nothing});
        row("path that is not a chip", {"INPOUT32_GPIO=/dev/gpiochip3:0,1"}, "files",
            {"INPOUT32_GPIO=/dev/gpiochip3:0,1: /dev/gpiochip3 is not a GPIO chip (" + notChip + ")" + nothing});
        row("held: no chip, said once over three calls", {"INPOUT32_GPIO=lamp:D0", "INPOUT32_GPIO_HOLD=1"}, "files",
            {"INPOUT32_GPIO=lamp:D0: no GPIO chip labelled 'lamp' — chips present: gpiochip3" + nothing});
        row("forced gpio, mapping from the environment", {"INPOUT32_BACKEND=gpio", "INPOUT32_GPIO=gpiochip5:D0"},
            "none", {"INPOUT32_GPIO=gpiochip5:D0: no GPIO chip /dev/gpiochip5" + nothing});
        row("no access to the chip", {"INPOUT32_GPIO=gpiochip3:0"}, "denied",
            {"INPOUT32_GPIO=gpiochip3:0: /dev/gpiochip3: permission denied — allow a group read/write with a" +
             udev + nothing},
            true);
        row("no access to a chip, looking for a label", {"INPOUT32_GPIO=cp2112_gpio:0"}, "denied",
            {"no GPIO chip labelled 'cp2112_gpio' among those this user may open; /dev/gpiochip3: permission "
             "denied" + udev + nothing},
            true);
        row("mapping that does not parse", {"INPOUT32_GPIO=cp2112_gpio"}, "none",
            {"INPOUT32_GPIO=cp2112_gpio: the mapping does not parse: no ':' between the chip and its lines; "
             "expected <chip>:<line>[,<line>...] with 1 to 8 lines" + nothing});
        row("nine lines", {"INPOUT32_GPIO=c:0,1,2,3,4,5,6,7,8"}, "none",
            {"INPOUT32_GPIO=c:0,1,2,3,4,5,6,7,8: the mapping does not parse: more than 8 lines" + nothing});
        row("forced gpio without a mapping", {"INPOUT32_BACKEND=gpio"}, "none",
            {"INPOUT32_BACKEND=gpio: no GPIO lines are configured — set INPOUT32_GPIO=<chip>:<line>" + nothing});
        row("other ports: one line for all", {"INPOUT32_GPIO=cp2112_gpio:0"}, "none", {others}, false,
            {"889", "1", "890", "1", "0", "0", "889", "0"});
        row("other ports and the data register", {"INPOUT32_GPIO=cp2112_gpio:0"}, "none",
            {others, "no GPIO chip labelled 'cp2112_gpio'" + nothing}, false, {"889", "1", "888", "1", "890", "1"});
        row("gpio_hold that is not a switch", {"INPOUT32_GPIO=c:0", "INPOUT32_GPIO_HOLD=maybe"}, "none",
            {"unknown INPOUT32_GPIO_HOLD 'maybe' (use 1 to hold the GPIO lines, 0 not to); the lines are not held",
             "no GPIO chip labelled 'c'" + nothing});
        QTest::newRow("an empty INPOUT32_GPIO configures nothing")
            << QStringList {"INPOUT32_GPIO="} << "none" << three
            << QStringList {"no parallel port at 0x378|using the virtual port"} << false << true;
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
            QSKIP("needs uid 65534");
        QTemporaryDir dir;
        if (unprivileged)
            openUp(dir);
        const QString root = dir.filePath("root");
        QVERIFY(QDir().mkpath(root + "/dev"));
        if (setup == "files") { // not character devices: the chip ioctl fails
            writeFile(root + "/dev/gpiochip10", "", 0666);
            writeFile(root + "/dev/gpiochip3", "", 0666);
        } else if (setup == "denied") {
            writeFile(root + "/dev/gpiochip3", "", 0600);
        }
        writeFile(root + "/dev/gpiochipX", "", 0666); // not a chip's name: not listed
        const QString vf = dir.filePath("ports");
        QMap<QString, QString> vars {{"INPOUT32_TEST_ROOT", root}, {"INPOUT32_VIRTUAL_FILE", vf}};
        for (const QString &e : env)
            vars[e.section('=', 0, 0)] = e.section('=', 1);
        const Run r = call(calls, vars, unprivileged);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].startsWith("inpout32: "), qPrintable(err[i]));
            for (const QString &part : expected[i].split('|'))
                QVERIFY2(err[i].contains(part), qPrintable(err[i] + "\n   lacks: " + part));
        }
        QCOMPARE(QFileInfo::exists(vf), written);
    }

    // The settings files as the library as built reads them: the user's
    // file over /etc (under the test root), the environment over both.
    void settingsFiles_data()
    {
        QTest::addColumn<QString>("user"); // <D> is the temp folder
        QTest::addColumn<QString>("etc");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("written"); // the file that got the byte, or "none"
        QTest::addColumn<QStringList>("expected");
        const QString etcVirtual = "backend = virtual\nvirtual_file = <D>/etc-ports\n";
        QTest::newRow("/etc alone") << "" << etcVirtual << QStringList() << "etc-ports" << QStringList();
        QTest::newRow("user's file over /etc")
            << "# mine\nvirtual_file = <D>/user-ports\n" << etcVirtual << QStringList() << "user-ports"
            << QStringList();
        QTest::newRow("environment over both")
            << "virtual_file = <D>/user-ports\n" << etcVirtual << QStringList {"INPOUT32_VIRTUAL_FILE=<D>/env-ports"}
            << "env-ports" << QStringList();
        QTest::newRow("~/.config without XDG_CONFIG_HOME")
            << "virtual_file = <D>/user-ports\n" << etcVirtual << QStringList {"XDG_CONFIG_HOME=", "HOME=<D>/home"}
            << "user-ports" << QStringList();
        QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
            << "virtual_file = <D>/user-ports\n" << etcVirtual
            << QStringList {"XDG_CONFIG_HOME=config", "HOME=<D>/home"} << "user-ports" << QStringList();
        QTest::newRow("a bad line is named and ignored")
            << "backend = virtual\nvirtual_file <D>/user-ports\n" << "virtual_file = <D>/etc-ports\n"
            << QStringList() << "etc-ports"
            << QStringList {"<U>:2: expected 'key = value', got 'virtual_file <D>/user-ports'; the line is ignored"};
        QTest::newRow("the file selects gpio and its lines")
            << "gpio = cp2112_gpio:!0\n" << "virtual_file = <D>/etc-ports\n" << QStringList() << "none"
            << QStringList {"gpio = cp2112_gpio:!0 (<U>:1): no GPIO chip labelled 'cp2112_gpio'|; nothing is written"};
        QTest::newRow("backend = gpio in /etc, lines in the user's file")
            << "gpio = lamp:D0\n" << "backend = gpio\n" << QStringList() << "none"
            << QStringList {"gpio = lamp:D0 (<U>:1): no GPIO chip labelled 'lamp'"};
        QTest::newRow("an empty variable overrides the file")
            << "gpio = cp2112_gpio:0\nvirtual_file = <D>/user-ports\n" << "" << QStringList {"INPOUT32_GPIO="}
            << "user-ports" << QStringList {"no parallel port at 0x378|using the virtual port <D>/user-ports"};
        QTest::newRow("a bad mapping line falls back to /etc's")
            << "gpio = lamp\n" << "gpio = lamp:0\n" << QStringList() << "none"
            << QStringList {"<U>:1: gpio mapping 'lamp' does not parse: no ':'|the line is ignored",
                            "gpio = lamp:0 (<E>:1): no GPIO chip labelled 'lamp'"};
    }

    void settingsFiles()
    {
        QFETCH(QString, user);
        QFETCH(QString, etc);
        QFETCH(QStringList, env);
        QFETCH(QString, written);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const auto fill = [&dir](QString text) {
            return text.replace("<D>", dir.path())
                .replace("<U>", dir.filePath("config/inpout32.conf"))
                .replace("<E>", dir.filePath("root/etc/inpout32.conf"));
        };
        const bool home = env.contains("HOME=<D>/home");
        if (!user.isEmpty())
            writeFile(dir.filePath(home ? "home/.config/inpout32.conf" : "config/inpout32.conf"),
                      fill(user).toUtf8(), 0644);
        if (!etc.isEmpty())
            writeFile(dir.filePath("root/etc/inpout32.conf"), fill(etc).toUtf8(), 0644);
        QVERIFY(QDir().mkpath(dir.filePath("root/dev")));
        QMap<QString, QString> vars {{"INPOUT32_TEST_ROOT", dir.filePath("root")},
                                     {"XDG_CONFIG_HOME", dir.filePath("config")},
                                     {"XDG_RUNTIME_DIR", dir.filePath("run")}};
        for (const QString &e : env)
            vars[e.section('=', 0, 0)] = fill(e.section('=', 1));
        const Run r = call({"888", "1", "888", "0", "888", "1"}, vars);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i)
            for (const QString &part : expected[i].split('|'))
                QVERIFY2(err[i].contains(fill(part)), qPrintable(err[i] + "\n   lacks: " + fill(part)));
        for (const QString name : {"etc-ports", "user-ports", "env-ports", "run/inpout32/ports"}) {
            const QByteArray data = readAll(dir.filePath(name));
            if (name == written) {
                QCOMPARE(data.size(), 65536);
                QCOMPARE(int(data[888]), 1);
            } else {
                QVERIFY2(data.isEmpty(), qPrintable(name));
            }
        }
    }

    void exportsOnlyOut32()
    {
        QProcess nm;
        nm.start("nm", {"-D", "--defined-only", QStringLiteral(INPOUT32_LIB)});
        QVERIFY(nm.waitForFinished(30000));
        QCOMPARE(nm.exitCode(), 0);
        QStringList names;
        for (const QString &line : lines(nm.readAllStandardOutput()))
            names << line.split(' ', Qt::SkipEmptyParts).last();
        QCOMPARE(names, QStringList {"Out32"});
    }
};

QTEST_GUILESS_MAIN(TestInpout32)
#include "tst_inpout32.moc"
