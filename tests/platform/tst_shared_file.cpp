// Whole-file reads and writes: their error messages, the files they refuse,
// and their sharing rules against a second process that holds a lock.
#include "shared_file.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

using platform::FileError;
using platform::readFileShared;
using platform::writeFileExclusive;
using testsupport::readBytes;
using testsupport::systemText;
using testsupport::writeBytes;

namespace {

QString fullPath()
{
    return QDir::currentPath() + QStringLiteral("/config.lamp");
}

// The message of the FileError that f throws, or "" when it throws none.
template <class F>
QString failureOf(F f)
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

// A second process holding a flock on config.lamp for holdMs.
class LockHolder {
public:
    LockHolder(bool exclusive, int holdMs)
    {
        process_.start(QStringLiteral("flock"),
                       {exclusive ? QStringLiteral("-x") : QStringLiteral("-s"), QStringLiteral("config.lamp"),
                        QStringLiteral("-c"),
                        QStringLiteral("echo held; sleep %1").arg(holdMs / 1000.0)});
        held_ = process_.waitForReadyRead(5000);
    }
    ~LockHolder()
    {
        process_.kill();
        process_.waitForFinished();
    }
    bool held() const { return held_; }

private:
    QProcess process_;
    bool held_ = false;
};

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

private:
    std::unique_ptr<QTemporaryDir> folder_;
};

void SharedFileTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
}

void SharedFileTest::readsAndWritesExactBytes()
{
    const QByteArray odd("\xef\xbb\xbf" "1\n\r\x00\xff", 8);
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
    QTest::newRow("FIFO") << "fifo" << "Not a regular file" << systemText(ENXIO);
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
    QCOMPARE(save("1"), QStringLiteral("Cannot create file \"%1\". %2")
                            .arg(fullPath(), testsupport::Unwritable::refusalText()));
    QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nkept"));
    QCOMPARE(load(), QString());
}

void SharedFileTest::unwritableFolder()
{
    testsupport::Unwritable folder(QDir::currentPath());
    if (!folder.ok())
        QSKIP("cannot make a folder unwritable here");
    QCOMPARE(save("1"), QStringLiteral("Cannot create file \"%1\". %2")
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
    QTest::newRow("long read lock, save fails") << false << 3000 << true
                                                << QStringLiteral("Cannot create file \"%1\". ") + busy;
    QTest::newRow("short write lock, load waits") << true << 20 << false << QString();
    QTest::newRow("long write lock, load fails") << true << 3000 << false
                                                 << QStringLiteral("Cannot open file \"%1\". ") + busy;
    QTest::newRow("long write lock, save fails") << true << 3000 << true
                                                 << QStringLiteral("Cannot create file \"%1\". ") + busy;
}

void SharedFileTest::lockConflicts()
{
    QFETCH(bool, holderExclusive);
    QFETCH(int, holdMs);
    QFETCH(bool, saving);
    QFETCH(QString, failure);
    writeBytes("config.lamp", "0\r\nbefore");
    LockHolder holder(holderExclusive, holdMs);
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

QTEST_GUILESS_MAIN(SharedFileTest)
#include "tst_shared_file.moc"
