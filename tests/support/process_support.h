// SPDX-License-Identifier: MIT
// Helpers for tests that run a program of ours in a child process; Qt Core
// only, so that the port library's tests, which need no window, can use them.
#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace testsupport {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

// Starts program with args as nobody:nogroup with no other groups, through
// setpriv(1); only root may.
void startAsNobody(QProcess& process, const QString& program, const QStringList& args);

// The system's text for an errno value in the "C" locale, as a program of
// ours that sets no locale (out32_call, the inpout32 tool) prints it.
QString cLocaleText(int errnoValue);

// The caller's environment without any INPOUT32_* variable or runtime
// folder, with configHome as XDG_CONFIG_HOME (by default one that does not
// exist: no settings file of the user running the tests), then vars (an
// empty value is set, empty).
QProcessEnvironment libraryEnvironment(const QMap<QString, QString>& vars,
    const QString& configHome = QStringLiteral("/nonexistent/inpout32-tests"));

// How a started child ended and what it printed: exitCode -1 when it did
// not start within 10 s, crashed, or ran past a minute (it is then killed).
struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Finished waitForExit(QProcess& process);

} // namespace testsupport
