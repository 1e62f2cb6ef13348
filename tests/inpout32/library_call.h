// SPDX-License-Identifier: MIT
// What the tests of the port library as built share: out32_call run in a
// child process with its own environment (as an ordinary user where a case
// needs one), and the files it leaves behind.
#pragma once

#include "tests/support/process_support.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <locale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace librarytest {

using testsupport::cLocaleText;

inline constexpr uid_t kNobody = 65534;

inline bool isRoot()
{
    return geteuid() == 0;
}

// The ordinary user the library runs as where a case needs one: uid 65534
// under root, else the user running the tests.
inline uid_t ordinaryUid()
{
    return isRoot() ? kNobody : geteuid();
}
inline const QString kTmpFolder = QStringLiteral("/tmp/inpout32-65534");

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline qint64 monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Starts out32_call, as an ordinary user when asked: under root as uid/gid
// 65534 with no groups, otherwise as the user running the tests.
inline void startCall(
    QProcess& p, const QStringList& args, const QMap<QString, QString>& vars, bool unprivileged)
{
    p.setProcessEnvironment(testsupport::libraryEnvironment(vars));
    if (unprivileged && isRoot())
        testsupport::startAsNobody(p, QStringLiteral(OUT32_CALL), args);
    else
        p.start(QStringLiteral(OUT32_CALL), args);
}

inline Run call(const QStringList& args, const QMap<QString, QString>& vars, bool unprivileged = false)
{
    QProcess p;
    startCall(p, args, vars, unprivileged);
    const testsupport::Finished f = testsupport::waitForExit(p);
    return Run { f.exitCode, f.out, f.err };
}

// One "PORT VALUE" line to an out32_call --stdin, and its "done".
inline bool callOverStdin(QProcess& p, const QByteArray& line)
{
    p.write(line + "\n");
    while (!p.canReadLine())
        if (!p.waitForReadyRead(30000))
            return false;
    return p.readLine() == "done\n";
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file of the given mode; owned by owner when that is given (only root can
// give a file away).
inline void writeFile(const QString& path, const QByteArray& data, mode_t mode, uid_t owner = uid_t(-1))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
    f.close();
    QCOMPARE(::chmod(qPrintable(path), mode), 0);
    if (owner != uid_t(-1))
        QCOMPARE(::chown(qPrintable(path), owner, owner), 0);
}

// Removes /tmp/inpout32-65534 whatever it is (folder or symlink).
inline void removeTmpFolder()
{
    struct stat st { };
    if (::lstat(qPrintable(kTmpFolder), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        QDir(kTmpFolder).removeRecursively();
    else
        ::unlink(qPrintable(kTmpFolder));
}

inline QStringList lines(const QByteArray& text)
{
    QStringList l = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

inline mode_t modeOf(const QString& path)
{
    struct stat st { };
    return ::lstat(qPrintable(path), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

inline uid_t ownerOf(const QString& path)
{
    struct stat st { };
    return ::lstat(qPrintable(path), &st) == 0 ? st.st_uid : uid_t(-1);
}

// The fixture of the cases that run out32_call as an ordinary user; its
// initTestCase() is called by each test class's own.
class LibraryFixture {
protected:
    bool m_unprivileged = false; // an ordinary user can run out32_call here
    QString m_whyNoUnprivileged;

    // Whether a case that needs an ordinary user can run; says why not.
    bool needUnprivileged()
    {
        if (!m_unprivileged)
            qWarning("%s", qPrintable(m_whyNoUnprivileged));
        return m_unprivileged;
    }

    // A temp folder that the ordinary user may write into.
    static void openUp(const QTemporaryDir& dir)
    {
        if (isRoot())
            QCOMPARE(::chown(qPrintable(dir.path()), kNobody, kNobody), 0);
    }

    void checkOrdinaryUser()
    {
        QVERIFY2(QFileInfo(QStringLiteral(OUT32_CALL)).isExecutable(), OUT32_CALL);
        if (!isRoot()) {
            m_unprivileged = true; // the user running the tests is one
        } else {
            const Run r = call({}, {}, true);
            m_unprivileged = r.exitCode == 0;
            m_whyNoUnprivileged = "uid 65534 cannot run " OUT32_CALL ": " + QString::fromUtf8(r.err);
        }
    }
};

} // namespace librarytest
