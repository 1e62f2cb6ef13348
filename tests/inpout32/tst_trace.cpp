// SPDX-License-Identifier: MIT
// Tests of the port library as built, the call trace: one line per call, whole, from many threads: every
// case runs the real libinpout32.so in a child process (out32_call) with its
// own environment, and looks at the files it leaves behind.
#include "tests/inpout32/library_call.h"

using namespace librarytest;

// Runs the real library in child processes with INPOUT32_TRACE set, then parses the trace file
// they leave. Qt Test runs each case once per row of its _data method, and a new temporary folder
// per row keeps rows apart. One case checks content, order and time stamps for a single process.
// The other lets processes or threads append together and checks that no line is lost, doubled or
// mixed.
class TestTrace : public QObject, public LibraryFixture {
    Q_OBJECT

private slots:
    void initTestCase() { checkOrdinaryUser(); }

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
        // A line is already there, so truncating instead of appending would show: it must come
        // back first, ahead of the six new lines.
        writeFile(traceFile, "earlier line\n", 0644);
        QVERIFY(QDir().mkdir(dir.filePath("root")));
        // This reading and the one after the run bracket the child's stamps, since the monotonic
        // clock is shared between processes.
        const qint64 before = monotonicNs();
        // Six port and value pairs. The trace shows ports as unsigned 16 bits and values as
        // unsigned 8 bits: 256 becomes 0, the pair -1 -1 becomes 65535 255, and 0x1ff becomes 255.
        const Run r = call({ "888", "1", "888", "256", "-1", "-1", "0", "0x1ff", "888", "0", "889", "128" },
            { { "INPOUT32_BACKEND", backend }, { "INPOUT32_TRACE", traceFile },
                { "INPOUT32_VIRTUAL_FILE", dir.filePath("ports") },
                { "INPOUT32_TEST_ROOT", dir.filePath("root") } });
        const qint64 after = monotonicNs();
        QCOMPARE(r.exitCode, 0);
        // With ppdev no ports file may appear, yet the same trace lines are demanded below.
        QCOMPARE(QFileInfo::exists(dir.filePath("ports")), backend == "virtual");
        const QByteArray text = readAll(traceFile);
        QVERIFY(text.endsWith('\n'));
        const QStringList l = lines(text);
        const QStringList expected { "888 1", "888 0", "65535 255", "0 255", "888 0", "889 128" };
        QCOMPARE(l.size(), 1 + expected.size());
        QCOMPARE(l[0], QString("earlier line"));
        const QRegularExpression form(QStringLiteral("^([0-9]+) ([0-9]+ [0-9]+)$"));
        // Moves up with each line, so equal stamps pass and a step back fails.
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
        const QMap<QString, QString> env { { "INPOUT32_BACKEND", "virtual" }, { "INPOUT32_TRACE", traceFile },
            { "INPOUT32_VIRTUAL_FILE", dir.filePath("ports") } };
        // QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> procs;
        for (int i = 0; i < processes; ++i) {
            procs.push_back(std::make_unique<QProcess>());
            // Process i writes 1 + i to port 888 + i, so a line's port names its writer. All are
            // started before the first wait, which lets them overlap.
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
        const QRegularExpression form(QStringLiteral("^([0-9]+) (88[89]) ([12])$"));
        QMap<int, int> count;
        QMap<int, qint64> lastNs;
        for (const QString& line : l) {
            const auto m = form.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const int port = m.captured(2).toInt();
            // 888 goes with 1 and 889 with 2. A line mixed from two writers, such as 888 2,
            // matches the pattern but fails here.
            QCOMPARE(m.captured(3).toInt(), port - 887);
            ++count[port];
            if (threads == 1) { // one writer per port: its lines are in call order
                const qint64 ns = m.captured(1).toLongLong();
                // A port not yet seen gives 0, so its first line passes.
                QVERIFY2(ns >= lastNs.value(port), qPrintable(line));
                lastNs[port] = ns;
            }
        }
        for (int i = 0; i < processes; ++i)
            QCOMPARE(count.value(888 + i), threads * calls);
    }
};

QTEST_GUILESS_MAIN(TestTrace)
#include "tst_trace.moc"
