// SPDX-License-Identifier: MIT
#include "tests/support/test_support.h"

#include "platform/application.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace testsupport {

// Prepares what a test acts on and reads back what came of it. usePortFilesIn puts the file paths
// into the environment, and virtualPortFile and traceFile read them from there, so the port
// readers and PortTrace depend on that call coming first. Unwritable and LockHolder change the
// outside world for their own lifetime through chattr, file modes and flock. ReportCatcher works
// from inside a message box's own event loop.
QString systemText(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

// A file that can't be opened gives the same empty result as an empty file.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

Unwritable::Unwritable(const QString& path)
    : path_(path)
{
    if (::geteuid() == 0) {
        immutable_ = true;
        ok_ = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), path }) == 0;
    } else {
        // The execute bit stays, so a folder made read-only can still be entered.
        QFile::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner;
        ok_ = QFile::setPermissions(path, readOnly);
    }
}

Unwritable::~Unwritable()
{
    // Nothing was changed when the constructor failed, so there is nothing to undo.
    if (!ok_)
        return;
    if (immutable_)
        QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), path_ });
    else
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString Unwritable::refusalText()
{
    // An immutable file refuses root with EPERM; missing mode bits refuse others with EACCES.
    return systemText(::geteuid() == 0 ? EPERM : EACCES);
}

LockHolder::LockHolder(const QString& path, bool exclusive, int holdMs)
{
    // flock runs the command after it has the lock, so "held" on its output proves the lock is
    // taken. A holdMs of 1500 becomes "sleep 1.5".
    process_.start(QStringLiteral("flock"),
        { exclusive ? QStringLiteral("-x") : QStringLiteral("-s"), path, QStringLiteral("-c"),
            QStringLiteral("echo held; sleep %1").arg(holdMs / 1000.0) });
    held_ = process_.waitForReadyRead(5000);
}

LockHolder::~LockHolder()
{
    process_.kill();
    process_.waitForFinished();
}

void usePortFilesIn(const QString& folder)
{
    qputenv("INPOUT32_BACKEND", "virtual");
    qputenv("INPOUT32_VIRTUAL_FILE", (folder + QStringLiteral("/ports")).toLocal8Bit());
    qputenv("INPOUT32_TRACE", (folder + QStringLiteral("/trace")).toLocal8Bit());
}

QString virtualPortFile()
{
    return QString::fromLocal8Bit(qgetenv("INPOUT32_VIRTUAL_FILE"));
}

QString traceFile()
{
    return QString::fromLocal8Bit(qgetenv("INPOUT32_TRACE"));
}

int virtualPortValue(int port)
{
    QFile file(virtualPortFile());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(port))
        return -1;
    const QByteArray byte = file.read(1);
    // The cast keeps 0xFF as 255, distinct from the -1 given for a file too short to hold the
    // port.
    return byte.size() == 1 ? static_cast<unsigned char>(byte[0]) : -1;
}

void PortTrace::mark()
{
    // A trace that does not exist yet has size 0, so later writes all count.
    offset_ = QFile(traceFile()).size();
}

QList<std::pair<int, int>> PortTrace::writesSinceMark() const
{
    QList<std::pair<int, int>> writes;
    const QByteArray all = readBytes(traceFile());
    for (const QByteArray& line : all.mid(offset_).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The empty piece after the last newline has one field and is skipped here.
        if (fields.size() == 3)
            writes.append({ fields[1].toInt(), fields[2].toInt() });
    }
    return writes;
}

QList<int> PortTrace::lampWrites() const
{
    QList<int> values;
    for (const auto& [port, value] : writesSinceMark())
        if (port == 888)
            values.append(value);
    return values;
}

ReportCatcher::ReportCatcher()
{
    connect(platform::Application::instance(), &platform::Application::errorReportOpened, this, [this] {
        // The box is being shown; look at it once its own loop runs.
        QTimer::singleShot(0, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            Report report;
            if (box) {
                report.title = box->windowTitle();
                report.text = box->text();
                report.format = box->textFormat();
                report.stopIcon = box->icon() == QMessageBox::Critical;
                report.onlyOk = box->buttons().size() == 1 && box->button(QMessageBox::Ok);
            }
            // Recorded even when no message box was found, with default fields, so the count still
            // matches the signals.
            reports.append(report);
            if (dismiss)
                dismissOpenReport();
        });
    });
}

void ReportCatcher::dismissOpenReport()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->button(QMessageBox::Ok)->click();
}

} // namespace testsupport
