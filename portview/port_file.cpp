#include "port_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portview {

namespace {
QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

PortFileLocation locatePortFile()
{
    PortFileLocation where;
    const QString explicitFile = env("INPOUT32_VIRTUAL_FILE");
    if (!explicitFile.isEmpty()) {
        where.file = explicitFile;
        return where;
    }
    const QString runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        where.folder = runtime + QStringLiteral("/inpout32");
    } else {
        where.folder = QStringLiteral("/tmp/inpout32-%1").arg(getuid());
        where.guarded = true;
    }
    where.file = where.folder + QStringLiteral("/ports");
    return where;
}

std::optional<quint8> readPort(const QString& file, int port)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unsigned char byte = 0;
    const ssize_t n = ::pread(fd, &byte, 1, off_t(port));
    ::close(fd);
    if (n != 1)
        return std::nullopt;
    return quint8(byte);
}

QString writePort(const PortFileLocation& where, quint8 value, int port)
{
    const QByteArray file = QFile::encodeName(where.file);
    int fd = -1;
    if (where.folder.isEmpty()) {
        fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else {
        const QByteArray folder = QFile::encodeName(where.folder);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(where.folder, systemError());
        const int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (where.guarded ? O_NOFOLLOW : 0);
        const int dfd = ::open(folder.constData(), dirFlags);
        if (dfd < 0)
            return QStringLiteral("cannot open %1: %2").arg(where.folder, systemError());
        if (where.guarded) {
            struct stat st {};
            if (::fstat(dfd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 022)) {
                ::close(dfd);
                return QStringLiteral("refusing %1: not owned by this user or writable by others")
                    .arg(where.folder);
            }
        }
        fd = ::openat(dfd, "ports", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ::close(dfd);
    }
    if (fd < 0)
        return QStringLiteral("cannot open %1: %2").arg(where.file, systemError());

    QString error;
    struct stat st {};
    const unsigned char byte = value;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        error = QStringLiteral("%1 is not a regular file").arg(where.file);
    else if (st.st_size < kPortFileSize && ::ftruncate(fd, kPortFileSize) != 0)
        error = QStringLiteral("cannot size %1: %2").arg(where.file, systemError());
    else if (::pwrite(fd, &byte, 1, off_t(port)) != 1)
        error = QStringLiteral("cannot write %1: %2").arg(where.file, systemError());
    ::close(fd);
    return error;
}

} // namespace portview
