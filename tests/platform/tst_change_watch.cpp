// SPDX-License-Identifier: MIT
// Reads that skip config.lamp while its folder reports no change, as the
// clock's tick makes them: every change a writer makes is read at the next
// read all the same, and an update keeps them from skipping.
#include "common/state_file.h"
#include "platform/shared_file.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <memory>

using namespace platform;
using testsupport::writeBytes;

namespace {

void appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A read as the clock's tick makes it.
QByteArray tickRead(ChangeWatch& watch, std::chrono::milliseconds lockWait = kLockWait)
{
    HeldRead read(watch);
    return read.read("config.lamp", lamp::kStateFileRules, lockWait);
}

// A shared writable mapping of a file's first page: inotify reports none of
// the writes through it, only the mapping's end (IN_CLOSE_WRITE).
class Mapping {
public:
    explicit Mapping(const char* name)
    {
        const int fd = ::open(name, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map != MAP_FAILED)
            bytes_ = static_cast<char*>(map);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping()
    {
        if (bytes_)
            ::munmap(bytes_, kSize);
    }

    bool valid() const { return bytes_ != nullptr; }
    char& operator[](qsizetype at) { return bytes_[at]; }

private:
    static constexpr size_t kSize = 4096;
    char* bytes_ = nullptr;
};

} // namespace

class ChangeWatchTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void everyChangeIsReadAtOnce_data();
    void everyChangeIsReadAtOnce();
    void unreportedChangeIsReadWithinTheBound();
    void updateKeepsReadsFromSkipping();
    void fileBehindALinkIsAlwaysRead();

private:
    // Reads until the watch stands for the file, and shows that it does:
    // a change no event reports is not read at the next read.
    bool armed(ChangeWatch& watch, const QByteArray& bytes);

    std::unique_ptr<QTemporaryDir> folder_;
};

void ChangeWatchTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
    // Reads skip only on local file systems that report every writer.
    struct statfs fs { };
    QCOMPARE(::statfs(".", &fs), 0);
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != TMPFS_MAGIC && fs.f_type != XFS_SUPER_MAGIC
        && fs.f_type != BTRFS_SUPER_MAGIC)
        QSKIP("the temporary folder is not on ext4, xfs, btrfs or tmpfs: its reads are never skipped");
}

bool ChangeWatchTest::armed(ChangeWatch& watch, const QByteArray& bytes)
{
    // The first read sets the watch up, the second one may stand for the next.
    if (tickRead(watch) != bytes || tickRead(watch) != bytes)
        return false;
    bool skipped = false;
    {
        Mapping mapping("config.lamp");
        if (!mapping.valid())
            return false;
        mapping[0] = '9';
        skipped = tickRead(watch) == bytes;
        mapping[0] = bytes[0]; // the file as it was, for what follows
    }
    // The mapping's end is reported: one whole read, which stands for the next.
    return skipped && tickRead(watch) == bytes;
}

void ChangeWatchTest::everyChangeIsReadAtOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("bytes"); // what the next read gives; empty: it fails
    QTest::newRow("rewritten in place") << "rewritten" << QByteArray("1\r\nin place");
    QTest::newRow("appended to") << "appended" << QByteArray("0\r\nfirst, more");
    QTest::newRow("cut short") << "cut" << QByteArray("0");
    QTest::newRow("replaced by a save") << "saved" << QByteArray("1\r\nsaved");
    QTest::newRow("renamed aside, a new file made") << "renamed" << QByteArray("1\r\nnew");
    QTest::newRow("removed") << "removed" << QByteArray();
    // Writes through another hard link report to that link's folder only.
    QTest::newRow("linked elsewhere, then written there") << "linked" << QByteArray("1\r\nby the link");
}

void ChangeWatchTest::everyChangeIsReadAtOnce()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, bytes);
    writeBytes("config.lamp", "0\r\nfirst");
    ChangeWatch watch;
    QVERIFY(armed(watch, "0\r\nfirst"));

    if (change == "rewritten") {
        writeBytes("config.lamp", bytes);
    } else if (change == "appended") {
        appendBytes("config.lamp", ", more");
    } else if (change == "cut") {
        QCOMPARE(::truncate("config.lamp", 1), 0);
    } else if (change == "saved") {
        writeFileExclusive("config.lamp", bytes, lamp::kStateFileRules);
    } else if (change == "renamed") {
        QCOMPARE(::rename("config.lamp", "config.old"), 0);
        writeBytes("config.lamp", bytes);
    } else if (change == "removed") {
        QCOMPARE(::unlink("config.lamp"), 0);
    } else if (change == "linked") {
        QVERIFY(QDir().mkdir("elsewhere"));
        QCOMPARE(::link("config.lamp", "elsewhere/link"), 0);
        QCOMPARE(tickRead(watch), QByteArray("0\r\nfirst"));
        writeBytes("elsewhere/link", bytes);
    }

    if (bytes.isEmpty())
        QVERIFY_THROWS_EXCEPTION(FileError, tickRead(watch));
    else
        QCOMPARE(tickRead(watch), bytes);
}

void ChangeWatchTest::unreportedChangeIsReadWithinTheBound()
{
    writeBytes("config.lamp", "0\r\nfirst");
    ChangeWatch watch;
    QVERIFY(armed(watch, "0\r\nfirst"));
    Mapping mapping("config.lamp");
    QVERIFY(mapping.valid());
    mapping[0] = '1';
    int reads = 1;
    while (tickRead(watch) != "1\r\nfirst" && reads <= ChangeWatch::kWholeReadEvery)
        ++reads;
    QVERIFY2(reads <= ChangeWatch::kWholeReadEvery, qPrintable(QString::number(reads)));
    QCOMPARE(tickRead(watch), QByteArray("1\r\nfirst"));
}

void ChangeWatchTest::updateKeepsReadsFromSkipping()
{
    writeBytes("config.lamp", "0\r\nfirst");
    ChangeWatch watch;
    QVERIFY(armed(watch, "0\r\nfirst"));
    {
        // As a click: locked from before its port write until its save.
        FileUpdate update("config.lamp", lamp::kStateFileRules);
        QCOMPARE(update.read().bytes, QByteArray("0\r\nfirst"));
        // The read waits for the update instead of giving what it last read.
        QVERIFY_THROWS_EXCEPTION(FileBusy, tickRead(watch, std::chrono::milliseconds(5)));
        update.write("1\r\nclicked");
    }
    QCOMPARE(tickRead(watch), QByteArray("1\r\nclicked"));
    // Once the update is over, reads skip again: none is held off for long.
    QVERIFY(armed(watch, "1\r\nclicked"));
}

void ChangeWatchTest::fileBehindALinkIsAlwaysRead()
{
    // Writes to the link's target report to the target's folder only.
    QVERIFY(QDir().mkdir("elsewhere"));
    writeBytes("elsewhere/state", "0\r\nfirst");
    QCOMPARE(::symlink("elsewhere/state", "config.lamp"), 0);
    ChangeWatch watch;
    QCOMPARE(tickRead(watch), QByteArray("0\r\nfirst"));
    QCOMPARE(tickRead(watch), QByteArray("0\r\nfirst"));
    writeBytes("elsewhere/state", "1\r\nthere");
    QCOMPARE(tickRead(watch), QByteArray("1\r\nthere"));
}

QTEST_GUILESS_MAIN(ChangeWatchTest)
#include "tst_change_watch.moc"
