// Tests of the port library as built: every case runs the real
// libinpout32.so in a child process (out32_call) with its own environment,
// and looks at the files it leaves behind.
#include "process_support.h"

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

using testsupport::cLocaleText;

// Runs the built port library in child processes and judges it from outside: by exit code, stderr,
// the virtual port file and the trace file, and in two cases with strace and nm. The free
// functions start out32_call and stage or read files. The test slots mostly share one pattern:
// stage a temp folder, run a child whose variables point into it, then compare. Cases that change
// files between calls keep one child open over stdin. Root matters: only root can run the child as
// uid 65534 or stage files of another user, so some cases are skipped without it.
constexpr uid_t kNobody = 65534;

// The effective uid is asked for, since that is what decides whether a chown to another user can
// succeed.
bool isRoot()
{
    return geteuid() == 0;
}

// The ordinary user the library runs as where a case needs one: uid 65534
// under root, else the user running the tests.
uid_t ordinaryUid()
{
    // Under root the expected owner is therefore 65534, matching the uid that startCall() switches
    // to; for a tester with uid 1000 it is 1000, as the child then runs unchanged.
    return isRoot() ? kNobody : geteuid();
}
// The number is kNobody's, written out; if one changes, the other has to change with it.
const QString kTmpFolder = QStringLiteral("/tmp/inpout32-65534");

// What a finished child left behind. A default Run is also the answer for a child that did not
// start or did not end in time. An exit code lies between 0 and 255, so the -1 fails each check
// for 0.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// CLOCK_MONOTONIC is shared by the processes of the system, so a value read here can be compared
// with stamps that a child takes from the same clock. The conversion comes before the
// multiplication, which keeps the product in 64 bits: 5 s and 7 ns give 5000000007.
qint64 monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Starts out32_call, as an ordinary user when asked: under root as uid/gid
// 65534 with no groups, otherwise as the user running the tests.
void startCall(QProcess& p, const QStringList& args, const QMap<QString, QString>& vars, bool unprivileged)
{
    // This has to precede the start, because QProcess hands the environment over when it launches
    // the program.
    p.setProcessEnvironment(testsupport::libraryEnvironment(vars));
    if (unprivileged && isRoot())
        testsupport::startAsNobody(p, QStringLiteral(OUT32_CALL), args);
    else
        p.start(QStringLiteral(OUT32_CALL), args);
}

// Runs one child to its end and collects its output. It returns a Run rather than using QVERIFY,
// which expands to a plain return and so fits only void functions; the caller checks exitCode
// instead.
Run call(const QStringList& args, const QMap<QString, QString>& vars, bool unprivileged = false)
{
    QProcess p;
    startCall(p, args, vars, unprivileged);
    Run r;
    // A child that hangs in Out32 ends up here after 60 s. It is killed and waited for, so that no
    // process is left running when the QProcess is destroyed, and the caller gets exitCode -1 with
    // empty output.
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A child ended by a signal has no exit code of its own, so it is reported as -1 as well. Its
    // output is still returned, unlike after a timeout.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// One "PORT VALUE" line to an out32_call --stdin, and its "done".
bool callOverStdin(QProcess& p, const QByteArray& line)
{
    // The newline is added here, so callers pass the bare "888 1".
    p.write(line + "\n");
    // The pipe may deliver the answer in pieces, hence the wait for a whole line. The 30 s start
    // anew with each wait. False covers both a silent child and one that has ended, so a caller's
    // QVERIFY fails instead of waiting for good.
    while (!p.canReadLine())
        if (!p.waitForReadyRead(30000))
            return false;
    // out32_call prints "done" after Out32 has returned, so once this is true the caller can
    // inspect the files that call wrote.
    return p.readLine() == "done\n";
}

// A file that is missing or cannot be opened reads as empty, just like an empty one. Callers that
// need the difference compare the size with 65536 or ask QFileInfo::exists().
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file of the given mode; owned by owner when that is given (only root can
// give a file away).
void writeFile(const QString& path, const QByteArray& data, mode_t mode, uid_t owner = uid_t(-1))
{
    // Missing parent folders are made as well, which lets the cases name deep paths such as
    // root/proc/sys/dev/parport/parport0/base-addr directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
    // Closing flushes QFile's buffer, so the bytes are in the file before its mode and owner
    // change.
    f.close();
    // The mode is set after writing. That makes it independent of the umask, and lets a file of
    // mode 0 be filled first.
    QCOMPARE(::chmod(qPrintable(path), mode), 0);
    // uid_t(-1) means that no owner was given. Otherwise the same number is used for the group
    // too.
    if (owner != uid_t(-1))
        QCOMPARE(::chown(qPrintable(path), owner, owner), 0);
}

// Removes /tmp/inpout32-65534 whatever it is (folder or symlink).
void removeTmpFolder()
{
    // lstat looks at the name itself. With stat, a symlink to a folder would pass for a folder,
    // and the recursive removal would be pointed at what the link names instead of the link.
    struct stat st { };
    if (::lstat(qPrintable(kTmpFolder), &st) != 0)
        return;
    // Finding nothing there is no error, so cases can call this both before staging and after
    // running.
    if (S_ISDIR(st.st_mode))
        QDir(kTmpFolder).removeRecursively();
    else
        ::unlink(qPrintable(kTmpFolder));
}

// Splits output into lines and drops the empty piece after the last newline: "a\nb\n" gives two
// entries, and empty output gives an empty list, so size() is the number of lines printed. Blank
// lines in between are kept.
QStringList lines(const QByteArray& text)
{
    QStringList l = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

// Permission bits including set-id and sticky, of the name itself and not of a link's target. A
// missing path gives mode_t(-1), which no masked mode can equal, so comparing it with an expected
// mode fails.
mode_t modeOf(const QString& path)
{
    struct stat st { };
    return ::lstat(qPrintable(path), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// Does not follow links either. uid_t(-1) stands for a missing path and differs from the uids the
// cases compare with.
uid_t ownerOf(const QString& path)
{
    struct stat st { };
    return ::lstat(qPrintable(path), &st) == 0 ? st.st_uid : uid_t(-1);
}

} // namespace

// Holds the cases. The members and helpers stand above "private slots", since QtTest runs each
// private slot as a test, except for the _data methods and the few names reserved for setup and
// cleanup.
class TestInpout32 : public QObject {
    Q_OBJECT

    bool m_unprivileged = false; // an ordinary user can run out32_call here
    // Filled only under root, when the trial run in initTestCase() failed or printed something;
    // needUnprivileged() prints it as a warning just before the case is skipped.
    QString m_whyNoUnprivileged;

    // Whether a case that needs an ordinary user can run; says why not.
    bool needUnprivileged()
    {
        // The warning is printed here and the skip left to the caller, because QSKIP returns from
        // the function it stands in and has to stand in the test slot itself.
        if (!m_unprivileged)
            qWarning("%s", qPrintable(m_whyNoUnprivileged));
        return m_unprivileged;
    }

    // A temp folder that the ordinary user may write into.
    static void openUp(const QTemporaryDir& dir)
    {
        // QTemporaryDir makes its folder with access for the owner alone, so under root uid 65534
        // could not even enter it. Without root the child runs as the tester, who owns the folder
        // already.
        if (isRoot())
            QCOMPARE(::chown(qPrintable(dir.path()), kNobody, kNobody), 0);
    }

private slots:
    void initTestCase()
    {
        // A wrong path to the program would make each case fail with a bare exit code of -1;
        // checking here stops the run with the path in the message.
        QVERIFY2(QFileInfo(QStringLiteral(OUT32_CALL)).isExecutable(), OUT32_CALL);
        if (!isRoot()) {
            m_unprivileged = true; // the user running the tests is one
        } else {
            // With no arguments out32_call makes no call to Out32 and returns 0. An exit code of 0
            // therefore says only that uid 65534 can start the program and load what it needs, for
            // example that the build folder is open to it.
            const Run r = call({}, {}, true);
            m_unprivileged = r.exitCode == 0;
            m_whyNoUnprivileged = "uid 65534 cannot run " OUT32_CALL ": " + QString::fromUtf8(r.err);
        }
    }

    void virtualWrite_data()
    {
        // port and value are passed as written here. offset is the port taken as an unsigned
        // 16-bit number and byte is the low 8 bits of the value: 0x1ff becomes 255, and -1 does
        // too.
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
        // 65535 does not fit a short and arrives in Out32 as -1; the byte still has to land at
        // offset 65535, the last one in the file.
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
        // Plain char may be signed, in which case 255 would read as -1; going through quint8 gives
        // 0 to 255.
        QCOMPARE(int(quint8(data[offset])), byte);
        // With the expected byte cleared, the whole file must consist of zeros. This catches a
        // second byte written elsewhere, for instance at an offset made from a negative port.
        QByteArray others = data;
        others[offset] = 0;
        QCOMPARE(others.count('\0'), 65536); // nothing else touched
    }

    void defaultPath_data()
    {
        QTest::addColumn<QString>("xdg"); // "set", "empty" or "unset"
        QTest::addColumn<bool>("unprivileged");
        // Without root only the second row runs: the first needs files made by root, and the other
        // two look at the folder named after uid 65534.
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
        // Only the backend is named and no file, so the library has to choose the path itself.
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" } };
        QString folder = kTmpFolder;
        if (xdg == "set") {
            env["XDG_RUNTIME_DIR"] = dir.path();
            folder = dir.filePath("inpout32");
        } else {
            // Set but empty differs from not set at all: for "unset" nothing is added to the
            // variables.
            if (xdg == "empty")
                env["XDG_RUNTIME_DIR"] = "";
            // A folder left from an earlier run would hide whether the library creates it, and
            // with which mode.
            removeTmpFolder();
        }
        // umask 0: the modes must come from the library, not from the umask.
        const mode_t old = ::umask(0);
        // The child inherits the umask, which is why it is cleared in the test process around the
        // call and put back right afterwards.
        const Run r = call({ "888", "1" }, env, unprivileged);
        ::umask(old);
        const QString file = folder + "/ports";
        // Contents, modes and owners are read before the folder is removed, and the removal comes
        // before the first check. A failing QCOMPARE returns at once and would otherwise leave the
        // folder in /tmp.
        const QByteArray data = readAll(file);
        const mode_t folderMode = modeOf(folder), fileMode = modeOf(file);
        const uid_t folderOwner = ownerOf(folder), fileOwner = ownerOf(file);
        if (folder == kTmpFolder)
            removeTmpFolder();
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(data[888]), 1);
        // With a umask of 0 a plain mkdir with 0777 would show up here as 0777, so 0700 must have
        // been asked for.
        QCOMPARE(folderMode, mode_t(0700));
        QCOMPARE(fileMode, mode_t(0600));
        // The row that is not unprivileged has been skipped without root, so the owner in that
        // branch is uid 0.
        const uid_t uid = unprivileged ? ordinaryUid() : 0;
        QCOMPARE(folderOwner, uid);
        QCOMPARE(fileOwner, uid);
    }

    // /tmp/inpout32-<uid> is a predictable name: anything but a private
    // folder of the user's own is refused, and nothing is written through it.
    void tmpFolderRefused_data()
    {
        // Each kind has a single flaw: the link points to a private folder of the right user, the
        // foreign folder is closed to writing by others, and the open folder belongs to the right
        // user.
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
        // Has the size of a complete port file, so that the library finds the file as it would
        // have left it and any byte written into it shows up in the comparison.
        const QByteArray zeros(65536, '\0');
        QString bait; // a ports file the library must not write into
        if (kind == "symlink") {
            const QString target = dir.filePath("target");
            QVERIFY(QDir().mkdir(target));
            QCOMPARE(::chown(qPrintable(target), kNobody, kNobody), 0);
            // The target would be accepted if it stood at the expected place: right owner, mode
            // 0700. The link in front of it is then the only ground for a refusal.
            QCOMPARE(::chmod(qPrintable(target), 0700), 0);
            bait = target + "/ports";
            writeFile(bait, zeros, 0600, kNobody);
            QCOMPARE(::symlink(qPrintable(target), qPrintable(kTmpFolder)), 0);
        } else {
            QVERIFY(QDir().mkdir(kTmpFolder));
            // uid 1 stands for some other user. Only the foreign folder gets it; the open one
            // belongs to the ordinary user and is refused for its mode 0777.
            QCOMPARE(::chown(qPrintable(kTmpFolder), kind == "foreign" ? 1 : kNobody,
                         kind == "foreign" ? 1 : kNobody),
                0);
            // chmod follows mkdir because the umask would take the write bits for others out of
            // the mode that mkdir sets.
            QCOMPARE(::chmod(qPrintable(kTmpFolder), kind == "foreign" ? 0755 : 0777), 0);
            bait = kTmpFolder + "/ports";
            // Mode 0666 lets the child write the file as far as permissions go, so an unchanged
            // bait shows that the library held back, not that the kernel stopped it.
            writeFile(bait, zeros, 0666, kind == "foreign" ? 1 : kNobody);
        }
        const Run r = call({ "888", "1", "888", "2" }, { { "INPOUT32_BACKEND", "virtual" } }, true);
        // Read before the folder is removed, since in two of the three kinds the bait lies inside
        // it.
        const QByteArray after = readAll(bait);
        removeTmpFolder();
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        // Two calls were made and one line is expected, so the refusal must not be repeated.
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
        // A single process makes both calls, because the case is about what the library keeps from
        // one call to the next, such as an open file.
        startCall(p, { "--stdin" }, { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", file } },
            false);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p](const QByteArray& line) { return callOverStdin(p, line); };
        // The first call creates the file; the change below then reaches a process that has
        // already written to it.
        QVERIFY(send("888 1"));
        QCOMPARE(int(readAll(file).at(888)), 1);
        if (change == "byte") {
            const int fd = ::open(qPrintable(file), O_WRONLY);
            // 200 differs from both the old and the new value, so a second call left out because
            // its value equals the last one would leave 200 behind.
            const char v = char(200);
            QCOMPARE(::pwrite(fd, &v, 1, 888), ssize_t(1));
            ::close(fd);
        } else if (change == "delete") {
            QVERIFY(QFile::remove(file));
        } else if (change == "cut") {
            // Offset 888 now lies past the end of the file. The case expects the full 65536 bytes
            // again after the next call, with zeros where the file was cut.
            QCOMPARE(::truncate(qPrintable(file), 100), 0);
        } else {
            // Writing under another name and renaming puts a different file in place in one step,
            // while a descriptor the child may hold still refers to the old one.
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
        // The sevens of the replacing file must survive: the next call writes its one byte into
        // the file it finds and does not make a new one. After the other changes byte 0 is zero.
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
        // An existing line shows whether the trace file is appended to or started afresh.
        writeFile(traceFile, "earlier line\n", 0644);
        // The test root stays empty, so ppdev finds no parallel port and skips each write,
        // whatever hardware the machine has.
        QVERIFY(QDir().mkdir(dir.filePath("root")));
        const qint64 before = monotonicNs();
        // Six calls in one process. The pair 888 256 is traced as "888 0" and -1 -1 as "65535
        // 255", so the trace shows the port in 16 bits and the value in 8, not the arguments as
        // given.
        const Run r = call({ "888", "1", "888", "256", "-1", "-1", "0", "0x1ff", "888", "0", "889", "128" },
            { { "INPOUT32_BACKEND", backend }, { "INPOUT32_TRACE", traceFile },
                { "INPOUT32_VIRTUAL_FILE", dir.filePath("ports") },
                { "INPOUT32_TEST_ROOT", dir.filePath("root") } });
        const qint64 after = monotonicNs();
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QFileInfo::exists(dir.filePath("ports")), backend == "virtual");
        const QByteArray text = readAll(traceFile);
        QVERIFY(text.endsWith('\n'));
        const QStringList l = lines(text);
        const QStringList expected { "888 1", "888 0", "65535 255", "0 255", "888 0", "889 128" };
        // One line was there before and each call adds one, also for calls whose value equals the
        // one before.
        QCOMPARE(l.size(), 1 + expected.size());
        QCOMPARE(l[0], QString("earlier line"));
        const QRegularExpression form(QStringLiteral("^([0-9]+) ([0-9]+ [0-9]+)$"));
        qint64 last = before;
        for (int i = 0; i < expected.size(); ++i) {
            const auto m = form.match(l[i + 1]);
            QVERIFY2(m.hasMatch(), qPrintable(l[i + 1]));
            QCOMPARE(m.captured(2), expected[i]);
            const qint64 ns = m.captured(1).toLongLong();
            // Stamps may be equal but must not go back, and they lie between the clock readings
            // taken around the child. "last" starts out as the first of these readings.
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
        // The rows give 2 x 1 x 3000 = 6000 and 1 x 4 x 1000 = 4000 lines.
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
        const QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_TRACE", traceFile },
            { "INPOUT32_VIRTUAL_FILE", dir.filePath("ports") } };
        // QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> procs;
        for (int i = 0; i < processes; ++i) {
            procs.push_back(std::make_unique<QProcess>());
            // The children are all started before the first is waited for, so that they write at
            // the same time. Process i uses port 888 + i and value 1 + i, which ties each line to
            // its writer.
            startCall(*procs.back(),
                { "--repeat", QString::number(calls), "--threads", QString::number(threads),
                    QString::number(888 + i), QString::number(1 + i) },
                env, false);
        }
        for (auto& p : procs) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(p->readAllStandardError(), QByteArray());
        }
        const QStringList l = lines(readAll(traceFile));
        QCOMPARE(l.size(), processes * threads * calls);
        // Anchored at both ends, so two lines run together or a torn one do not match. It allows
        // ports 888 and 889 only, which limits the table to two processes.
        const QRegularExpression form(QStringLiteral("^([0-9]+) (88[89]) ([12])$"));
        QMap<int, int> count;
        QMap<int, qint64> lastNs;
        for (const QString& line : l) {
            const auto m = form.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const int port = m.captured(2).toInt();
            // Port 888 goes with value 1 and port 889 with 2, so a line mixed from two writers is
            // caught even if its form is right.
            QCOMPARE(m.captured(3).toInt(), port - 887);
            ++count[port];
            // With four threads one may take its stamp first and write its line second, so the
            // order is checked only where a port has a single writer.
            if (threads == 1) { // one writer per port: its lines are in call order
                const qint64 ns = m.captured(1).toLongLong();
                QVERIFY2(ns >= lastNs.value(port), qPrintable(line));
                lastNs[port] = ns;
            }
        }
        // The total alone could hide a line lost by one process and doubled by the other; this
        // counts them per port.
        for (int i = 0; i < processes; ++i)
            QCOMPARE(count.value(888 + i), threads * calls);
    }

    // Ports that cannot be used, staged under INPOUT32_TEST_ROOT, run as an
    // ordinary user (root would pass any file mode and could do port I/O).
    // Three calls each: every distinct diagnostic is printed once.
    void unusablePort_data()
    {
        // An empty backend means that INPOUT32_BACKEND is not passed. The word "none" in setup
        // matches no branch in unusablePort() and leaves the staged tree empty.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("virtualFile");
        QTest::addColumn<QStringList>("expected"); // per stderr line: "|"-separated parts
        QTest::addColumn<bool>("written");
        // The row's temp folder does not exist yet when the table is built; unusablePort() puts
        // the real path in place of the mark.
        const QString vf = "<VF>";
        const QString fallback = "|using the virtual port " + vf;
        // The last argument names the virtual port below the temp folder; one row replaces it to
        // reach a folder that does not exist.
        auto row = [&](const char* name, const char* backend, const char* setup, QStringList expected,
                       bool written, const char* file = "ports") {
            QTest::newRow(name) << backend << setup << file << expected << written;
        };
        // A '|' separates texts that must each occur somewhere in one stderr line. noPort +
        // fallback gives three such texts, and what stands between them is not tested.
        const QString noPort = "no parallel port at 0x378|load parport_pc and ppdev";
        const QString denied0 = "/dev/parport0: permission denied|add the user to the lp group";
        const QString enotty = "/dev/parport0: not a parallel port device (ENOTTY)|USB printer adapter";
        const QString noDev = "/dev/parport0 is missing|load ppdev";
        const QString forcedPpdev = "INPOUT32_BACKEND=ppdev: ";
        const QString nothing = "|; nothing is written";
        row("auto, no parport at all", "auto", "none", { noPort + fallback }, true);
        row("auto, only a port at 0x278", "auto", "only278", { noPort + fallback }, true);
        row("auto, permission denied", "auto", "denied", { denied0 + fallback }, true);
        // The port at 632 (0x278) is registered as parport0 and has a device that can be opened,
        // so naming parport1 shows that the address decided and not the number.
        row("auto, 0x378 is parport1", "auto", "second",
            { "/dev/parport1: permission denied|lp group" + fallback }, true);
        row("auto, ENOTTY", "auto", "enotty", { enotty + fallback }, true);
        row("auto, no /dev/parport0", "auto", "nodev", { noDev + fallback }, true);
        row("unset means auto", "", "none", { noPort + fallback }, true);
        // An unknown name costs one extra line, and the second entry is then the same as in the
        // rows for auto.
        row("unknown backend: auto", "parport", "none",
            { "unknown INPOUT32_BACKEND 'parport'|using auto", noPort + fallback }, true);
        row("ppdev, no parport", "ppdev", "none", { forcedPpdev + noPort + nothing }, false);
        row("ppdev, permission denied", "ppdev", "denied", { forcedPpdev + denied0 + nothing }, false);
        row("ppdev, ENOTTY", "ppdev", "enotty", { forcedPpdev + enotty + nothing }, false);
        row("ppdev, no /dev/parport0", "ppdev", "nodev", { forcedPpdev + noDev + nothing }, false);
        row("ppdev, status register", "ppdev", "status",
            { forcedPpdev + "port 0x379 is the read-only status register of parport0" + nothing }, false);
        // The reason after "ioperm: " is not pinned; only the prefix and the ending are.
        row("direct, not permitted", "direct", "none", { "INPOUT32_BACKEND=direct: ioperm: " + nothing },
            false);
        row("direct, kernel lockdown", "direct", "lockdown",
            { "INPOUT32_BACKEND=direct: ioperm: direct port I/O is denied by kernel lockdown" + nothing },
            false);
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
        // The rows rely on file modes refusing the user and on ioperm being denied, neither of
        // which holds for root.
        if (!needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        QVERIFY(QDir().mkpath(root));
        // 0x379 is 889, one above the base address 888 that the "status" setup stages for
        // parport0.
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
            // Mode 0 makes open fail with a permission error. With 0666 the open succeeds and a
            // parport ioctl fails with ENOTTY, since this is a plain file and no device.
            if (setup != "nodev")
                writeFile(root + "/dev/parport0", "", setup == "denied" ? 0 : 0666);
        }
        // In this format of the kernel the brackets stand around the active mode, here integrity.
        if (setup == "lockdown")
            writeFile(root + "/sys/kernel/security/lockdown", "none [integrity] confidentiality\n", 0444);
        const QString vf = dir.filePath(virtualFile);
        QMap<QString, QString> env { { "INPOUT32_VIRTUAL_FILE", vf }, { "INPOUT32_TEST_ROOT", root } };
        // Left out entirely for the row "unset means auto", since setting the variable to an empty
        // text would be another case.
        if (!backend.isEmpty())
            env["INPOUT32_BACKEND"] = backend;
        const QString p = QString::number(port);
        // Values 1, 0 and 5 follow each other on one port. The 5 found below shows that the third
        // call was still carried out after the diagnostic had been given once.
        const Run r = call({ p, "1", p, "0", p, "5" }, env, true);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        // Comparing the counts first catches repeated diagnostics and keeps expected[i] in range
        // in the loop.
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i) {
            QVERIFY2(err[i].startsWith("inpout32: "), qPrintable(err[i]));
            // Taken by value because replace() alters the string itself.
            for (QString part : expected[i].split('|'))
                QVERIFY2(
                    err[i].contains(part.replace("<VF>", vf)), qPrintable(err[i] + "\n   lacks: " + part));
        }
        const QByteArray data = readAll(vf);
        if (written) {
            QCOMPARE(data.size(), 65536);
            QCOMPARE(int(data[port]), 5);
        } else {
            // The file must not exist at all: a forced backend that fell back and created an empty
            // file would fail here.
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
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        openUp(dir);
        const QString root = dir.filePath("root");
        const QString proc = root + "/proc/sys/dev/parport/";
        // Mode 0644 keeps the file writable for the tester, as it is rewritten below while the
        // child runs.
        writeFile(proc + "parport0/base-addr", "888\t1912\n", 0644);
        writeFile(root + "/dev/parport0", "", 0);
        writeFile(root + "/dev/parport1", "", 0);

        // The child stays open across the changes; a fresh process would have no earlier port to
        // hold on to and would prove nothing.
        QProcess p;
        startCall(
            p, { "--stdin" }, { { "INPOUT32_BACKEND", "ppdev" }, { "INPOUT32_TEST_ROOT", root } }, true);
        QVERIFY(p.waitForStarted(10000));
        auto send = [&p]() { return callOverStdin(p, "888 1"); };
        QVERIFY(send());
        // Nothing has changed since the call before, so this one must print nothing: the four
        // calls are expected to give three lines.
        QVERIFY(send());
        // 0x278 registered first: 0x378 is parport1 now.
        writeFile(proc + "parport0/base-addr", "632\t1656\n", 0644);
        writeFile(proc + "parport1/base-addr", "888\t1912\n", 0644);
        QVERIFY(send());
        // Both gone.
        QVERIFY(QDir(proc).removeRecursively());
        QVERIFY(send());
        // The end of its input makes out32_call leave its loop and return, after which its stderr
        // is complete.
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
        // Each entry is split at its first '=' in gpioUnusable() and set on top of the staged
        // variables, so a row could also override those.
        QTest::addColumn<QStringList>("env"); // NAME=value
        QTest::addColumn<QString>("setup"); // none, files, denied
        QTest::addColumn<QStringList>("calls"); // port value ...
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("unprivileged");
        QTest::addColumn<bool>("written"); // reached the virtual port
        const QStringList three { "888", "1", "888", "0", "888", "5" };
        const QString notChip = cLocaleText(ENOTTY);
        const QString nothing = "|; nothing is written";
        const QString udev = "|udev rule (SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", GROUP=\"gpio\", "
                             "MODE=\"0660\")|add the user to that group|/usr/lib/udev/rules.d/70-lamp.rules "
                             "gives the chips to the user at the seat";
        const QString others
            = "gpio: port 0x379 is not mapped to GPIO lines; writes to ports other than 0x378 go nowhere";
        // Rows without a calls list get the three writes to 888. The written column is always
        // false through this helper, so the last row, which does reach the virtual port, is added
        // directly.
        auto row = [&](const char* name, QStringList env, const char* setup, QStringList expected,
                       bool unprivileged = false, QStringList calls = {}) {
            QTest::newRow(name) << env << setup << (calls.isEmpty() ? three : calls) << expected
                                << unprivileged << false;
        };
        row("auto with a mapping: no chip, no fallback", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none",
            { "INPOUT32_GPIO=cp2112_gpio:0: no GPIO chip labelled 'cp2112_gpio' — no GPIO chip is present: "
              "plug in the adapter or load its driver"
                + nothing });
        // gpiochip3 is expected before gpiochip10, which a plain comparison of the names as text
        // would turn round.
        row("name missing: the chips present, in number order", { "INPOUT32_GPIO=gpiochip5:0" }, "files",
            { "INPOUT32_GPIO=gpiochip5:0: no GPIO chip /dev/gpiochip5 — chips present: gpiochip3 (" + notChip
                + "), gpiochip10 (" + notChip + ")" + nothing });
        row("label missing among chips", { "INPOUT32_GPIO=cp2112_gpio:!0" }, "files",
            { "no GPIO chip labelled 'cp2112_gpio' — chips present: gpiochip3 (" + notChip + ")" + nothing });
        row("path that is not a chip", { "INPOUT32_GPIO=/dev/gpiochip3:0,1" }, "files",
            { "INPOUT32_GPIO=/dev/gpiochip3:0,1: /dev/gpiochip3 is not a GPIO chip (" + notChip + ")"
                + nothing });
        // Holding the lines is switched on here; with no chip to hold, the three calls must still
        // give one line between them.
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
        // The message names the first such port, 889 or 0x379. Ports 890 and 0 and the second
        // write to 889 must stay silent.
        row("other ports: one line for all", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none", { others }, false,
            { "889", "1", "890", "1", "0", "0", "889", "0" });
        // The write to 888 between the two others still gives its own diagnostic: the line about
        // other ports does not use up the one about the chip.
        row("other ports and the data register", { "INPOUT32_GPIO=cp2112_gpio:0" }, "none",
            { others, "no GPIO chip labelled 'cp2112_gpio'" + nothing }, false,
            { "889", "1", "888", "1", "890", "1" });
        // The bad switch is reported and taken as off, and the mapping is tried all the same,
        // which gives the second line.
        row("gpio_hold that is not a switch", { "INPOUT32_GPIO=c:0", "INPOUT32_GPIO_HOLD=maybe" }, "none",
            { "unknown INPOUT32_GPIO_HOLD 'maybe' (use 1 to hold the GPIO lines, 0 not to); the lines are "
              "not held",
                "no GPIO chip labelled 'c'" + nothing });
        // Here the file is created: an empty mapping counts as none, so auto looks for a parallel
        // port, finds none and falls back to the virtual one.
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
        // Only the "denied" rows need another user; the others run as whoever runs the tests, root
        // included.
        if (unprivileged)
            openUp(dir);
        const QString root = dir.filePath("root");
        QVERIFY(QDir().mkpath(root + "/dev"));
        if (setup == "files") { // not character devices: the chip ioctl fails
            // Made in the order 10, 3, so that a listing in the order of creation does not pass
            // for one sorted by number.
            writeFile(root + "/dev/gpiochip10", "", 0666);
            writeFile(root + "/dev/gpiochip3", "", 0666);
        } else if (setup == "denied") {
            writeFile(root + "/dev/gpiochip3", "", 0); // no access for anyone but root
        }
        writeFile(root + "/dev/gpiochipX", "", 0666); // not a chip's name: not listed
        const QString vf = dir.filePath("ports");
        QMap<QString, QString> vars { { "INPOUT32_TEST_ROOT", root }, { "INPOUT32_VIRTUAL_FILE", vf } };
        // For "INPOUT32_GPIO=gpiochip5:0" the first section is the name and the rest, from field 1
        // on, is the value; later '=' signs stay in the value.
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
        QCOMPARE(QFileInfo::exists(vf), written);
    }

    // The settings files as the library as built reads them: the user's
    // file over /etc (under the test root), the environment over both.
    void settingsFiles_data()
    {
        // Marks stand for paths that are not known while the table is built: <D> for the temp
        // folder, <U> for the user's settings file and <E> for the one under the staged /etc.
        QTest::addColumn<QString>("user"); // <D> is the temp folder
        QTest::addColumn<QString>("etc");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("written"); // the file that got the byte, or "none"
        QTest::addColumn<QStringList>("expected");
        const QString etcVirtual = "backend = virtual\nvirtual_file = <D>/etc-ports\n";
        QTest::newRow("/etc alone") << "" << etcVirtual << QStringList() << "etc-ports" << QStringList();
        QTest::newRow("user's file over /etc")
            << "# mine\nvirtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList() << "user-ports" << QStringList();
        QTest::newRow("environment over both")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "INPOUT32_VIRTUAL_FILE=<D>/env-ports" } << "env-ports"
            << QStringList();
        // The later entry wins in settingsFiles(): the empty XDG_CONFIG_HOME replaces the staged
        // one, and the file is put below home/.config instead.
        QTest::newRow("~/.config without XDG_CONFIG_HOME")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "XDG_CONFIG_HOME=", "HOME=<D>/home" } << "user-ports"
            << QStringList();
        // The staged file is again the one below home. If "config" were taken relative to the
        // working folder, that file would not be read and the byte would end up in etc-ports.
        QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
            << "virtual_file = <D>/user-ports\n"
            << etcVirtual << QStringList { "XDG_CONFIG_HOME=config", "HOME=<D>/home" } << "user-ports"
            << QStringList();
        QTest::newRow("a bad line is named and ignored")
            << "backend = virtual\nvirtual_file <D>/user-ports\n"
            << "virtual_file = <D>/etc-ports\n"
            << QStringList() << "etc-ports"
            << QStringList {
                   "<U>:2: expected 'key = value', got 'virtual_file <D>/user-ports'; the line is ignored"
               };
        // No backend is named. A mapping alone selects gpio, so nothing is written although /etc
        // names a virtual port file.
        QTest::newRow("the file selects gpio and its lines")
            << "gpio = cp2112_gpio:!0\n"
            << "virtual_file = <D>/etc-ports\n"
            << QStringList() << "none"
            << QStringList {
                   "gpio = cp2112_gpio:!0 (<U>:1): no GPIO chip labelled 'cp2112_gpio'|; nothing is written"
               };
        // The files are merged key by key: the backend comes from one and the lines from the
        // other, and the message names the file and line of the mapping.
        QTest::newRow("backend = gpio in /etc, lines in the user's file")
            << "gpio = lamp:D0\n"
            << "backend = gpio\n"
            << QStringList() << "none"
            << QStringList { "gpio = lamp:D0 (<U>:1): no GPIO chip labelled 'lamp'" };
        // The empty variable takes the mapping away while virtual_file from the same file still
        // counts, so auto ends at the virtual port user-ports.
        QTest::newRow("an empty variable overrides the file")
            << "gpio = cp2112_gpio:0\nvirtual_file = <D>/user-ports\n"
            << "" << QStringList { "INPOUT32_GPIO=" } << "user-ports"
            << QStringList { "no parallel port at 0x378|using the virtual port <D>/user-ports" };
        QTest::newRow("a bad mapping line falls back to /etc's")
            << "gpio = lamp\n"
            << "gpio = lamp:0\n"
            << QStringList() << "none"
            << QStringList { "<U>:1: gpio mapping 'lamp' does not parse: no ':'|the line is ignored",
                   "gpio = lamp:0 (<E>:1): no GPIO chip labelled 'lamp'" };
    }

    void settingsFiles()
    {
        QFETCH(QString, user);
        QFETCH(QString, etc);
        QFETCH(QStringList, env);
        QFETCH(QString, written);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        // The text is taken by value, so the replacements work on a copy and the row's strings
        // keep their marks.
        const auto fill = [&dir](QString text) {
            return text.replace("<D>", dir.path())
                .replace("<U>", dir.filePath("config/inpout32.conf"))
                .replace("<E>", dir.filePath("root/etc/inpout32.conf"));
        };
        // The rows that set HOME test the path below ~/.config, so the user's file has to be
        // staged there and not in the folder that XDG_CONFIG_HOME would name.
        const bool home = env.contains("HOME=<D>/home");
        if (!user.isEmpty())
            writeFile(dir.filePath(home ? "home/.config/inpout32.conf" : "config/inpout32.conf"),
                fill(user).toUtf8(), 0644);
        if (!etc.isEmpty())
            writeFile(dir.filePath("root/etc/inpout32.conf"), fill(etc).toUtf8(), 0644);
        // An empty dev folder under the test root: the rows with a mapping find no chip, whatever
        // the machine has.
        QVERIFY(QDir().mkpath(dir.filePath("root/dev")));
        // XDG_RUNTIME_DIR points into the temp folder too, so a port file at the default place
        // would appear where the loop below looks for it.
        QMap<QString, QString> vars { { "INPOUT32_TEST_ROOT", dir.filePath("root") },
            { "XDG_CONFIG_HOME", dir.filePath("config") }, { "XDG_RUNTIME_DIR", dir.filePath("run") } };
        for (const QString& e : env)
            vars[e.section('=', 0, 0)] = fill(e.section('=', 1));
        // The last value is 1, so the byte expected below cannot be mistaken for the zero of an
        // untouched file.
        const Run r = call({ "888", "1", "888", "0", "888", "1" }, vars);
        QCOMPARE(r.exitCode, 0);
        const QStringList err = lines(r.err);
        QCOMPARE(err.size(), expected.size());
        for (int i = 0; i < err.size(); ++i)
            for (const QString& part : expected[i].split('|'))
                QVERIFY2(err[i].contains(fill(part)), qPrintable(err[i] + "\n   lacks: " + fill(part)));
        // Each place a port file could have gone to is looked at, and those the row does not name
        // must be missing or empty. With "none" this holds for the whole list.
        for (const QString name : { "etc-ports", "user-ports", "env-ports", "run/inpout32/ports" }) {
            const QByteArray data = readAll(dir.filePath(name));
            if (name == written) {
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
        // A QByteArray and not a QString, because some rows hold bytes that are not valid UTF-8
        // and would not survive the conversion.
        QTest::addColumn<QByteArray>("user"); // <D> is the temp folder
        QTest::addColumn<qint64>(
            "size"); // the file made this long: a comment line, or zeros past 1 MiB; 0: as it is
        QTest::addColumn<QString>("written"); // the file that got the byte, or "none"
        QTest::addColumn<QStringList>("expected");
        // Shared by the rows that only need to show that the file was read: if it was, the byte
        // goes to user-ports, otherwise to the etc-ports of the staged /etc file.
        const QByteArray mine = "virtual_file = <D>/user-ports\n";
        const auto row = [](const char* name, const QByteArray& user, const char* written,
                             const QStringList& expected = {},
                             qint64 size = 0) { QTest::newRow(name) << user << size << written << expected; };
        row("a comment after a value",
            "backend = virtual   # the demo port\nvirtual_file = <D>/user-ports\t# mine\n", "user-ports");
        // backend = auto over /etc's virtual, so that the mapping is used.
        row("a comment after a mapping", "backend = auto\ngpio = cp2112_gpio:!0 # the relay\n", "none",
            { "gpio = cp2112_gpio:!0 (<U>:2): no GPIO chip labelled 'cp2112_gpio' —" });
        // The value comes out empty and replaces the one from /etc, so the port file is made at
        // the default place below XDG_RUNTIME_DIR.
        row("a value that is only a comment is empty", "virtual_file = # later\n", "run/inpout32/ports");
        // Together with the rows before it this pins the rule: '#' starts a comment after a blank
        // or tab, but is part of the value when it follows a letter directly.
        row("'#' without a blank before it is kept", "virtual_file = <D>/user#ports\n", "user#ports");
        row("double quotes", "backend = 'auto'\ngpio = \"cp2112_gpio:!0\"  # the relay\n", "none",
            { "gpio = cp2112_gpio:!0 (<U>:2): no GPIO chip labelled 'cp2112_gpio' —" });
        row("single quotes keep ' #'", "virtual_file = '<D>/user #ports'\n", "user #ports");
        // A line with broken quoting is dropped as a whole, so virtual_file keeps the value from
        // /etc.
        row("a quote not closed", "virtual_file = \"<D>/user-ports\n", "etc-ports",
            { "<U>:1: virtual_file: the quote \" is not closed; the line is ignored" });
        row("text after the quotes", "virtual_file = \"<D>/user-ports\" x\n", "etc-ports",
            { "<U>:1: virtual_file: text after the quoted value: 'x'; the line is ignored" });
        // Without skipping the three bytes of the byte order mark, the first key would be read as
        // an unknown one and the port file would be etc-ports.
        row("a BOM before the first key", "\xef\xbb\xbf" + mine, "user-ports");
        row("a repeated key: named, the last counts", "virtual_file = <D>/first\n" + mine, "user-ports",
            { "<U>:2: virtual_file is set again (also on line 1); the last one counts" });
        row("terminal escapes are escaped", "backend = \x1b[2Jvirtual\x1b]0;owned\x07\n", "etc-ports",
            { "<U>:1: unknown backend '\\x1b[2Jvirtual\\x1b]0;owned\\x07' (use auto" });
        // The bytes c2 9b are the UTF-8 form of the control character U+009B, and ff occurs
        // nowhere in UTF-8. All three must appear as \x escapes in the message.
        row("C1 controls and bytes that are not UTF-8", "port\xc2\x9b\xff = 1\n", "etc-ports",
            { "<U>:1: unknown key 'port\\xc2\\x9b\\xff' (known:" });
        row("UTF-8 text is kept", "backend = лампа\n", "etc-ports",
            { "<U>:1: unknown backend 'лампа' (use" });
        // 60000 characters go in; 80 of them and an ellipsis may come out.
        row("a long value is cut at 80 characters", "backend = " + QByteArray(60000, 'x') + "\n", "etc-ports",
            { "<U>:1: unknown backend '" + QString(80, 'x') + "…' (use auto" });
        row("a long line without '=' is cut", QByteArray(60000, 'y') + "\n", "etc-ports",
            { "<U>:1: expected 'key = value', got '" + QString(80, 'y') + "…'; the line is ignored" });
        // The limit itself is still allowed: with 65536 bytes the file is used, and with 65537 in
        // the next row it is not.
        row("64 KiB is read", mine, "user-ports", {}, 65536);
        row("a byte more is not used", mine, "etc-ports",
            { "the settings file <U> is larger than the 65536 bytes a settings file may hold; it is not used "
              "— shorten it" },
            65537);
        row("100 MB is not used", mine, "etc-ports",
            { "the settings file <U> is larger than the 65536 bytes" }, 100 * 1000 * 1000);
        QByteArray garbage(65536, '\0');
        // The fixed seed keeps the bytes, and with them the number of bad lines, the same from run
        // to run; the expected count depends on it.
        QRandomGenerator random(1); // the same bytes every run
        for (char& c : garbage)
            c = char(random.bounded(256));
        // Ten entries that only have to name the file, followed by the summary: eleven lines in
        // all, however many problems the bytes contain.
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
        // Replaced in the bytes before any padding, because the length of the temp path counts
        // towards the size.
        user.replace("<D>", dir.path().toUtf8());
        // Pads the file with one comment line. For n bytes already there, the '#', size - n - 2
        // letters and the newline add size - n bytes, so the file is exactly size bytes long.
        if (size > 0 && size <= 1024 * 1024)
            user += "#" + QByteArray(size - user.size() - 2, 'c') + "\n";
        writeFile(userFile, user, 0644);
        // Growing a file with truncate leaves a hole that reads as zeros, so 100 MB cost neither
        // memory here nor space on most file systems.
        if (size > 1024 * 1024)
            QCOMPARE(::truncate(qPrintable(userFile), size), 0);
        writeFile(dir.filePath("root/etc/inpout32.conf"),
            fill("backend = virtual\nvirtual_file = <D>/etc-ports\n").toUtf8(), 0644);
        QVERIFY(QDir().mkpath(dir.filePath("run")));
        const Run r = call({ "888", "1" },
            { { "INPOUT32_TEST_ROOT", dir.filePath("root") }, { "XDG_CONFIG_HOME", dir.filePath("config") },
                { "XDG_RUNTIME_DIR", dir.filePath("run") } });
        QCOMPARE(r.exitCode, 0);
        // Checks the raw bytes before any decoding. Newline is the one control byte allowed. Bytes
        // from 0x80 up pass, as the kept UTF-8 text and the ellipsis consist of them; uchar keeps
        // them from comparing as negative.
        for (const char c : r.err)
            QVERIFY2(c == '\n' || (uchar(c) >= 0x20 && uchar(c) != 0x7f), r.err.constData());
        const QStringList err = lines(r.err);
        QVERIFY2(err.size() == expected.size(), r.err.constData());
        for (int i = 0; i < err.size(); ++i) {
            // Bounds the whole line, path included, where the expected texts only show that the
            // quoted value was cut.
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
        // where also serves as the file name below the temp folder for "trace" and "port"; the two
        // settings files have fixed places of their own.
        QTest::addColumn<QString>("where"); // user, etc, trace, port
        QTest::addColumn<QString>("kind"); // fifo, folder
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("written");
        for (const char* kind : { "fifo", "folder" }) {
            const QString what = kind == QLatin1String("fifo") ? "a FIFO" : "a folder";
            const auto row = [&](const char* where, const QString& expected, bool written) {
                QTest::newRow(qPrintable(QString("%1 as the %2").arg(kind, where)))
                    << where << kind << expected << written;
            };
            row("user", "the settings file <P> is " + what + ", not a file of settings; it is not used",
                true);
            row("etc", "the settings file <P> is " + what + ", not a file of settings; it is not used", true);
            row("trace",
                "refusing the trace file <P>: it is " + what
                    + ", not a regular file; it is not used; calls are not traced",
                true);
            // The only row of the four that writes nothing: without the settings file or the trace
            // the call can still be carried out, without the port file it cannot.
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
        // The place under config or root/etc is where the library looks for its settings, given
        // the variables set below.
        const QString path = where == "user" ? dir.filePath("config/inpout32.conf")
            : where == "etc"                 ? dir.filePath("root/etc/inpout32.conf")
                                             : dir.filePath(where);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(qPrintable(path), 0666), 0);
        else
            QVERIFY(QDir().mkdir(path));
        // In the "port" rows the FIFO or folder is itself the virtual port; in the others a normal
        // file shows whether the call went through.
        const QString ports = where == "port" ? path : dir.filePath("ports");
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", ports },
            { "INPOUT32_TEST_ROOT", dir.filePath("root") }, { "XDG_CONFIG_HOME", dir.filePath("config") } };
        if (where == "trace")
            env["INPOUT32_TRACE"] = path;
        // An open that blocks on the FIFO would run into the time limit of call() and show up as
        // exit code -1.
        const Run r = call({ "888", "1", "888", "0" }, env);
        QCOMPARE(r.exitCode, 0);
        // The whole output is compared, not just parts of it, so a second line or any other
        // wording fails.
        QCOMPARE(lines(r.err), QStringList { "inpout32: " + QString(expected).replace("<P>", path) });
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
        // <L> is filled in by the rows, since the link may be the file itself or a folder on the
        // way to it.
        const QString foreignLink
            = "it goes through the symlink <L> of another user (uid 65534), which is not followed";
        // Ends inside the bracket on purpose: rows that know the owner and mode add them, the
        // others stop here.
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
        row("port: another user's link to a folder of root's", "port", "<F>/sub/ports",
            { "folder <D>/mydir 0700", "link <F>/sub <D>/mydir 65534" },
            "refusing the virtual port <F>/sub/ports: " + QString(foreignLink).replace("<L>", "<F>/sub"),
            "<D>/mydir/ports", false, true);
        row("trace: another user's link to where root's file would be", "trace", "<F>/trace",
            { "folder <D>/mydir 0700", "link <F>/trace <D>/mydir/made 65534" },
            "refusing the trace file <F>/trace: " + QString(foreignLink).replace("<L>", "<F>/trace"),
            "<D>/mydir/made", false, true);
        // The mode 755 is what mkdir leaves under a umask of 022. The folder is closed to other
        // users; what counts is that its owner is someone else.
        row("port: not created in another user's folder", "port", "<F>/ports", {},
            "refusing the virtual port <F>/ports: " + QString(sharedFolder).replace("<W>", "<F>")
                + "uid 65534, mode 755)",
            "<F>/ports", false, true);
        row("trace: not created in a folder anyone may write", "trace", "<D>/open/trace",
            { "folder <D>/open 0777" },
            "refusing the trace file <D>/open/trace: " + QString(sharedFolder).replace("<W>", "<D>/open"),
            "<D>/open/trace", false, false);
        // The folder belongs to the caller, and so does the file in it, yet both are refused:
        // without the sticky bit anyone who may write the folder can swap the name.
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
        // target is <D>/mine, the other name of the same file, so a write through open/ports would
        // be seen there.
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
        // Mode 0666 would let the child write, so it is the library's rule and not the file's
        // permissions that the row tests.
        row("port: a third user's file that anyone may write, refused for an ordinary user", "port",
            "<D>/open/ports", { "folder <D>/open 01777", "file <D>/open/ports 1 0666" },
            "refusing the virtual port <D>/open/ports: it belongs to another user (uid 1), and other users "
            "may write into its folder <D>/open (owner uid 0, mode 1777), so it is not used",
            "<D>/open/ports", false, true, true);
        // The counterpart of the row with another user's file: the same owner 65534 is accepted
        // here because the folder is theirs too.
        row("port: the sticky folder owner's file is used", "port", "<D>/open/ports",
            { "folder <D>/open 01777 65534", "file <D>/open/ports 65534" }, "", "<D>/open/ports", true, true);
        row("port: a third user's file in another user's folder is refused", "port", "<F>/ports",
            { "file <F>/ports 1" },
            "refusing the virtual port <F>/ports: it belongs to another user (uid 1), and other users may "
            "write "
            "into its folder <F> (owner uid 65534, mode 755), so it is not used",
            "<F>/ports", false, true);
        row("port: not created in another user's sticky folder, its mode in full", "port", "<F>/sub/ports",
            { "folder <F>/sub 01755 65534" },
            "refusing the virtual port <F>/sub/ports: other users may write into its folder <F>/sub (owner "
            "uid "
            "65534, mode 1755), so it is not created there",
            "<F>/sub/ports", false, true);
        row("port: the file of the folder's owner is used", "port", "<F>/ports", { "file <F>/ports 65534" },
            "", "<F>/ports", true, true);
        // Two links have to be followed: a leads to real, and real/ports leads to ../mine, which
        // is resolved from the folder real and so means <D>/mine.
        row("port: the user's own links are followed", "port", "<D>/a/ports",
            { "folder <D>/real 0700", "link <D>/a real self", "link <D>/real/ports ../mine self",
                "file <D>/mine" },
            "", "<D>/mine", true, false);
        row("trace: the user's own link is followed", "trace", "<D>/trace",
            { "file <D>/t", "link <D>/trace t self" }, "", "<D>/t", true, false);
        row("port: root's link is followed by an ordinary user", "port", "<F>/ports",
            { "file <F>/real 65534", "link <F>/ports <F>/real 0" }, "", "<F>/real", true, true, true);
    }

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
        if (needsRoot && !isRoot())
            QSKIP("needs root: stages files of another user");
        if (asUser && !needUnprivileged())
            QSKIP("needs an ordinary user to run out32_call");
        QTemporaryDir dir;
        const QString foreign = dir.filePath("foreign");
        const auto fill = [&](QString text) {
            // <ME> is the uid of the test process, which made the folders. The rows that run the
            // child as another user name uid 0 outright instead.
            return text.replace("<F>", foreign)
                .replace("<D>", dir.path())
                .replace("<ME>", QString::number(geteuid()));
        };
        if (needsRoot) {
            QVERIFY(QDir().mkdir(foreign));
            QCOMPARE(::chown(qPrintable(foreign), kNobody, kNobody), 0);
        }
        // Opened for entering only. openUp() would give the folder to uid 65534 and so change the
        // owner that these rows are about.
        if (asUser)
            QCOMPARE(::chmod(qPrintable(dir.path()), 0755), 0);
        for (const QString& line : stage) {
            // Fields are separated by single blanks, so neither the names nor the temp folder's
            // path may contain one.
            const QStringList w = line.split(' ');
            const QString name = fill(w[1]);
            if (w[0] == "file") {
                // The optional fields count from the left, so a mode can be given only together
                // with an owner. It is read as octal: "0666" gives rw for everyone.
                writeFile(name, QByteArray(65536, '\0'),
                    w.size() > 3 ? mode_t(w[3].toUInt(nullptr, 8)) : 0644,
                    w.size() > 2 ? uid_t(w[2].toUInt()) : uid_t(-1));
            } else if (w[0] == "folder") {
                QVERIFY(QDir().mkdir(name));
                if (w.size() > 3)
                    QCOMPARE(::chown(qPrintable(name), w[3].toUInt(), w[3].toUInt()), 0);
                // Set after mkdir because the umask would cut the mode, and the sticky bit in
                // 01777 has to be there for the row to mean anything.
                QCOMPARE(::chmod(qPrintable(name), mode_t(w[2].toUInt(nullptr, 8))), 0);
            } else if (w[0] == "hardlink") {
                QCOMPARE(::link(qPrintable(fill(w[2])), qPrintable(name)), 0);
            } else {
                QCOMPARE(::symlink(qPrintable(fill(w[2])), qPrintable(name)), 0);
                // lchown changes the owner of the link itself; chown would follow it and give away
                // the target. "self" leaves the link to the user running the tests.
                if (w[3] != "self")
                    QCOMPARE(::lchown(qPrintable(name), w[3].toUInt(), w[3].toUInt()), 0);
            }
        }
        const QString file = fill(path), goal = fill(target);
        QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" } };
        if (setting == "port") {
            env["INPOUT32_VIRTUAL_FILE"] = file;
        } else {
            // For a trace row the port file is a plain one of the test's own, so that the one line
            // on stderr can only be about the trace.
            env["INPOUT32_VIRTUAL_FILE"] = dir.filePath("ports");
            env["INPOUT32_TRACE"] = file;
        }
        // Taken before the call, as a refused path must stay as it was: a missing target still
        // missing, an existing one with the same bytes.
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
            // Only the end is compared, because the staged target already holds 65536 zero bytes
            // and the new line is appended after them.
            QVERIFY2(after.endsWith(" 888 1\n"), after.constData());
        }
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
        // A trial run on a trivial command. It fails both when strace is not installed and when
        // tracing is not permitted, and the case is then skipped.
        probe.start(QStringLiteral("strace"), { "-f", "-c", "-o", "/dev/null", "true" });
        if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("strace cannot trace here (install strace; ptrace must be allowed)");
        for (const QString& f : folders) {
            const QStringList w = f.split(' ');
            QVERIFY(QDir().mkdir(dir.filePath(w[0])));
            // The umask limits what mkdir sets, so the mode from the row is applied afterwards.
            QCOMPARE(::chmod(qPrintable(dir.filePath(w[0])), mode_t(w[1].toUInt(nullptr, 8))), 0);
        }
        if (!file.isEmpty())
            writeFile(dir.filePath(file.section(' ', 0, 0)), QByteArray(65536, '\0'), 0666,
                uid_t(file.section(' ', 1).toUInt()));
        // The system calls of 1000 calls, from strace -c's total line.
        const auto cost = [&](const QString& ports, QStringList& err) -> long {
            // Both runs are measured the same way, including the start of the process, so the cost
            // of starting up is in both numbers and only the work per call should tell them apart.
            const QString summary = dir.filePath("summary");
            QProcess p;
            p.setProcessEnvironment(testsupport::libraryEnvironment(
                { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", ports } }));
            p.start(QStringLiteral("strace"),
                { "-f", "-c", "-o", summary, QStringLiteral(OUT32_CALL), "--repeat", "1000", "888", "1" });
            if (!p.waitForFinished(60000) || p.exitCode() != 0)
                return -1;
            err = lines(p.readAllStandardError());
            // The last line of the summary reads like "100.00 0.000748 3 2046 18 total"; the
            // fourth field is the number of calls, and the one for errors may be missing. If the
            // line does not have this form, -1 comes back and the check for a positive number
            // fails.
            const QStringList total = lines(readAll(summary)).last().split(' ', Qt::SkipEmptyParts);
            return total.size() > 4 && total.last() == "total" ? total[3].toLong() : -1;
        };
        QStringList err;
        // The reference run writes to a path that is accepted. It must be silent, otherwise it
        // would not be a measure for calls that work.
        const long working = cost(dir.filePath("ports"), err);
        QVERIFY(working > 0);
        QCOMPARE(err, QStringList());
        const long refused = cost(QString(path).replace("<D>", dir.path()), err);
        QVERIFY(refused > 0);
        qInfo("1000 calls: %ld system calls when refused, %ld when written", refused, working);
        QCOMPARE(err.size(), 1);
        // Repeating the walk along the path on each of the 1000 calls would add thousands of
        // system calls and exceed the reference by far.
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
        // Without the sticky bit a folder of this mode is refused, as the rows of userPaths() have
        // it.
        QCOMPARE(::chmod(qPrintable(folder), 0777), 0);
        QProcess p;
        startCall(p, { "--stdin" }, { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_VIRTUAL_FILE", file } },
            false);
        QVERIFY(p.waitForStarted(10000));
        QVERIFY(callOverStdin(p, "888 1"));
        QVERIFY(!QFileInfo::exists(file));
        // Taking the write bits from group and others is what makes the path acceptable; the child
        // is not told.
        QCOMPARE(::chmod(qPrintable(folder), 0700), 0);
        // A little more than the second for which the refusal is remembered; a shorter wait could
        // still meet the old answer.
        QTest::qWait(1100);
        QVERIFY(callOverStdin(p, "888 1"));
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        // One line for two calls: the first was refused with a message, the second worked and said
        // nothing.
        QCOMPARE(lines(p.readAllStandardError()).size(), 1);
        const QByteArray data = readAll(file);
        QCOMPARE(data.size(), 65536);
        QCOMPARE(int(data[888]), 1);
    }

    // Out32 in children forked while four threads of the parent are inside
    // it: each child's call works as in a new process (before, children
    // hung on a lock held at the fork, and ppdev children had no claim worker).
    void forkedChild_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("virtual") << "virtual";
        QTest::newRow("ppdev: the child's claim worker") << "ppdev";
    }

    void forkedChild()
    {
        QFETCH(QString, backend);
#ifdef __SANITIZE_ADDRESS__
        // GCC 12's AddressSanitizer runtime is not fork-safe there: in a child
        // of a process whose threads allocate, a new thread (the child's claim
        // worker) may never start, held by the runtime's own lock.
        if (backend == "ppdev")
            QSKIP("AddressSanitizer: a thread started in a forked child may not run");
#endif
        QTemporaryDir dir;
        const QString ports = dir.filePath("ports"), root = dir.filePath("root");
        // ppdev: a port at 0x378 whose device is a plain file, so that every
        // claim fails at once with ENOTTY, said once by the first call.
        writeFile(root + "/proc/sys/dev/parport/parport0/base-addr", "888\t1912\n", 0644);
        writeFile(root + "/dev/parport0", "", 0666);
        const int children = 20;
        // Passed as --fork 20 888 90. Without a further argument child i writes to port 889 + i,
        // so the children reach ports 889 to 908 and the parent's threads stay on 888.
        QStringList args { "--fork", QString::number(children), "888", "90" };
        // The children use port 888 as well, since it is the staged one; on other ports they would
        // get diagnostics of their own and their output would not be empty.
        if (backend == "ppdev")
            args << "888";
        const Run r = call(args,
            { { "INPOUT32_BACKEND", backend }, { "INPOUT32_VIRTUAL_FILE", ports },
                { "INPOUT32_TEST_ROOT", root }, { "INPOUT32_TRACE", dir.filePath("trace") } });
        // out32_call returns 1 when a fork fails, when a child takes longer than 20 s, or when one
        // ends in any way other than exit code 0, and its stderr says which.
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // The children's stderr, on out32_call's stdout: nothing, as the
        // first call said what there was to say (a child without a claim
        // worker said "held by another program").
        QCOMPARE(r.out, QByteArray());
        const QStringList err = lines(r.err);
        if (backend == "ppdev") {
            // The parent's four threads share one claim worker and may be
            // skipped while it serves the others: only the first line counts.
            QVERIFY(!err.isEmpty());
            QVERIFY2(
                err[0].contains("/dev/parport0: not a parallel port device (ENOTTY)"), qPrintable(err[0]));
        } else {
            QCOMPARE(err, QStringList());
            const QByteArray data = readAll(ports);
            QCOMPARE(data.size(), 65536);
            // 21 bytes, offsets 888 to 908. A child whose write was lost leaves a zero at its own
            // offset, so the failure shows which one.
            for (int i = 0; i <= children; ++i) // the parent's port and each child's
                QCOMPARE(int(data[888 + i]), 90);
        }
        if (backend == "virtual") { // one trace line per child call, none lost
            int childLines = 0;
            // The parent's threads add an unknown number of lines for port 888, so those are
            // passed over. Every other line counts as a child's, which with 20 children gives 20.
            for (const QString& line : lines(readAll(dir.filePath("trace"))))
                childLines += line.endsWith(" 888 90") ? 0 : 1;
            QCOMPARE(childLines, children);
        }
    }

    void exportsOnlyOut32()
    {
        QProcess nm;
        // -D lists the dynamic symbol table, the one programs link against, and --defined-only
        // leaves out what the library itself needs from others.
        nm.start("nm", { "-D", "--defined-only", QStringLiteral(INPOUT32_LIB) });
        QVERIFY(nm.waitForFinished(30000));
        QCOMPARE(nm.exitCode(), 0);
        QStringList names;
        // nm prints address, type and name; the name is the last field.
        for (const QString& line : lines(nm.readAllStandardOutput()))
            names << line.split(' ', Qt::SkipEmptyParts).last();
        // The whole list is compared, so an additional exported symbol fails the case just as a
        // missing Out32 does.
        QCOMPARE(names, QStringList { "Out32" });
    }
};

// Provides main() with a QCoreApplication, which QProcess and qWait() can work with and which
// needs no display.
QTEST_GUILESS_MAIN(TestInpout32)
#include "tst_inpout32.moc"
