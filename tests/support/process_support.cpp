// SPDX-License-Identifier: MIT
#include "tests/support/process_support.h"

#include <locale.h>

#include <cstring>

namespace testsupport {

// Runs and collects child processes for tests. A test fills a QProcess, by startAsNobody or by its
// own start with libraryEnvironment, then passes it to waitForExit, which blocks until the end and
// drains both outputs. A failed start of setpriv is not seen here but in waitForExit, as exitCode
// -1.
void startAsNobody(QProcess& process, const QString& program, const QStringList& args)
{
    process.start(QStringLiteral("setpriv"),
        QStringList { QStringLiteral("--reuid=%1").arg(kNobodyUid),
            QStringLiteral("--regid=%1").arg(kNogroupGid), QStringLiteral("--clear-groups"), program }
            + args);
}

QString cLocaleText(int errnoValue)
{
    // The text may belong to the locale object, so it is converted into a QString before
    // freelocale.
    const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const QString text = QString::fromLocal8Bit(strerror_l(errnoValue, c));
    freelocale(c);
    return text;
}

QProcessEnvironment libraryEnvironment(const QMap<QString, QString>& vars, const QString& configHome)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing from env does not disturb the loop.
    for (const QString& k : env.keys())
        if (k.startsWith(QLatin1String("INPOUT32_")))
            env.remove(k);
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

Finished waitForExit(QProcess& process)
{
    Finished f;
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
        process.kill();
        // Waits again so that the killed child has ended before the caller destroys process.
        process.waitForFinished();
        return f;
    }
    f.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    f.out = process.readAllStandardOutput();
    f.err = process.readAllStandardError();
    return f;
}

} // namespace testsupport
