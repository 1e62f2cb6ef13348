// Whole-file reads and writes: their error messages, the files they refuse,
// and their sharing rules against a second process that holds a lock.
#include "shared_file.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

using platform::FileError;
using platform::readFileShared;
using platform::writeFileExclusive;
using testsupport::LockHolder;
using testsupport::readBytes;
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
    void systemTextLosesTrailingFullStopsAndBlanks();
    void lockConflicts_data();
    void lockConflicts();
    void shortLockWaitFailsSooner();
    void sizeLimit_data();
    void sizeLimit();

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
    QCOMPARE(load(), QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(fullPath()));
    QVERIFY(!QFile::exists("config.lamp"));
}

void SharedFileTest::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("loadReason");
    QTest::addColumn<QString>("saveReason");
    QTest::newRow("FIFO") << "fifo" << "Not a regular file" << "No such device or address";
    QTest::newRow("folder") << "folder" << "Is a directory" << "Is a directory";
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

void SharedFileTest::systemTextLosesTrailingFullStopsAndBlanks()
{
    QCOMPARE(QString::fromStdString(platform::systemErrorText(ENOENT)), QStringLiteral("No such file or directory"));
    // Every errno text ends in a letter or digit once cut.
    for (int error = 1; error < 134; ++error) {
        const std::string text = platform::systemErrorText(error);
        QVERIFY(!text.empty());
        QVERIFY2(std::isalnum(static_cast<unsigned char>(text.back())), text.c_str());
    }
}

void SharedFileTest::lockConflicts_data()
{
    QTest::addColumn<bool>("holderExclusive");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("saving");
    QTest::addColumn<QString>("failure"); // empty: the operation succeeds
    const QString busy = QStringLiteral("Resource temporarily unavailable");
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
    const qint64 limit = platform::kMaxReadSize;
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
        QCOMPARE(message, QStringLiteral("Cannot open file \"%1\". %2: %3 bytes, more than the %4 bytes a state "
                                         "file may hold; shorten the file")
                              .arg(fullPath(), QString::fromLocal8Bit(std::strerror(EFBIG)))
                              .arg(size)
                              .arg(platform::kMaxReadSize));
    } else {
        QCOMPARE(message, QString());
        QCOMPARE(bytes.size(), size);
        QVERIFY(bytes.startsWith("1\r\n\0"));
        QCOMPARE(bytes, readBytes("config.lamp"));
    }
}

QTEST_GUILESS_MAIN(SharedFileTest)
#include "tst_shared_file.moc"
