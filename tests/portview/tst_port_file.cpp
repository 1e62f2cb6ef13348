// SPDX-License-Identifier: MIT
// Where portview looks for the port file, and its reads and writes on it.
#include "portview/port_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace portview;

// Sets up environment variables, a settings file and port files, then checks which path
// locatePortFile() picks and what readPort() and writePort() do there. Qt Test calls init() before
// each test function, so no test sees the variables or settings file an earlier one left in the
// process. The lookup tests compare paths and touch no port file. The read and write tests work in
// temporary folders of their own, and some fill in a PortFileLocation by hand. writePort() answers
// with a string that is empty on success and holds text on refusal.
class TestPortFile : public QObject {
    Q_OBJECT
    QTemporaryDir config_; // the settings folder: no settings file of the user's

private slots:
    void init()
    {
        qunsetenv("INPOUT32_VIRTUAL_FILE");
        qunsetenv("XDG_RUNTIME_DIR");
        // config_ lives as long as the test object, so the file written by settingsFileCounts()
        // would otherwise still decide the later lookups.
        QFile::remove(config_.filePath("inpout32.conf"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    }

    // The library's rule, settings files included: the file the lamp
    // programs write is the one portview watches.
    void settingsFileCounts()
    {
        QFile conf(config_.filePath("inpout32.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("virtual_file = /from/the/file\n");
        conf.close();
        // Set as a competing source: the settings file must win over the runtime folder, and
        // below, the variable over both.
        qputenv("XDG_RUNTIME_DIR", "/run/user/7");
        QCOMPARE(locatePortFile().file, QStringLiteral("/from/the/file"));
        qputenv("INPOUT32_VIRTUAL_FILE", "/from/the/variable");
        QCOMPARE(locatePortFile().file, QStringLiteral("/from/the/variable"));
    }

    void explicitFileFirst()
    {
        qputenv("INPOUT32_VIRTUAL_FILE", "/somewhere/p");
        qputenv("XDG_RUNTIME_DIR", "/run/user/7");
        const PortFileLocation w = locatePortFile();
        QCOMPARE(w.file, QStringLiteral("/somewhere/p"));
        QVERIFY(w.folder.isEmpty());
    }

    void runtimeFolder()
    {
        qputenv("INPOUT32_VIRTUAL_FILE", "");
        qputenv("XDG_RUNTIME_DIR", "/run/user/7");
        const PortFileLocation w = locatePortFile();
        QCOMPARE(w.file, QStringLiteral("/run/user/7/inpout32/ports"));
        QCOMPARE(w.folder, QStringLiteral("/run/user/7/inpout32"));
        QVERIFY(!w.guarded);
    }

    void tmpFolder()
    {
        // init() has cleared every other source, so the lookup falls back to a folder named after
        // the user id: id 1000 gives /tmp/inpout32-1000/ports.
        const PortFileLocation w = locatePortFile();
        QCOMPARE(w.file, QStringLiteral("/tmp/inpout32-%1/ports").arg(getuid()));
        QVERIFY(w.guarded);
    }

    void readMissingAndShort()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        QVERIFY(!readPort(file));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 888 bytes fill offsets 0 to 887, so the port's byte at offset 888 is just missing. One
        // more byte makes it readable, though the file is still short of full size.
        f.write(QByteArray(888, '\1'));
        f.close();
        QVERIFY(!readPort(file));
        QVERIFY(f.open(QIODevice::Append));
        f.write("\x81");
        f.close();
        QCOMPARE(readPort(file).value(), quint8(0x81));
    }

    // A missing file is made as the library makes it.
    void writeCreates()
    {
        QTemporaryDir dir;
        // The folder inside this one does not exist yet, so writePort() has to make both it and
        // the file.
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        const PortFileLocation w = locatePortFile();
        QCOMPARE(writePort(w, 0x5a), QString());
        struct stat st { };
        QCOMPARE(::stat(QFile::encodeName(w.folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        QCOMPARE(::stat(QFile::encodeName(w.file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(qint64(st.st_size), kPortFileSize);
        QFile f(w.file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QCOMPARE(bytes.at(888), '\x5a');
        QCOMPARE(bytes.count('\0'), qsizetype(kPortFileSize - 1));
    }

    // An existing file keeps its inode and every other byte.
    void writeInPlace()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ports");
        QByteArray bytes(int(kPortFileSize), '\0');
        // Neighbouring bytes differ, so a misplaced write shows. Offset 888 starts as 6216 mod 256
        // = 0x48, which differs from the 0x01 written later.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7);
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        struct stat before { };
        ::stat(QFile::encodeName(file).constData(), &before);

        PortFileLocation w;
        w.file = file;
        QCOMPARE(writePort(w, 0x01), QString());
        QCOMPARE(writePort(w, 0xee, 0x37a), QString());

        struct stat after { };
        ::stat(QFile::encodeName(file).constData(), &after);
        // A file replaced by rename would have another inode, and a process holding the old one
        // open would miss the change.
        QCOMPARE(after.st_ino, before.st_ino);
        bytes[888] = '\x01';
        bytes[0x37a] = '\xee';
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == bytes);
    }

    // In shared /tmp a folder that is a symlink or open to others is refused.
    void guardedFolderRefused()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere");
        QVERIFY(QDir().mkdir(target));
        PortFileLocation w;
        w.folder = dir.filePath("link");
        w.file = w.folder + "/ports";
        w.guarded = true;
        QVERIFY(QFile::link(target, w.folder));
        QVERIFY(!writePort(w, 1).isEmpty());
        // The link's target exists, so a write that followed the link would leave a file here.
        QVERIFY(!QFile::exists(target + "/ports"));

        w.folder = dir.filePath("open");
        w.file = w.folder + "/ports";
        QVERIFY(QDir().mkdir(w.folder));
        // The mode mkdir gives is narrowed by the umask, so it is set explicitly.
        QVERIFY(::chmod(QFile::encodeName(w.folder).constData(), 0777) == 0);
        QVERIFY(!writePort(w, 1).isEmpty());
        QVERIFY(!QFile::exists(w.file));
    }
};

QTEST_GUILESS_MAIN(TestPortFile)
#include "tst_port_file.moc"
