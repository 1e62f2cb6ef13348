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

QByteArray HeldRead::read(const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait)
{
    posix::UniqueFd file;
    struct stat st { };
    QByteArray bytes;
    Fault fault = openLocked(name, O_RDONLY, LOCK_SH, lockWait, file, st);
    if (!fault)
        fault = readWhole(file.get(), st, rules.maxSize, bytes);
    if (fault)
        throwFault(rules.cannotOpen, name, fault, rules);
    file_ = std::move(file);
    return bytes;
}

FileContent readFileIfExists(const std::string& name, const FileRules& rules)
{
    struct stat st { };
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT)
        return FileContent {};
    return FileContent { true, readFileShared(name, rules) };
}

} // namespace platform
