// SPDX-License-Identifier: MIT
// Whole-file reads and writes: their error messages, the files they refuse,
// their sharing rules against a second process that holds a lock, and saves
// that never leave a cut file: a full disk, a killed saver, a reader during
// saves, links, modes and owners, other users, a file changed meanwhile,
// also between the steps of one save.
#include "common/state_file.h"
#include "platform/file_save.h"
#include "platform/shared_file.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using platform::FileContent;
using platform::FileError;
using testsupport::LockHolder;
using testsupport::readBytes;
using testsupport::systemText;
using testsupport::writeBytes;

namespace {

// The layer's reads and saves with the state file's bound and texts.
QByteArray readFileShared(const std::string& name, std::chrono::milliseconds lockWait = platform::kLockWait)
{
    return platform::readFileShared(name, lamp::kStateFileRules, lockWait);
}

void writeFileExclusive(
    const std::string& name, const QByteArray& bytes, const FileContent* basedOn = nullptr)
{
    platform::writeFileExclusive(name, bytes, lamp::kStateFileRules, basedOn);
}

QString fullPath()
{
    return QDir::currentPath() + QStringLiteral("/config.lamp");
}

// The message of the FileError that f throws, or "" when it throws none.
template <class F> QString failureOf(F f)
{
    try {
        f();
    } catch (const FileError& e) {
        return QString::fromLocal8Bit(e.what());
    }
    return QString();
}

QString load()
{
    return failureOf([] { readFileShared("config.lamp"); });
}

QString save(const QByteArray& bytes)
{
    return failureOf([&] { writeFileExclusive("config.lamp", bytes); });
}

QString createFailure(const QString& reason)
{
    return QStringLiteral("Cannot create file \"%1\". %2").arg(fullPath(), reason);
}

// Hidden temporary files a save left in the current folder.
QStringList leftovers()
{
    return QDir().entryList({ QStringLiteral(".config.lamp.*") }, QDir::Files | QDir::Hidden | QDir::System);
}

// bytes of count lines "line N" ending in LF, for a file that grows when
// saved with CR LF.
QByteArray lfLines(int count)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += "line " + QByteArray::number(i) + '\n';
    return bytes;
}

// What the symbolic link at path holds; "" when it is none.
QString symlinkText(const char* path)
{
    char text[4096];
    const ssize_t n = ::readlink(path, text, sizeof text);
    return n > 0 ? QString::fromLocal8Bit(text, n) : QString();
}

// Fills the disk with a file of that name, up to its last byte.
void fillDisk(const char* name)
{
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const QByteArray chunk(4096, 'f');
    for (int size = 4096; size > 0; size /= 2)
        while (::write(fd, chunk.constData(), static_cast<size_t>(size)) == size) { }
    ::close(fd);
}

// A small tmpfs mounted on a folder, for a disk that fills up. Only root
// may mount one.
class SmallDisk {
public:
    SmallDisk(const QString& folder, const QString& size)
        : folder_(folder)
    {
        QDir().mkpath(folder);
        mounted_ = ::geteuid() == 0
            && QProcess::execute(QStringLiteral("mount"),
                   { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                       QStringLiteral("size=") + size, QStringLiteral("tmpfs"), folder })
                == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) {
            QDir::setCurrent(QDir::tempPath());
            QProcess::execute(
                QStringLiteral("chattr"), { QStringLiteral("-R"), QStringLiteral("-i"), folder_ });
            QProcess::execute(QStringLiteral("umount"), { folder_ });
        }
    }
    bool mounted() const { return mounted_; }

private:
    QString folder_;
    bool mounted_ = false;
};

// save_file started in the current folder with args; optionally as the
// unprivileged user nobody (needs root).
class Saver {
public:
    explicit Saver(const QStringList& args, bool asNobody = false)
    {
        if (asNobody)
            testsupport::startAsNobody(process_, QStringLiteral(SAVE_FILE), args);
        else
            process_.start(QStringLiteral(SAVE_FILE), args);
        started_ = process_.waitForStarted() && process_.waitForReadyRead(10000);
    }
    ~Saver()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool started() const { return started_; }
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    // True when it exited normally; error gets what it printed on stderr.
    bool finished(QString* error = nullptr)
    {
        process_.waitForFinished(30000);
        if (error)
            *error = QString::fromLocal8Bit(process_.readAllStandardError()).trimmed();
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

private:
    QProcess process_;
    bool started_ = false;
};

// A file's extended attributes, ACLs among them, by name.
using Attributes = QMap<QByteArray, QByteArray>;

Attributes attributesOf(const char* path)
{
    Attributes attributes;
    char names[4096];
    const ssize_t n = ::llistxattr(path, names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = ::lgetxattr(path, names + at, value, sizeof value);
        attributes.insert(names + at, size >= 0 ? QByteArray(value, size) : QByteArray("<unreadable>"));
    }
    return attributes;
}

// The exit code of program run with args, its output left unseen; -1 when
// it cannot be started.
int runQuietly(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

bool setfacl(const QStringList& args)
{
    return runQuietly(QStringLiteral("setfacl"), args) == 0;
}

// A FAT image mounted on a folder through FUSE (fusefat), for a file system
// without modes, owners or hard links; unmounted again on destruction.
class FuseFat {
public:
    FuseFat(const QString& image, const QString& folder)
        : folder_(QFileInfo(folder).absoluteFilePath())
    {
        process_.start(QStringLiteral("fusefat"),
            { QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("rw+"), image, folder_ });
        if (!process_.waitForStarted()) {
            why_ = QStringLiteral("fusefat (package fusefat) is missing");
            return;
        }
        // Mounted once the folder lies on a FUSE file system; a bound for a
        // start, not a measure.
        for (int i = 0; i < 1000; ++i) {
            struct statfs fs { };
            if (::statfs(folder_.toLocal8Bit().constData(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) {
                mounted_ = true;
                return;
            }
            if (process_.waitForFinished(10)) // it could not mount
                break;
        }
        // Its last line says why; those before it describe the image.
        why_ = QString::fromLocal8Bit(process_.readAllStandardError()).trimmed().split('\n').last();
    }
    ~FuseFat()
    {
        QDir::setCurrent(QFileInfo(folder_).absolutePath()); // a folder in use cannot be unmounted
        if (mounted_)
            runQuietly(QStringLiteral("fusermount"), { QStringLiteral("-u"), folder_ });
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
            runQuietly(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), folder_ });
        }
    }
    bool mounted() const { return mounted_; }
    QString why() const { return why_; }

private:
    QString folder_;
    QProcess process_;
    bool mounted_ = false;
    QString why_;
};

// Acts as the user of uid and gid (the effective ids, which the kernel
// checks) while it lives, then as root again; only root may.
class ActingAs {
public:
    ActingAs(uid_t uid, gid_t gid)
        : ok_(::setegid(gid) == 0 && ::seteuid(uid) == 0)
    {
    }
    ~ActingAs()
    {
        if (::seteuid(0) != 0 || ::setegid(0) != 0)
            std::abort(); // the tests that follow would run as someone else
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// A uid that no account has: the owner of what a third user made.
uid_t unusedUid()
{
    uid_t uid = 60000;
    while (::getpwuid(uid))
        ++uid;
    return uid;
}

// A user as a refusal names them: "nobody (uid 65534)", or "uid N" without
// an account.
QString userText(uid_t uid)
{
    const QString id = QStringLiteral("uid %1").arg(uid);
    const passwd* entry = ::getpwuid(uid);
    return entry ? QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(entry->pw_name), id) : id;
}

// Makes a symbolic link at path holding text, owned by owner (root only
// can give it another).
bool makeLink(const QByteArray& text, const char* path, uid_t owner)
{
    return ::symlink(text.constData(), path) == 0 && ::lchown(path, owner, gid_t(-1)) == 0;
}

// Why a read or a save refuses the symbolic link at the full path link.
QString foreignLinkReason(const QString& link, uid_t owner)
{
    return systemText(EACCES)
        + QStringLiteral(
            ": the symbolic link \"%1\" belongs to another user, %2, and lies in a folder others "
            "may write, so it is not followed; work in a folder of your own, or make the link "
            "yourself")
              .arg(link, userText(owner));
}

} // namespace

class SharedFileTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void readsAndWritesExactBytes();
    void missingFileMessage();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();
    void readOnlyFileIsKept();
    void unwritableFolder();
    void reasonIsTheSystemsTextInTheUsersLanguage();
    void lockConflicts_data();
    void lockConflicts();
    void saveReplacesTheFileWhole();
    void symbolicLinkStays_data();
    void symbolicLinkStays();
    void modeAndOwnerStay_data();
    void modeAndOwnerStay();
    void hardLinksStayShared();
    void writableFileInUnwritableFolder();
    void fullDiskLeavesFileWhole_data();
    void fullDiskLeavesFileWhole();
    void killedSaveLeavesOldOrNew_data();
    void killedSaveLeavesOldOrNew();
    void readersSeeOldOrNewWhole();
    void saveBasedOnWhatWasRead_data();
    void saveBasedOnWhatWasRead();
    void anotherUser_data();
    void anotherUser();
    void removedWorkingFolderIsNamed();
    void shortLockWaitFailsSooner();
    void sizeLimit_data();
    void sizeLimit();
    void saveKeepsWhatTheFileCarries_data();
    void saveKeepsWhatTheFileCarries();
    void attributesThisUserCannotSetKeepTheFileInPlace_data();
    void attributesThisUserCannotSetKeepTheFileInPlace();
    void saveNeverWritesWhatLoadsRefuse_data();
    void saveNeverWritesWhatLoadsRefuse();
    void saveRemovesTemporaryFilesOfKilledSaves_data();
    void saveRemovesTemporaryFilesOfKilledSaves();
    void noCleanUpWhereOthersMayWrite_data();
    void noCleanUpWhereOthersMayWrite();
    void linksOfOtherUsers_data();
    void linksOfOtherUsers();
    void concurrentSaversLeaveEachOthersTemporaryFiles();
    void fileChangedBetweenTheStepsOfASave_data();
    void fileChangedBetweenTheStepsOfASave();
    void fileReplacedUnderAnUpdateIsLeftAlone();
    void fileSystemWithoutModes();
    void repeatedReadsFollowTheFile_data();
    void repeatedReadsFollowTheFile();
    void repeatedReadsSeeAPermissionChange();
    void nothingStaysOpenBetweenEvents();
    void updateHoldsReadersOffUntilItsSave();
    void readerWaitingThroughAnUpdateReadsTheNewFile();
    void heldReadKeepsUpdatesOffUntilItEnds();

private:
    // Makes nobody's folder in the test's own, which nobody may reach, with
    // config.lamp holding "0\r\nold" (root's), and works there.
    bool enterNobodysFolder();

    std::unique_ptr<QTemporaryDir> folder_;
};

bool SharedFileTest::enterNobodysFolder()
{
    const QString folder = folder_->path() + QStringLiteral("/nobody");
    if (!QFile::setPermissions(folder_->path(), QFile::Permissions(0x7755)) || !QDir().mkdir(folder)
        || !QDir::setCurrent(folder))
        return false;
    writeBytes("config.lamp", "0\r\nold");
    return ::chown(".", testsupport::kNobodyUid, testsupport::kNogroupGid) == 0;
}

void SharedFileTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
}

void SharedFileTest::readsAndWritesExactBytes()
{
    const QByteArray odd("\xef\xbb\xbf"
                         "1\n\r\x00\xff",
        8);
    writeFileExclusive("config.lamp", odd);
    QCOMPARE(readBytes("config.lamp"), odd);
    QCOMPARE(readFileShared("config.lamp"), odd);
    writeFileExclusive("config.lamp", "0"); // a shorter write leaves no tail
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
    writeFileExclusive("config.lamp", QByteArray());
    QCOMPARE(QFileInfo("config.lamp").size(), 0);
}

void SharedFileTest::missingFileMessage()
{
    QCOMPARE(load(), QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), systemText(ENOENT)));
    QVERIFY(!QFile::exists("config.lamp"));
}

void SharedFileTest::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("loadReason");
    QTest::addColumn<QString>("saveReason");
    QTest::newRow("FIFO") << "fifo"
                          << "Not a regular file" << systemText(ENXIO);
    QTest::newRow("folder") << "folder" << systemText(EISDIR) << systemText(EISDIR);
}

void SharedFileTest::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, loadReason);
    QFETCH(QString, saveReason);
    if (kind == "fifo")
        QCOMPARE(::mkfifo("config.lamp", 0600), 0);
    else
        QVERIFY(QDir().mkdir("config.lamp"));
    // A FIFO without a writer would block a plain read forever.
    QCOMPARE(load(), QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), loadReason));
    QCOMPARE(save("1"), QStringLiteral("Cannot create file \"%1\". %2").arg(fullPath(), saveReason));
}

void SharedFileTest::readOnlyFileIsKept()
{
    writeBytes("config.lamp", "0\r\nkept");
    testsupport::Unwritable readOnly("config.lamp");
    if (!readOnly.ok())
        QSKIP("cannot make a file read-only here");
    QCOMPARE(save("1"),
        QStringLiteral("Cannot create file \"%1\". %2")
            .arg(fullPath(), testsupport::Unwritable::refusalText()));
    QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nkept"));
    QCOMPARE(load(), QString());
}

void SharedFileTest::unwritableFolder()
{
    testsupport::Unwritable folder(QDir::currentPath());
    if (!folder.ok())
        QSKIP("cannot make a folder unwritable here");
    QCOMPARE(save("1"),
        QStringLiteral("Cannot create file \"%1\". %2")
            .arg(fullPath(), testsupport::Unwritable::refusalText()));
    QVERIFY(!QFile::exists("config.lamp"));
}

void SharedFileTest::reasonIsTheSystemsTextInTheUsersLanguage()
{
    // The cutting rule itself is tested on a table in tst_texts.
    QCOMPARE(QString::fromLocal8Bit(platform::systemErrorText(ENOENT)), systemText(ENOENT));
}

void SharedFileTest::lockConflicts_data()
{
    QTest::addColumn<bool>("holderExclusive");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("saving");
    QTest::addColumn<QString>("failure"); // empty: the operation succeeds
    const QString busy = systemText(EWOULDBLOCK);
    QTest::newRow("readers share") << false << 3000 << false << QString();
    QTest::newRow("short read lock, save waits") << false << 20 << true << QString();
    QTest::newRow("long read lock, save fails")
        << false << 3000 << true << QStringLiteral("Cannot create file \"%1\". ") + busy;
    QTest::newRow("short write lock, load waits") << true << 20 << false << QString();
    QTest::newRow("long write lock, load fails")
        << true << 3000 << false << QStringLiteral("Cannot open file \"%1\". ") + busy;
    QTest::newRow("long write lock, save fails")
        << true << 3000 << true << QStringLiteral("Cannot create file \"%1\". ") + busy;
}

void SharedFileTest::lockConflicts()
{
    QFETCH(bool, holderExclusive);
    QFETCH(int, holdMs);
    QFETCH(bool, saving);
    QFETCH(QString, failure);
    writeBytes("config.lamp", "0\r\nbefore");
    LockHolder holder("config.lamp", holderExclusive, holdMs);
    QVERIFY(holder.held());

    QElapsedTimer timer;
    timer.start();
    const QString message = saving ? save("1") : load();
    const qint64 waited = timer.elapsed();

    if (failure.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(readBytes("config.lamp"), saving ? QByteArray("1") : QByteArray("0\r\nbefore"));
    } else {
        QCOMPARE(message, failure.arg(fullPath()));
        // It waited its bounded time, not for the holder to let go.
        QVERIFY2(waited >= 100 && waited < 2500, QByteArray::number(waited));
        QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nbefore"));
    }
}

void SharedFileTest::saveReplacesTheFileWhole()
{
    writeBytes("config.lamp", "0\r\nold");
    struct stat before { };
    QCOMPARE(::stat("config.lamp", &before), 0);
    writeFileExclusive("config.lamp", "1\r\nnew");
    struct stat after { };
    QCOMPARE(::stat("config.lamp", &after), 0);
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnew"));
    // A new file took the old one's place; nothing else is left behind.
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList { "config.lamp" });
}

void SharedFileTest::symbolicLinkStays_data()
{
    QTest::addColumn<QString>("linkText"); // what config.lamp points to
    QTest::addColumn<QString>("target"); // the file that gets the bytes
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("relative, into a folder") << "state/lamp.txt"
                                             << "state/lamp.txt" << true;
    QTest::newRow("absolute") << "ABS/state/lamp.txt"
                              << "state/lamp.txt" << true;
    QTest::newRow("chain of two links") << "state/link"
                                        << "state/lamp.txt" << true;
    QTest::newRow("dangling: the target is created") << "state/lamp.txt"
                                                     << "state/lamp.txt" << false;
}

void SharedFileTest::symbolicLinkStays()
{
    QFETCH(QString, linkText);
    QFETCH(QString, target);
    QFETCH(bool, targetExists);
    linkText.replace("ABS", QDir::currentPath());
    QVERIFY(QDir().mkdir("state"));
    if (targetExists)
        writeBytes(target, "0\r\nold");
    QCOMPARE(::symlink("lamp.txt", "state/link"), 0);
    QCOMPARE(::symlink(linkText.toLocal8Bit().constData(), "config.lamp"), 0);

    QCOMPARE(save("1\r\nnew"), QString());
    // Both links still hold what they held.
    QCOMPARE(symlinkText("config.lamp"), linkText);
    QCOMPARE(symlinkText("state/link"), QStringLiteral("lamp.txt"));
    QCOMPARE(readBytes(target), QByteArray("1\r\nnew"));
    QCOMPARE(QDir("state").entryList(QDir::Files | QDir::Hidden | QDir::System),
        (QStringList { "lamp.txt", "link" }));
}

void SharedFileTest::modeAndOwnerStay_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner"); // owned by nobody:nogroup, root only
    QTest::newRow("private 0600") << 0600 << false;
    QTest::newRow("group reads 0640") << 0640 << false;
    QTest::newRow("shared 0666") << 0666 << false;
    QTest::newRow("setgid kept 02664") << 02664 << false;
    QTest::newRow("another user's 0644") << 0644 << true;
}

void SharedFileTest::modeAndOwnerStay()
{
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("only root can give a file another owner");
    writeBytes("config.lamp", "0");
    QCOMPARE(::chmod("config.lamp", static_cast<mode_t>(mode)), 0);
    if (otherOwner)
        QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    struct stat before { };
    QCOMPARE(::stat("config.lamp", &before), 0);

    QCOMPARE(save("1\r\nnew"), QString());
    struct stat after { };
    QCOMPARE(::stat("config.lamp", &after), 0);
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnew"));
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
}

void SharedFileTest::hardLinksStayShared()
{
    writeBytes("config.lamp", "0\r\nold");
    QCOMPARE(::link("config.lamp", "second name"), 0);
    QCOMPARE(save("1\r\nnew"), QString());
    QCOMPARE(readBytes("second name"), QByteArray("1\r\nnew"));
    struct stat first {
    }, second {};
    QCOMPARE(::stat("config.lamp", &first), 0);
    QCOMPARE(::stat("second name", &second), 0);
    QCOMPARE(first.st_ino, second.st_ino);
}

void SharedFileTest::writableFileInUnwritableFolder()
{
    writeBytes("config.lamp", "0\r\nshort");
    testsupport::Unwritable folder(QDir::currentPath());
    if (!folder.ok())
        QSKIP("cannot make a folder unwritable here");
    const QByteArray longer = "1\r\n" + QByteArray(100000, 'x');
    QCOMPARE(save(longer), QString());
    QCOMPARE(readBytes("config.lamp"), longer);
    QCOMPARE(save("0"), QString()); // and shorter again: no tail is left
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
}

void SharedFileTest::fullDiskLeavesFileWhole_data()
{
    QTest::addColumn<bool>("folderWritable");
    QTest::newRow("writable folder: temporary file") << true;
    QTest::newRow("unwritable folder: in place") << false;
}

void SharedFileTest::fullDiskLeavesFileWhole()
{
    QFETCH(bool, folderWritable);
    SmallDisk disk(folder_->path() + QStringLiteral("/disk"), QStringLiteral("64k"));
    if (!disk.mounted())
        QSKIP("a full disk needs a small tmpfs, and mounting one needs root: not tested here");
    QVERIFY(QDir::setCurrent(folder_->path() + QStringLiteral("/disk")));
    // About 40 KiB of LF lines on a disk that is otherwise full: the same
    // lines with CR LF fit neither beside them nor in their place.
    const QByteArray old = "0\n" + lfLines(4000);
    writeBytes("config.lamp", old);
    QCOMPARE(readBytes("config.lamp"), old);
    fillDisk("filler");
    std::unique_ptr<testsupport::Unwritable> folder;
    if (!folderWritable) {
        folder = std::make_unique<testsupport::Unwritable>(QDir::currentPath());
        QVERIFY(folder->ok());
    }

    const QByteArray saved = "1\r\n" + lfLines(4000).replace("\n", "\r\n");
    QCOMPARE(save(saved), createFailure(systemText(ENOSPC)));
    QCOMPARE(readBytes("config.lamp"), old);
    QCOMPARE(leftovers(), QStringList());
    // Once there is room, a save works.
    folder.reset();
    QVERIFY(QFile::remove("filler"));
    QCOMPARE(save("1\r\nshort"), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nshort"));
}

void SharedFileTest::killedSaveLeavesOldOrNew_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP (a logout)") << int(SIGHUP);
}

void SharedFileTest::killedSaveLeavesOldOrNew()
{
    QFETCH(int, signalNumber);
    // Saves round and round, of sizes up to the load bound, so that every
    // signal comes during one.
    const QByteArray old(512 << 10, 'o');
    const QByteArray first(lamp::kMaxStateFileSize, 'n');
    const QByteArray second(900 << 10, 'm');
    int abandoned = 0;
    for (int delayMs : { 0, 0, 1, 2, 3, 5, 8, 12, 20, 40 }) {
        writeBytes("config.lamp", old);
        Saver saver({ QStringLiteral("--forever"), QStringLiteral("config.lamp"),
            QStringLiteral("%1:n").arg(first.size()), QStringLiteral("%1:m").arg(second.size()) });
        QVERIFY(saver.started());
        QThread::msleep(static_cast<unsigned long>(delayMs));
        saver.signal(signalNumber);
        saver.finished();
        const QByteArray now = readBytes("config.lamp");
        QVERIFY2(now == old || now == first || now == second,
            qPrintable(QStringLiteral("killed after %1 ms: %2 bytes, neither old nor new")
                           .arg(delayMs)
                           .arg(now.size())));
        // A killed saver cannot clean up; the next save does.
        if (!leftovers().isEmpty()) {
            ++abandoned;
            QCOMPARE(save("1"), QString());
            QCOMPARE(leftovers(), QStringList());
        }
    }
    // At least one signal came before a rename, or this tested nothing.
    QVERIFY(abandoned > 0);
}

void SharedFileTest::readersSeeOldOrNewWhole()
{
    const QByteArray small(1000, 'a');
    const QByteArray large(lamp::kMaxStateFileSize, 'b');
    writeBytes("config.lamp", small);
    Saver saver({ QStringLiteral("--forever"), QStringLiteral("config.lamp"), QStringLiteral("1000:a"),
        QStringLiteral("%1:b").arg(large.size()) });
    QVERIFY(saver.started());
    int smallSeen = 0;
    int largeSeen = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000) {
        // Readers that lock as the clock does, and plain ones such as an editor.
        QList<QByteArray> seen { readBytes("config.lamp") };
        try {
            seen.append(readFileShared("config.lamp"));
        } catch (const FileError&) {
            // a lock held a little long is reported, never a cut file
        }
        for (const QByteArray& bytes : seen) {
            QVERIFY2(bytes == small || bytes == large,
                qPrintable(QStringLiteral("read %1 bytes").arg(bytes.size())));
            smallSeen += bytes == small;
            largeSeen += bytes == large;
        }
        // Readers that follow each other without a pause would keep a shared
        // lock nearly all the time, and the saver's bounded wait would run out.
        QThread::usleep(500);
    }
    QVERIFY2(smallSeen > 0 && largeSeen > 0,
        qPrintable(QStringLiteral("small %1, large %2").arg(smallSeen).arg(largeSeen)));
}

void SharedFileTest::saveBasedOnWhatWasRead_data()
{
    QTest::addColumn<bool>("readExists");
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<bool>("nowExists");
    QTest::addColumn<QByteArray>("now");
    QTest::addColumn<bool>("saved");
    QTest::newRow("unchanged since read")
        << true << QByteArray("0\r\nnote") << true << QByteArray("0\r\nnote") << true;
    QTest::newRow("lines edited since read")
        << true << QByteArray("0\r\nnote") << true << QByteArray("0\r\nnote 2") << false;
    QTest::newRow("same text, other line breaks")
        << true << QByteArray("0\r\nnote") << true << QByteArray("0\nnote") << false;
    QTest::newRow("still missing: created") << false << QByteArray() << false << QByteArray() << true;
    QTest::newRow("created since read as missing")
        << false << QByteArray() << true << QByteArray("x") << false;
    QTest::newRow("removed since read") << true << QByteArray("0") << false << QByteArray() << false;
}

void SharedFileTest::saveBasedOnWhatWasRead()
{
    QFETCH(bool, readExists);
    QFETCH(QByteArray, read);
    QFETCH(bool, nowExists);
    QFETCH(QByteArray, now);
    QFETCH(bool, saved);
    if (nowExists)
        writeBytes("config.lamp", now);
    const FileContent basedOn { readExists, read };
    const QString message = failureOf([&] { writeFileExclusive("config.lamp", "1\r\nnote", &basedOn); });
    if (saved) {
        QCOMPARE(message, QString());
        QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnote"));
    } else {
        QCOMPARE(message,
            createFailure(QStringLiteral(
                "It was changed by another program since it was read, and was left as it is; try again")));
        QCOMPARE(QFile::exists("config.lamp"), nowExists);
        QCOMPARE(readBytes("config.lamp"), now);
    }
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::anotherUser_data()
{
    // As nobody, in a folder and on a file with these modes; the file is
    // nobody's own unless otherOwner.
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<int>("refusal"); // 0: saved
    QTest::newRow("read-only file, writable folder: refused") << 0755 << 0444 << false << EACCES;
    QTest::newRow("writable file, unwritable folder: in place") << 0555 << 0644 << false << 0;
    QTest::newRow("root's file that nobody may write: owner kept") << 0755 << 0666 << true << 0;
    QTest::newRow("root's read-only file: refused") << 0777 << 0644 << true << EACCES;
}

void SharedFileTest::anotherUser()
{
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    QFETCH(bool, otherOwner);
    QFETCH(int, refusal);
    if (::geteuid() != 0)
        QSKIP("running as another user needs root");
    // nobody must reach the folder through the test's own.
    QVERIFY(enterNobodysFolder());
    if (!otherOwner)
        QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    QCOMPARE(::chmod("config.lamp", static_cast<mode_t>(fileMode)), 0);
    QCOMPARE(::chmod(".", static_cast<mode_t>(folderMode)), 0);
    struct stat before { };
    QCOMPARE(::stat("config.lamp", &before), 0);

    Saver saver({ QStringLiteral("config.lamp"), QStringLiteral("5:n") }, true);
    QVERIFY(saver.started());
    QString error;
    QCOMPARE(saver.finished(&error), refusal == 0);
    struct stat after { };
    QCOMPARE(::stat("config.lamp", &after), 0);
    if (refusal) {
        QCOMPARE(error, createFailure(systemText(refusal)));
        QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nold"));
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(readBytes("config.lamp"), QByteArray("nnnnn"));
    }
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::removedWorkingFolderIsNamed()
{
    const QString gone = folder_->path() + QStringLiteral("/gone");
    QVERIFY(QDir().mkdir(gone));
    QVERIFY(QDir::setCurrent(gone));
    QVERIFY(QDir().rmdir(gone));
    const QString note = QStringLiteral(
        ". The working folder \"%1\" has been removed; start the program in an existing folder")
                             .arg(gone);
    QCOMPARE(load(),
        QStringLiteral("Cannot open file \"%1/config.lamp\". %2").arg(gone, systemText(ENOENT)) + note);
    QCOMPARE(save("1"),
        QStringLiteral("Cannot create file \"%1/config.lamp\". %2").arg(gone, systemText(ENOENT)) + note);
}

void SharedFileTest::shortLockWaitFailsSooner()
{
    writeBytes("config.lamp", "0");
    LockHolder holder("config.lamp", true, 5000);
    QVERIFY(holder.held());
    const QString busy = QStringLiteral("Cannot open file \"%1\". %2")
                             .arg(fullPath(), QString::fromLocal8Bit(std::strerror(EWOULDBLOCK)));
    // The fastest of a few tries, so that a busy machine does not decide it.
    qint64 fastest = std::numeric_limits<qint64>::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(failureOf([] { readFileShared("config.lamp", std::chrono::milliseconds(10)); }), busy);
        fastest = std::min(fastest, timer.elapsed());
    }
    // It waited for the lock as long as it was told, not the default 100 ms.
    QVERIFY2(fastest >= 10 && fastest < 100, QByteArray::number(fastest));
}

void SharedFileTest::sizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("refused");
    const qint64 limit = lamp::kMaxStateFileSize;
    QTest::newRow("one byte under the limit") << limit - 1 << false;
    QTest::newRow("at the limit") << limit << false;
    QTest::newRow("one byte over the limit") << limit + 1 << true;
    QTest::newRow("a gigabyte") << (qint64(1) << 30) << true;
}

void SharedFileTest::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, refused);
    QFile file("config.lamp");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("1\r\n") == 3);
    QVERIFY(file.resize(size)); // sparse: the rest reads as NUL bytes
    file.close();

    QByteArray bytes;
    const QString message = failureOf([&] { bytes = readFileShared("config.lamp"); });
    if (refused) {
        QCOMPARE(message,
            QStringLiteral("Cannot open file \"%1\". %2: %3 bytes, more than the %4 bytes a state file may "
                           "hold; shorten the file")
                .arg(fullPath(), QString::fromLocal8Bit(std::strerror(EFBIG)))
                .arg(size)
                .arg(lamp::kMaxStateFileSize));
    } else {
        QCOMPARE(message, QString());
        QCOMPARE(bytes.size(), size);
        QVERIFY(bytes.startsWith("1\r\n\0"));
        QCOMPARE(bytes, readBytes("config.lamp"));
    }
}

void SharedFileTest::repeatedReadsFollowTheFile_data()
{
    // What happens to the file between two reads, as between two ticks of
    // the clock, and what the second read gives: the bytes, or the failure's reason.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("rewritten in place, longer")
        << "longer" << QByteArray("1\r\nsecond, and longer") << QString();
    QTest::newRow("rewritten in place, shorter") << "shorter" << QByteArray("1") << QString();
    QTest::newRow("replaced by a save") << "saved" << QByteArray("1\r\nsaved") << QString();
    QTest::newRow("link turned to another file") << "relinked" << QByteArray("1\r\nother") << QString();
    QTest::newRow("removed") << "removed" << QByteArray() << systemText(ENOENT);
    QTest::newRow("replaced by a folder") << "folder" << QByteArray() << systemText(EISDIR);
    QTest::newRow("grown past the limit") << "grown" << QByteArray()
                                          << systemText(EFBIG)
            + QStringLiteral(": %1 bytes, more than the %2 bytes a state file may hold; shorten the file")
                  .arg(lamp::kMaxStateFileSize + 1)
                  .arg(lamp::kMaxStateFileSize);
    QTest::newRow("locked by a writer") << "locked" << QByteArray() << systemText(EWOULDBLOCK);
}

void SharedFileTest::repeatedReadsFollowTheFile()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    writeBytes("first", "0\r\nfirst");
    writeBytes("other", "1\r\nother");
    QCOMPARE(::symlink("first", "config.lamp"), 0);
    QCOMPARE(readFileShared("config.lamp"), QByteArray("0\r\nfirst"));

    std::unique_ptr<LockHolder> holder;
    if (change == "longer" || change == "shorter") {
        writeBytes("config.lamp", bytes);
    } else if (change == "saved") {
        writeFileExclusive("config.lamp", bytes);
    } else if (change == "relinked") {
        QCOMPARE(::unlink("config.lamp"), 0);
        QCOMPARE(::symlink("other", "config.lamp"), 0);
    } else if (change == "removed") {
        QCOMPARE(::unlink("first"), 0);
    } else if (change == "folder") {
        QCOMPARE(::unlink("config.lamp"), 0);
        QVERIFY(QDir().mkdir("config.lamp"));
    } else if (change == "grown") {
        QVERIFY(QFile::resize("config.lamp", lamp::kMaxStateFileSize + 1));
    } else if (change == "locked") {
        holder = std::make_unique<LockHolder>("config.lamp", true, 600);
        QVERIFY(holder->held());
    }

    const QString message = failureOf([&] { QCOMPARE(readFileShared("config.lamp"), bytes); });
    QCOMPARE(message,
        reason.isEmpty() ? QString() : QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), reason));
    if (reason.isEmpty())
        return;

    // Once the file is readable again, the next read reads it.
    if (holder)
        QVERIFY(holder->waitUntilReleased());
    if (change == "folder")
        QVERIFY(QDir().rmdir("config.lamp"));
    if (change != "locked") {
        QFile::remove("config.lamp");
        writeBytes("config.lamp", "1\r\nagain");
    }
    const QByteArray again = change == "locked" ? QByteArray("0\r\nfirst") : QByteArray("1\r\nagain");
    QCOMPARE(readFileShared("config.lamp"), again);
}

void SharedFileTest::repeatedReadsSeeAPermissionChange()
{
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    QVERIFY(QFile::setPermissions(folder_->path(), QFile::Permissions(0x7755)));
    writeBytes("config.lamp", "1");
    QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    // As nobody, as a user whose chmod takes the read right away would.
    QCOMPARE(::setegid(testsupport::kNogroupGid), 0);
    QCOMPARE(::seteuid(testsupport::kNobodyUid), 0);
    const QString first = failureOf([&] { QCOMPARE(readFileShared("config.lamp"), QByteArray("1")); });
    QCOMPARE(::chmod("config.lamp", 0200), 0);
    const QString second = failureOf([&] { readFileShared("config.lamp"); });
    QCOMPARE(::seteuid(0), 0);
    QCOMPARE(::setegid(0), 0);
    QCOMPARE(first, QString());
    QCOMPARE(second, QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), systemText(EACCES)));
}

// How many of this process's descriptors are open on a file by the name
// path, the file that is there now or one removed or replaced since.
static int descriptorsOf(const QString& path)
{
    const QString target = QFileInfo(path).absoluteFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        const QString link = QFile::symLinkTarget(fds.filePath(fd));
        if (link == target || link == target + QStringLiteral(" (deleted)"))
            ++count;
    }
    return count;
}

void SharedFileTest::nothingStaysOpenBetweenEvents()
{
    // A file kept open keeps its disk from being unmounted, and a replaced
    // one is freed by the keeper's own close.
    writeBytes("config.lamp", "0\r\nnote");
    QCOMPARE(readFileShared("config.lamp"), QByteArray("0\r\nnote"));
    QCOMPARE(descriptorsOf("config.lamp"), 0);
    {
        platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
        QCOMPARE(update.read().bytes, QByteArray("0\r\nnote"));
        QCOMPARE(descriptorsOf("config.lamp"), 1);
        update.write("1\r\nnote");
    }
    QCOMPARE(descriptorsOf("config.lamp"), 0);
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnote"));
}

void SharedFileTest::updateHoldsReadersOffUntilItsSave()
{
    writeBytes("config.lamp", "0");
    std::optional<platform::FileUpdate> update(std::in_place, "config.lamp", lamp::kStateFileRules);
    // Between the update's start and its save a reader gets no bytes at
    // all, old or new, and is told the file is busy.
    bool busy = false;
    try {
        readFileShared("config.lamp", std::chrono::milliseconds(10));
    } catch (const platform::FileBusy& e) {
        busy = true;
        QCOMPARE(QString::fromLocal8Bit(e.what()),
            QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), systemText(EWOULDBLOCK)));
    }
    QVERIFY(busy);
    QCOMPARE(update->read().bytes, QByteArray("0"));
    QVERIFY_THROWS_EXCEPTION(platform::FileBusy, readFileShared("config.lamp", std::chrono::milliseconds(0)));
    update->write("1");
    update.reset();
    QCOMPARE(readFileShared("config.lamp", std::chrono::milliseconds(0)), QByteArray("1"));

    // An update that cannot have the lock says so at its read, as busy.
    LockHolder holder("config.lamp", false, 600);
    QVERIFY(holder.held());
    platform::FileUpdate blocked("config.lamp", lamp::kStateFileRules);
    QVERIFY_THROWS_EXCEPTION(platform::FileBusy, blocked.read());
}

void SharedFileTest::readerWaitingThroughAnUpdateReadsTheNewFile()
{
    // A reader that opened the file just before an update renamed a new one
    // over it gets the lock on the file put aside: it must read the new one,
    // or the clock would put the old state back on the port.
    writeBytes("config.lamp", "0\r\nold");
    std::optional<platform::FileUpdate> update(std::in_place, "config.lamp", lamp::kStateFileRules);
    QByteArray readerGot;
    QString readerFailed;
    std::thread reader([&] {
        readerFailed
            = failureOf([&] { readerGot = readFileShared("config.lamp", std::chrono::seconds(10)); });
    });
    // The reader's descriptor of the old file, beside the update's.
    QVERIFY(QTest::qWaitFor([] { return descriptorsOf("config.lamp") == 2; }, 5000));
    QCOMPARE(update->read().bytes, QByteArray("0\r\nold"));
    update->write("1\r\nnew");
    update.reset();
    reader.join();
    QCOMPARE(readerFailed, QString());
    QCOMPARE(readerGot, QByteArray("1\r\nnew"));
}
void SharedFileTest::saveKeepsWhatTheFileCarries_data()
{
    // A file (0644) with these, in a folder with that default ACL; each can
    // be given to the temporary file, which then replaces the file.
    QTest::addColumn<QString>("fileAcl"); // setfacl -m, or none
    QTest::addColumn<QString>("folderDefault"); // setfacl -d -m on the folder, or none
    QTest::addColumn<QByteArray>("userNote"); // user.note, or none
    QTest::addColumn<bool>("trustedNote"); // trusted.note, which only root sees and sets
    QTest::newRow("ACL naming a user") << "u:nobody:rw"
                                       << "" << QByteArray() << false;
    QTest::newRow("user attribute") << ""
                                    << "" << QByteArray("a note") << false;
    QTest::newRow("ACL and user attribute") << "u:nobody:rw,g:daemon:r"
                                            << "" << QByteArray("a note") << false;
    QTest::newRow("folder's default ACL, file without ACL") << ""
                                                            << "u:nobody:rwx" << QByteArray() << false;
    QTest::newRow("folder's default ACL, file with its own") << "u:daemon:r"
                                                             << "u:nobody:rwx" << QByteArray() << false;
    QTest::newRow("trusted attribute, saved by root") << ""
                                                      << "" << QByteArray() << true;
}

void SharedFileTest::saveKeepsWhatTheFileCarries()
{
    QFETCH(QString, fileAcl);
    QFETCH(QString, folderDefault);
    QFETCH(QByteArray, userNote);
    QFETCH(bool, trustedNote);
    if (trustedNote && ::geteuid() != 0)
        QSKIP("only root may set a trusted attribute");
    writeBytes("config.lamp", "0\r\nold");
    QCOMPARE(::chmod("config.lamp", 0644), 0);
    if (!fileAcl.isEmpty() && !setfacl({ QStringLiteral("-m"), fileAcl, QStringLiteral("config.lamp") }))
        QSKIP("setfacl (package acl) missing, or no ACLs on this file system");
    if (!folderDefault.isEmpty()
        && !setfacl({ QStringLiteral("-d"), QStringLiteral("-m"), folderDefault, "." }))
        QSKIP("setfacl (package acl) missing, or no ACLs on this file system");
    if (!userNote.isEmpty()
        && ::setxattr("config.lamp", "user.note", userNote.constData(), userNote.size(), 0) != 0)
        QSKIP(
            qPrintable(QStringLiteral("no user attributes on this file system: %1").arg(systemText(errno))));
    if (trustedNote)
        QCOMPARE(::setxattr("config.lamp", "trusted.note", "t", 1, 0), 0);
    const Attributes carried = attributesOf("config.lamp");
    QCOMPARE(carried.contains("system.posix_acl_access"), !fileAcl.isEmpty());
    struct stat before { };
    QCOMPARE(::stat("config.lamp", &before), 0);

    QCOMPARE(save("1\r\nnew"), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnew"));
    struct stat after { };
    QCOMPARE(::stat("config.lamp", &after), 0);
    QCOMPARE(attributesOf("config.lamp"), carried);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    // Kept by the temporary file, which took the old one's place.
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::attributesThisUserCannotSetKeepTheFileInPlace_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("saved by its owner, who may not set it: in place") << true << true;
    QTest::newRow("saved by root, who may: replaced") << false << false;
}

void SharedFileTest::attributesThisUserCannotSetKeepTheFileInPlace()
{
    QFETCH(bool, asNobody);
    QFETCH(bool, inPlace);
    if (::geteuid() != 0)
        QSKIP("a security attribute is set by root, and run as another user by root only");
    // nobody's own file in nobody's own folder, carrying a security
    // attribute that only a privileged process may set.
    QVERIFY(enterNobodysFolder());
    QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    if (::setxattr("config.lamp", "security.lamp_note", "s", 1, 0) != 0)
        QSKIP(qPrintable(
            QStringLiteral("no security attributes on this file system: %1").arg(systemText(errno))));
    QCOMPARE(::setxattr("config.lamp", "user.note", "u", 1, 0), 0);
    const Attributes carried = attributesOf("config.lamp");
    struct stat before { };
    QCOMPARE(::stat("config.lamp", &before), 0);

    Saver saver({ QStringLiteral("config.lamp"), QStringLiteral("5:n") }, asNobody);
    QVERIFY(saver.started());
    QString error;
    QVERIFY2(saver.finished(&error), qPrintable(error));
    QCOMPARE(readBytes("config.lamp"), QByteArray("nnnnn"));
    struct stat after { };
    QCOMPARE(::stat("config.lamp", &after), 0);
    QCOMPARE(attributesOf("config.lamp"), carried);
    QCOMPARE(after.st_ino == before.st_ino, inPlace);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::saveNeverWritesWhatLoadsRefuse_data()
{
    QTest::addColumn<QByteArray>("old"); // what the file holds; empty: it is missing
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<bool>("refused");
    const qsizetype limit = lamp::kMaxStateFileSize;
    // 920,002 bytes of LF lines, which CR LF line breaks make 1,380,003.
    const QByteArray lines = "1\n" + QByteArray("x\n").repeated(460000);
    QByteArray crlf = lines;
    crlf.replace("\n", "\r\n");
    QTest::newRow("at the limit") << QByteArray("0") << QByteArray(limit, 'x') << false;
    QTest::newRow("one byte over the limit") << QByteArray("0") << QByteArray(limit + 1, 'x') << true;
    QTest::newRow("LF lines grown past it by CR LF") << lines << crlf << true;
    QTest::newRow("a missing file, over the limit") << QByteArray() << QByteArray(limit + 1, 'x') << true;
}

void SharedFileTest::saveNeverWritesWhatLoadsRefuse()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, saved);
    QFETCH(bool, refused);
    if (!old.isEmpty())
        writeBytes("config.lamp", old);
    const FileContent basedOn { !old.isEmpty(), old };
    const QString message = failureOf([&] { writeFileExclusive("config.lamp", saved, &basedOn); });
    if (!refused) {
        QCOMPARE(message, QString());
        QCOMPARE(readFileShared("config.lamp"), saved);
        return;
    }
    // The load's own reason, for the size the file would have had.
    QCOMPARE(message,
        createFailure(
            QStringLiteral("%1: %2 bytes, more than the %3 bytes a state file may hold; shorten the file")
                .arg(systemText(EFBIG))
                .arg(saved.size())
                .arg(lamp::kMaxStateFileSize)));
    QCOMPARE(QFile::exists("config.lamp"), !old.isEmpty());
    QCOMPARE(readBytes("config.lamp"), old);
    if (!old.isEmpty())
        QCOMPARE(load(), QString());
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::saveRemovesTemporaryFilesOfKilledSaves_data()
{
    // What lies next to config.lamp before a save, and whether the save
    // removes it: only a temporary file of its own shape that a save of
    // this user made (one link, this user's or handed to the file's owner)
    // and that no saver holds.
    QTest::addColumn<QString>("name");
    // file, locked (by a living process), link, folder, second name (a
    // hard link), another user's, the file owner's (both nobody's)
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    const QString temp = QStringLiteral(".config.lamp.partial-save-Ab3xY9zQ");
    QTest::newRow("temporary file of a killed save") << temp << "file" << true;
    QTest::newRow("temporary file of a save going on") << temp << "locked" << false;
    QTest::newRow("seven letters") << ".config.lamp.partial-save-Ab3xY9z"
                                   << "file" << false;
    QTest::newRow("nine letters") << ".config.lamp.partial-save-Ab3xY9zQr"
                                  << "file" << false;
    QTest::newRow("a sign among the letters") << ".config.lamp.partial-save-Ab3-Y9zQ"
                                              << "file" << false;
    QTest::newRow("another file's") << ".other.lamp.partial-save-Ab3xY9zQ"
                                    << "file" << false;
    QTest::newRow("no leading dot") << "config.lamp.partial-save-Ab3xY9zQ"
                                    << "file" << false;
    // A user's own copies, and the shape of an older build's temporary files.
    QTest::newRow("a user's copy .backup") << ".config.lamp.backup"
                                           << "file" << false;
    QTest::newRow("a user's copy .Backup") << ".config.lamp.Backup"
                                           << "file" << false;
    QTest::newRow("a user's copy .v2024a") << ".config.lamp.v2024a"
                                           << "file" << false;
    QTest::newRow("six letters, no marker") << ".config.lamp.Ab3xY9"
                                            << "file" << false;
    QTest::newRow("symbolic link of that shape") << temp << "link" << false;
    QTest::newRow("folder of that shape") << temp << "folder" << false;
    QTest::newRow("a file with a second name") << temp << "second name" << false;
    QTest::newRow("another user's (root only)") << temp << "another user's" << false;
    QTest::newRow("handed to the file's owner (root only)") << temp << "the file owner's" << true;
}

void SharedFileTest::saveRemovesTemporaryFilesOfKilledSaves()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    const bool otherOwner = kind == "another user's" || kind == "the file owner's";
    if (otherOwner && ::geteuid() != 0)
        QSKIP("only root can give a file another owner");
    writeBytes("config.lamp", "0\r\nold");
    writeBytes("kept", "not a temporary file");
    std::unique_ptr<LockHolder> saver;
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(name));
    } else if (kind == "link") {
        QCOMPARE(::symlink("kept", name.toLocal8Bit().constData()), 0);
    } else {
        writeBytes(name, "half a save");
        if (kind == "locked") {
            saver = std::make_unique<LockHolder>(name, true, 60000);
            QVERIFY(saver->held());
        } else if (kind == "second name") {
            QCOMPARE(::link(name.toLocal8Bit().constData(), "a second name"), 0);
        } else if (otherOwner) {
            QCOMPARE(
                ::chown(name.toLocal8Bit().constData(), testsupport::kNobodyUid, testsupport::kNogroupGid),
                0);
        }
    }
    if (kind == "the file owner's")
        QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);

    QCOMPARE(save("1\r\nnew"), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnew"));
    QCOMPARE(QFileInfo::exists(name) || QFileInfo(name).isSymLink(), !removed);
    if (!removed && kind != "folder" && kind != "link")
        QCOMPARE(readBytes(name), QByteArray("half a save"));
    QCOMPARE(readBytes("kept"), QByteArray("not a temporary file"));
}

void SharedFileTest::noCleanUpWhereOthersMayWrite_data()
{
    // A folder where a name of a temporary file's shape may be another
    // user's, whatever its owner says now: the save removes nothing there.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("nobodysFolder"); // root only
    QTest::newRow("0777") << 0777 << false;
    QTest::newRow("sticky 1777") << 01777 << false;
    QTest::newRow("group-writable 0770") << 0770 << false;
    QTest::newRow("another user's 0755 (root only)") << 0755 << true;
}

void SharedFileTest::noCleanUpWhereOthersMayWrite()
{
    QFETCH(int, mode);
    QFETCH(bool, nobodysFolder);
    if (nobodysFolder && ::geteuid() != 0)
        QSKIP("only root can give a folder another owner");
    QVERIFY(QDir().mkdir("shared"));
    QVERIFY(QDir::setCurrent("shared"));
    writeBytes("config.lamp", "0\r\nold");
    // This user's, in the shape of the temporary files of this build and of
    // an older one; another user's as well where root can make them.
    QStringList planted { QStringLiteral(".config.lamp.partial-save-Ab3xY9zQ"),
        QStringLiteral(".config.lamp.Ab3xY9") };
    if (::geteuid() == 0)
        planted << QStringLiteral(".config.lamp.partial-save-Zz9yX8wV")
                << QStringLiteral(".config.lamp.Zz9yX8");
    for (const QString& name : planted) {
        writeBytes(name, "someone's file");
        if (name.contains(QLatin1String("Zz9")))
            QCOMPARE(
                ::chown(name.toLocal8Bit().constData(), testsupport::kNobodyUid, testsupport::kNogroupGid),
                0);
    }
    if (nobodysFolder)
        QCOMPARE(::chown(".", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    QCOMPARE(::chmod(".", static_cast<mode_t>(mode)), 0);

    QCOMPARE(save("1\r\nnew"), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("1\r\nnew"));
    for (const QString& name : planted)
        QVERIFY2(readBytes(name) == "someone's file", qPrintable(name));
    planted << QStringLiteral("config.lamp");
    planted.sort();
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden, QDir::Name), planted);
}

void SharedFileTest::linksOfOtherUsers_data()
{
    // config.lamp, in the folder "shared", is a symbolic link to notes.txt,
    // the follower's own file (0600) in a folder of theirs. Who made the
    // link and who may write its folder decide whether reads and saves
    // follow it.
    QTest::addColumn<QString>("follower"); // root or nobody
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("folderOwner");
    QTest::addColumn<QString>("linkOwner"); // root, nobody, or other: a third user, of no account
    QTest::addColumn<bool>("throughOwnLink"); // config.lamp is the follower's link to that one, "hop"
    QTest::addColumn<bool>("followed");
    QTest::newRow("another user's link in a sticky shared folder") << "root" << 01777 << "root"
                                                                   << "nobody" << false << false;
    QTest::newRow("a user's link to a root-only file, in the user's folder") << "root" << 0755 << "nobody"
                                                                             << "nobody" << false << false;
    QTest::newRow("another user's link in a sticky shared folder, for an ordinary user")
        << "nobody" << 01777 << "root"
        << "other" << false << false;
    QTest::newRow("another user's link in a 0777 folder") << "nobody" << 0777 << "root"
                                                          << "other" << false << false;
    QTest::newRow("another user's link behind an own link") << "nobody" << 01777 << "root"
                                                            << "other" << true << false;
    QTest::newRow("own link in a sticky shared folder") << "nobody" << 01777 << "root"
                                                        << "nobody" << false << true;
    QTest::newRow("root's link in a sticky shared folder") << "nobody" << 01777 << "root"
                                                           << "root" << false << true;
    QTest::newRow("another user's link in a folder nobody else may write") << "root" << 0755 << "root"
                                                                           << "nobody" << false << true;
    QTest::newRow("own link to own link") << "nobody" << 01777 << "root"
                                          << "nobody" << true << true;
}

void SharedFileTest::linksOfOtherUsers()
{
    QFETCH(QString, follower);
    QFETCH(int, folderMode);
    QFETCH(QString, folderOwner);
    QFETCH(QString, linkOwner);
    QFETCH(bool, throughOwnLink);
    QFETCH(bool, followed);
    if (::geteuid() != 0)
        QSKIP("another user's link is made (lchown), and another user acted as, by root only");
    const uid_t other = unusedUid();
    const auto uidOf = [other](const QString& who) {
        return who == "root" ? uid_t(0) : who == "nobody" ? testsupport::kNobodyUid : other;
    };
    const uid_t followerUid = uidOf(follower);
    const gid_t followerGid = followerUid == 0 ? gid_t(0) : testsupport::kNogroupGid;
    QVERIFY(QFile::setPermissions(folder_->path(), QFile::Permissions(0x7755)));
    const QString shared = folder_->path() + QStringLiteral("/shared");
    const QString own = folder_->path() + QStringLiteral("/own");
    QVERIFY(QDir().mkdir(shared) && QDir().mkdir(own));
    const QByteArray notes("the follower's notes\n");
    writeBytes(own + QStringLiteral("/notes.txt"), notes);
    for (const QString& path : { own, own + QStringLiteral("/notes.txt") })
        QCOMPARE(::chown(path.toLocal8Bit().constData(), followerUid, followerGid), 0);
    QCOMPARE(::chmod((own + QStringLiteral("/notes.txt")).toLocal8Bit().constData(), 0600), 0);
    QCOMPARE(::chown(shared.toLocal8Bit().constData(), uidOf(folderOwner), gid_t(-1)), 0);
    QCOMPARE(::chmod(shared.toLocal8Bit().constData(), static_cast<mode_t>(folderMode)), 0);
    QVERIFY(QDir::setCurrent(shared));
    const QByteArray target = (own + QStringLiteral("/notes.txt")).toLocal8Bit();
    const char* judged = throughOwnLink ? "hop" : "config.lamp";
    QVERIFY(makeLink(target, judged, uidOf(linkOwner)));
    if (throughOwnLink)
        QVERIFY(makeLink("hop", "config.lamp", followerUid));

    // Every way in: the panel's start-up load, the clock's tick (a held
    // read), a click (an update's read and save) and a plain save.
    QString loaded, ticked, updateRead, clicked, saved;
    {
        ActingAs as(followerUid, followerGid);
        QVERIFY(as.ok());
        loaded = load();
        ticked = failureOf([] {
            platform::HeldRead read;
            read.read("config.lamp", lamp::kStateFileRules);
        });
        updateRead = failureOf([] { platform::FileUpdate("config.lamp", lamp::kStateFileRules).read(); });
        clicked = failureOf([] {
            platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
            update.write("0\r\nclicked");
        });
        saved = save("1\r\nsaved");
    }

    QCOMPARE(
        symlinkText("config.lamp"), throughOwnLink ? QStringLiteral("hop") : QString::fromLocal8Bit(target));
    QCOMPARE(QDir(own).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList { "notes.txt" });
    QCOMPARE(
        QDir().entryList(QDir::Files | QDir::Hidden | QDir::System).filter(QStringLiteral(".partial-save-")),
        QStringList());
    if (followed) {
        QCOMPARE(loaded, QString());
        QCOMPARE(ticked, QString());
        QCOMPARE(updateRead, QString());
        QCOMPARE(clicked, QString());
        QCOMPARE(saved, QString());
        QCOMPARE(readBytes(own + QStringLiteral("/notes.txt")), QByteArray("1\r\nsaved"));
        return;
    }
    const QString reason = foreignLinkReason(shared + '/' + judged, uidOf(linkOwner));
    const QString cannotOpen = QStringLiteral("Cannot open file \"%1\". %2").arg(fullPath(), reason);
    QCOMPARE(loaded, cannotOpen);
    QCOMPARE(ticked, cannotOpen);
    QCOMPARE(updateRead, cannotOpen);
    QCOMPARE(clicked, createFailure(reason));
    QCOMPARE(saved, createFailure(reason));
    QCOMPARE(readBytes(own + QStringLiteral("/notes.txt")), notes);
}

void SharedFileTest::concurrentSaversLeaveEachOthersTemporaryFiles()
{
    // Two savers of one file, each of whose saves first cleans up: one that
    // took the other's temporary file in the middle of its save would make
    // that save fail.
    writeBytes("config.lamp", "0");
    QStringList args { QStringLiteral("config.lamp") };
    for (int round = 0; round < 50; ++round)
        args << QStringLiteral("900000:a") << QStringLiteral("900000:b");
    Saver first(args);
    Saver second(args);
    QVERIFY(first.started() && second.started());
    QString error;
    QVERIFY2(first.finished(&error), qPrintable(error));
    QVERIFY2(second.finished(&error), qPrintable(error));
    QCOMPARE(readBytes("config.lamp"), QByteArray(900000, 'b'));
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::fileChangedBetweenTheStepsOfASave_data()
{
    // What another program does to the file after the save has written its
    // temporary file and before it locks the file: the steps are run one by
    // one, so the change falls exactly there.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("basedOnRead"); // the save checks the file still holds what it read
    QTest::addColumn<QByteArray>("file"); // what the file holds afterwards; "" missing
    QTest::addColumn<bool>("changed"); // the save is refused as changed meanwhile
    QTest::addColumn<int>("mode"); // the file's mode afterwards; -1 a new file's
    const QByteArray ours("1\r\nours");
    // The second saver's file gets another mode before the save goes on,
    // which the save must take from it, not from the file it put aside.
    QTest::newRow("another saver's file renamed in") << "saved" << false << ours << false << 0604;
    QTest::newRow("another saver's file renamed in, based on the read")
        << "saved" << true << QByteArray("sssss") << true << 0604;
    QTest::newRow("removed") << "removed" << false << ours << false << 0640;
    QTest::newRow("removed, based on the read") << "removed" << true << QByteArray() << true << 0;
    // Missing when the save began; the second saver creates it.
    QTest::newRow("created by another saver") << "created" << false << ours << false << -1;
    QTest::newRow("created by another saver, based on the read as missing")
        << "created" << true << QByteArray("sssss") << true << -1;
    QTest::newRow("mode changed") << "chmod" << false << ours << false << 0604;
    QTest::newRow("re-owned (root only)") << "chown" << false << ours << false << 0640;
}

void SharedFileTest::fileChangedBetweenTheStepsOfASave()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, basedOnRead);
    QFETCH(QByteArray, file);
    QFETCH(bool, changed);
    QFETCH(int, mode);
    if (meanwhile == QLatin1String("chown") && ::geteuid() != 0)
        QSKIP("giving the file to another user needs root");
    writeBytes("config.lamp", "0\r\nold");
    QCOMPARE(::chmod("config.lamp", 0640), 0);
    const std::string name("config.lamp");
    const QByteArray bytes("1\r\nours");
    const bool created = meanwhile == QLatin1String("created");
    if (created)
        QVERIFY(QFile::remove("config.lamp"));
    const FileContent read = created ? FileContent {} : FileContent { true, "0\r\nold" };
    std::optional<platform::Save> save(
        std::in_place, name, bytes, lamp::kStateFileRules, basedOnRead ? &read : nullptr);
    QVERIFY(!save->prepare());

    if (created) {
        Saver second({ QStringLiteral("config.lamp"), QStringLiteral("5:s") });
        QString error;
        QVERIFY(second.started());
        QVERIFY2(second.finished(&error), qPrintable(error));
    } else if (meanwhile == QLatin1String("saved")) {
        // A second saver, a process of its own, whose save cleans up too: it
        // leaves this save's temporary file, which is locked, alone.
        Saver second({ QStringLiteral("config.lamp"), QStringLiteral("5:s") });
        QString error;
        QVERIFY(second.started());
        QVERIFY2(second.finished(&error), qPrintable(error));
        QCOMPARE(readBytes("config.lamp"), QByteArray("sssss"));
        QCOMPARE(::chmod("config.lamp", 0604), 0);
    } else if (meanwhile == QLatin1String("removed")) {
        QVERIFY(QFile::remove("config.lamp"));
    } else if (meanwhile == QLatin1String("chmod")) {
        QCOMPARE(::chmod("config.lamp", 0604), 0);
    } else if (meanwhile == QLatin1String("chown")) {
        QCOMPARE(::chown("config.lamp", testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }

    platform::Fault fault = save->lockAndCheck();
    if (!fault)
        fault = save->switchOver();
    QCOMPARE(fault.kind, changed ? platform::Fault::Changed : platform::Fault::None);
    QCOMPARE(QFile::exists("config.lamp"), !file.isEmpty());
    struct stat st { };
    if (!file.isEmpty()) {
        QCOMPARE(readBytes("config.lamp"), file);
        QCOMPARE(::stat("config.lamp", &st), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(int(st.st_mode & 07777), mode >= 0 ? mode : int(0666 & ~mask));
        const bool reowned = meanwhile == QLatin1String("chown");
        QCOMPARE(st.st_uid, reowned ? testsupport::kNobodyUid : ::geteuid());
        QCOMPARE(st.st_gid, reowned ? testsupport::kNogroupGid : ::getegid());
    }
    save.reset(); // a refused save removes its temporary file
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::fileReplacedUnderAnUpdateIsLeftAlone()
{
    // A program that takes no lock renames a new file over the one the
    // update holds locked: the update's save leaves the new file alone,
    // though it holds the same bytes as the one read.
    writeBytes("config.lamp", "0");
    platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
    QCOMPARE(update.read().bytes, QByteArray("0"));
    writeBytes("other.lamp", "0");
    QCOMPARE(::rename("other.lamp", "config.lamp"), 0);
    QCOMPARE(failureOf([&] { update.write("1"); }),
        createFailure(QStringLiteral(
            "It was changed by another program since it was read, and was left as it is; try again")));
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
    QCOMPARE(leftovers(), QStringList());
}

void SharedFileTest::fileSystemWithoutModes()
{
    // A FAT image through FUSE: no modes (fchmod fails with ENOSYS), no
    // owners, no hard links, no RENAME_NOREPLACE, no attributes.
    QVERIFY(QDir().mkdir("fat"));
    QFile image("fat.img");
    QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(4 << 20));
    image.close();
    if (runQuietly(QStringLiteral("mkfs.fat"), { QStringLiteral("fat.img") }) != 0)
        QSKIP("mkfs.fat (package dosfstools) is missing");
    FuseFat fat(QStringLiteral("fat.img"), QStringLiteral("fat"));
    if (!fat.mounted())
        QSKIP(qPrintable(QStringLiteral("FUSE is not available to this user here: %1").arg(fat.why())));
    QVERIFY(QDir::setCurrent(QStringLiteral("fat")));

    // Created while still missing, as the panel creates it.
    const FileContent missing;
    QCOMPARE(failureOf([&] { writeFileExclusive("config.lamp", "0\r\nnew", &missing); }), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nnew"));
    QCOMPARE(::chmod("config.lamp", 0600), -1); // the file system this is about
    QCOMPARE(errno, ENOSYS);
    QCOMPARE(failureOf([&] { writeFileExclusive("config.lamp", "1", &missing); }),
        createFailure(QStringLiteral(
            "It was changed by another program since it was read, and was left as it is; try again")));
    QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nnew"));
    // Replaced, longer and shorter, whatever mode the file system shows.
    const QByteArray longer = "1\r\n" + QByteArray(100000, 'x');
    const FileContent read { true, "0\r\nnew" };
    QCOMPARE(failureOf([&] { writeFileExclusive("config.lamp", longer, &read); }), QString());
    QCOMPARE(readBytes("config.lamp"), longer);
    QCOMPARE(save("0"), QString());
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
    QCOMPARE(load(), QString());
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList { "config.lamp" });
}

void SharedFileTest::heldReadKeepsUpdatesOffUntilItEnds()
{
    // The clock acts on what it read (its port write) before a click may
    // lock the file and switch the port: the update begins only once the
    // held read has ended.
    writeBytes("config.lamp", "1");
    std::optional<platform::HeldRead> read(std::in_place);
    QCOMPARE(read->read("config.lamp", lamp::kStateFileRules), QByteArray("1"));
    std::atomic<bool> readEnded { false };
    bool updateBeganAfter = false;
    QString updateFailed;
    std::thread panel([&] {
        updateFailed = failureOf([&] {
            platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
            updateBeganAfter = readEnded;
            update.read();
            update.write("0");
        });
    });
    QTest::qWait(20);
    readEnded = true;
    read.reset();
    panel.join();
    QCOMPARE(updateFailed, QString());
    QVERIFY(updateBeganAfter);
    QCOMPARE(readBytes("config.lamp"), QByteArray("0"));
    QCOMPARE(descriptorsOf("config.lamp"), 0);
}

QTEST_GUILESS_MAIN(SharedFileTest)
#include "tst_shared_file.moc"
