// SPDX-License-Identifier: MIT
#include "platform/file_read.h"

#include "platform/file_lock.h"
#include "platform/shared_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

Fault readWhole(int fd, struct stat st, qsizetype maxSize, QByteArray& bytes)
{
    // A file too large by that status is looked at again before it is refused.
    if (st.st_size > maxSize && ::fstat(fd, &st) != 0)
        return lastSystemFault();
    if (st.st_size > maxSize)
        return tooLargeFault(st.st_size);

    // Room for one byte more than the file holds, so that the end of file is
    // seen at once; the buffer grows if the file does, up to one byte past
    // the bound, which is how a file that grew too large is caught.
    bytes = QByteArray(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(std::min(2 * have, maxSize + 1));
        const qsizetype asked = bytes.size() - have;
        const ssize_t n = posix::retryOnInterrupt(
            [&] { return ::pread(fd, bytes.data() + have, size_t(asked), off_t(have)); });
        if (n == 0)
            break;
        if (n < 0)
            return lastSystemFault();
        have += n;
        if (have > maxSize)
            return tooLargeFault(have);
        // Fewer bytes than asked, ending where the file's size said: the end
        // of a regular file, with no second read to see it.
        if (n < asked && have == st.st_size)
            break;
    }
    bytes.resize(have);
    return {};
}

QByteArray readFileShared(const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait)
{
    HeldRead read;
    return read.read(name, rules, lockWait);
}

namespace {

// Opens name under a shared lock and reads it whole into bytes; st gets the
// file's status, direct whether name led to it without a link.
Fault readLocked(const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait,
    posix::UniqueFd& file, QByteArray& bytes, struct stat& st, bool* direct = nullptr)
{
    if (const Fault fault = openLocked(name, O_RDONLY, LOCK_SH, lockWait, file, st, direct))
        return fault;
    return readWhole(file.get(), st, rules.maxSize, bytes);
}

} // namespace

HeldRead::~HeldRead()
{
    if (folderLocked_)
        watch_->releaseFolder();
}

QByteArray HeldRead::read(const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait)
{
    if (watch_ && watch_->unchanged(name)) {
        folderLocked_ = true;
        return watch_->bytes();
    }
    if (watch_)
        watch_->beforeRead();
    posix::UniqueFd file;
    QByteArray bytes;
    struct stat st { };
    bool direct = false;
    if (const Fault fault = readLocked(name, rules, lockWait, file, bytes, st, &direct)) {
        if (watch_)
            watch_->readFailed();
        throwFault(rules.cannotOpen, name, fault, rules);
    }
    if (watch_)
        watch_->readWhole(name, bytes, st, direct);
    file_ = std::move(file);
    return bytes;
}

FileContent readFileIfExists(const std::string& name, const FileRules& rules)
{
    posix::UniqueFd file;
    QByteArray bytes;
    struct stat st { };
    const Fault fault = readLocked(name, rules, kLockWait, file, bytes, st);
    if (fault.is(ENOENT))
        return FileContent {};
    if (fault)
        throwFault(rules.cannotOpen, name, fault, rules);
    return FileContent { true, bytes };
}

} // namespace platform
