// SPDX-License-Identifier: MIT
#include "portview/port_file.h"

#include "inpout32/core.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace portview {

// The library's own rules, in Qt's types.
PortFileLocation locatePortFile()
{
    const inpout32::VirtualTarget target = inpout32::virtualTarget(inpout32::loadSettings());
    PortFileLocation where;
    where.file = QFile::decodeName(target.file.c_str());
    where.folder = QFile::decodeName(target.folder.c_str());
    where.guarded = target.guarded;
    return where;
}

std::optional<quint8> readPort(const QString& file, int port)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    // A file that exists but cannot be opened gives the same empty result as a missing one.
    if (fd < 0)
        return std::nullopt;
    unsigned char byte = 0;
    const ssize_t n = ::pread(fd, &byte, 1, off_t(port));
    ::close(fd);
    // Past the end of the file pread returns 0, so a short file gives no value instead of the 0
    // that byte starts with.
    if (n != 1)
        return std::nullopt;
    return quint8(byte);
}

QString writePort(const PortFileLocation& where, quint8 value, int port)
{
    // Built from the location the caller holds, not from settings loaded again, so the write goes
    // to the file that location names.
    inpout32::VirtualTarget target;
    target.file = QFile::encodeName(where.file).toStdString();
    target.folder = QFile::encodeName(where.folder).toStdString();
    target.guarded = where.guarded;
    // port must lie in 0 to 65535: the cast drops higher bits, so 65536 would write port 0.
    const inpout32::Outcome outcome = inpout32::virtualWrite(target, uint16_t(port), value);
    if (outcome.ok())
        return QString();
    return QString::fromLocal8Bit(outcome.why.c_str());
}

} // namespace portview
