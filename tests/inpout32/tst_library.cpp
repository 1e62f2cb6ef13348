// SPDX-License-Identifier: MIT
// Tests of the port library as built, the library as a whole: a forked child, the one exported symbol: every
// case runs the real libinpout32.so in a child process (out32_call) with its
// own environment, and looks at the files it leaves behind.
#include "tests/inpout32/library_call.h"

using namespace librarytest;

class TestLibrary : public QObject, public LibraryFixture {
    Q_OBJECT

private slots:
    void initTestCase() { checkOrdinaryUser(); }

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
        QStringList args { "--fork", QString::number(children), "888", "90" };
        if (backend == "ppdev")
            args << "888";
        const Run r = call(args,
            { { "INPOUT32_BACKEND", backend }, { "INPOUT32_VIRTUAL_FILE", ports },
                { "INPOUT32_TEST_ROOT", root }, { "INPOUT32_TRACE", dir.filePath("trace") } });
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
            for (int i = 0; i <= children; ++i) // the parent's port and each child's
                QCOMPARE(int(data[888 + i]), 90);
        }
        if (backend == "virtual") { // one trace line per child call, none lost
            int childLines = 0;
            for (const QString& line : lines(readAll(dir.filePath("trace"))))
                childLines += line.endsWith(" 888 90") ? 0 : 1;
            QCOMPARE(childLines, children);
        }
    }

    void exportsOnlyOut32()
    {
        QProcess nm;
        nm.start("nm", { "-D", "--defined-only", QStringLiteral(INPOUT32_LIB) });
        QVERIFY(nm.waitForFinished(30000));
        QCOMPARE(nm.exitCode(), 0);
        QStringList names;
        for (const QString& line : lines(nm.readAllStandardOutput()))
            names << line.split(' ', Qt::SkipEmptyParts).last();
        QCOMPARE(names, QStringList { "Out32" });
    }
};

QTEST_GUILESS_MAIN(TestLibrary)
#include "tst_library.moc"
