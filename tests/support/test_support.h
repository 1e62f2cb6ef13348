// SPDX-License-Identifier: MIT
// Small helpers the tests share: byte-exact files, a file made read-only in
// a way that holds for root too, a process run as another user, the port
// trace and the virtual port, a catcher that answers the application's
// error reports, and the main() of a program's GUI test.
#pragma once

#include "tests/support/process_support.h"

#include "platform/application.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

#include <sys/types.h>

namespace testsupport {

// The system's text for an errno value in the process's locale, as the
// platform quotes it in its file errors (glibc's texts end in no full stop).
QString systemText(int errnoValue);

QByteArray readBytes(const QString& path);
void writeBytes(const QString& path, const QByteArray& bytes);

// Makes a file or folder unwritable for this process: chattr +i when running
// as root (root ignores mode bits), chmod otherwise. Undone on destruction.
class Unwritable {
public:
    explicit Unwritable(const QString& path);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    bool ok() const { return ok_; }
    // The system text the platform reports for a write refused this way.
    static QString refusalText();

private:
    QString path_;
    bool ok_ = false;
    bool immutable_ = false;
};

// The unprivileged user nobody and its group nogroup, as tests give files
// and processes to them.

// A second process, flock(1), holding a lock on path for holdMs, or until
// it is destroyed.
class LockHolder {
public:
    LockHolder(const QString& path, bool exclusive, int holdMs);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }
    // True once the holder has let go: flock and its command have ended.
    bool released() const { return process_.state() == QProcess::NotRunning; }
    // Waits for holdMs to pass and the lock to be let go.
    bool waitUntilReleased() { return process_.waitForFinished(30000); }

private:
    QProcess process_;
    bool held_ = false;
};

// Points the port library at a virtual port file and a trace in folder.
// Must run before the first port write of the process.
void usePortFilesIn(const QString& folder);
QString virtualPortFile();
QString traceFile();

// Byte at offset port of the virtual port file; -1 when the file is missing.
int virtualPortValue(int port = 888);

// (port, value) of every traced write since the trace was last marked.
class PortTrace {
public:
    PortTrace() { mark(); }
    void mark();
    QList<std::pair<int, int>> writesSinceMark() const;
    // Values written to port 888 since the mark.
    QList<int> lampWrites() const;

private:
    qint64 offset_ = 0;
};

// Answers every error report the application opens: records its caption,
// icon, buttons and text, then presses OK.
class ReportCatcher : public QObject {
    Q_OBJECT
public:
    ReportCatcher();
    struct Report {
        QString title;
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        bool stopIcon = false;
        bool onlyOk = false;
    };
    QList<Report> reports;
    // While false, reports are recorded but left open.
    bool dismiss = true;
    void dismissOpenReport();
};

// The main() of a program's GUI test: the port library writes a virtual
// port in a folder of its own, the application is made as the program's
// main() makes it (configure), then the tests of Test run.
template <class Test> int runProgramTest(int argc, char* argv[], void (*configure)(platform::Application&))
{
    QTemporaryDir ports;
    usePortFilesIn(ports.path());
    platform::Application application(argc, argv);
    configure(application);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace testsupport

#define LAMP_PROGRAM_TEST_MAIN(Test, configure)                                                              \
    int main(int argc, char* argv[])                                                                         \
    {                                                                                                        \
        return testsupport::runProgramTest<Test>(argc, argv, configure);                                     \
    }
