// SPDX-License-Identifier: MIT
// The watcher follows the port's byte through in-place writes, the file
// appearing later, being replaced and being removed. The slow fallback poll
// is off here, so every change must come through the file system watch.
#include "portview/port_watcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace portview;

namespace {
constexpr int kWait = 10000; // generous: a busy machine may be slow to deliver

void writeFile(const QString& path, quint8 lamp)
{
    QByteArray bytes(int(kPortFileSize), '\0');
    bytes[kLampPort] = char(lamp);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// As the port library writes: one byte in place.
void pwriteByte(const QString& path, quint8 value)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(::pwrite(fd, &value, 1, kLampPort), ssize_t(1));
    ::close(fd);
}

// Waits until the watcher reports value; earlier reports are skipped.
bool reports(PortWatcher& w, QSignalSpy& spy, int value)
{
    QDeadlineTimer deadline(kWait);
    while (!deadline.hasExpired()) {
        if (w.value() == value && !spy.isEmpty() && spy.last().at(0).toInt() == value)
            return true;
        spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return w.value() == value && !spy.isEmpty() && spy.last().at(0).toInt() == value;
}
} // namespace

class TestPortWatcher : public QObject {
    Q_OBJECT
private slots:
    void inPlaceWrites()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        writeFile(file, 0);
        PortWatcher w(file, kLampPort, 0);
        QSignalSpy spy(&w, &PortWatcher::valueChanged);
        QCOMPARE(w.value(), 0);
        pwriteByte(file, 1);
        QVERIFY(reports(w, spy, 1));
        pwriteByte(file, 0x80);
        QVERIFY(reports(w, spy, 0x80));
        pwriteByte(file, 0);
        QVERIFY(reports(w, spy, 0));
    }

    // The library's folder and file do not exist until the first write.
    void appearsLater()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("inpout32");
        const QString file = folder + "/ports";
        PortWatcher w(file, kLampPort, 0);
        QSignalSpy spy(&w, &PortWatcher::valueChanged);
        QCOMPARE(w.value(), -1);
        QVERIFY(QDir().mkdir(folder));
        writeFile(file, 1);
        QVERIFY(reports(w, spy, 1));
        pwriteByte(file, 0);
        QVERIFY(reports(w, spy, 0));
    }

    void replacedAndRemoved()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        writeFile(file, 0);
        PortWatcher w(file, kLampPort, 0);
        QSignalSpy spy(&w, &PortWatcher::valueChanged);

        writeFile(dir.filePath("new"), 3);
        QVERIFY(
            ::rename(QFile::encodeName(dir.filePath("new")).constData(), QFile::encodeName(file).constData())
            == 0);
        QVERIFY(reports(w, spy, 3));
        // The new file is the one followed now.
        pwriteByte(file, 2);
        QVERIFY(reports(w, spy, 2));

        QVERIFY(QFile::remove(file));
        QVERIFY(reports(w, spy, -1));
        writeFile(file, 9);
        QVERIFY(reports(w, spy, 9));
        pwriteByte(file, 8);
        QVERIFY(reports(w, spy, 8));
    }

    void otherPortsIgnored()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        writeFile(file, 0);
        PortWatcher w(file, kLampPort, 0);
        QSignalSpy spy(&w, &PortWatcher::valueChanged);
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY);
        const unsigned char b = 0xff;
        QCOMPARE(::pwrite(fd, &b, 1, kLampPort + 2), ssize_t(1));
        ::close(fd);
        pwriteByte(file, 4);
        QVERIFY(reports(w, spy, 4));
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPortWatcher)
#include "tst_port_watcher.moc"
