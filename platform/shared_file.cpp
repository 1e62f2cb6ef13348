#include "shared_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Closes the descriptor on every path out of a read or write.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and returns close()'s result, so a failed flush is seen.
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Absolute path of name: relative names are taken in the current folder.
std::string fullPathOf(const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return name;
    std::string folder;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folder = cwd;
        std::free(cwd);
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + name;
}

std::string failure(const char* what, const std::string& name, const std::string& reason)
{
    return std::string(what) + " \"" + fullPathOf(name) + "\". " + reason;
}

// A FIFO or a device named like the state file would block the caller or
// feed it without end, so only regular files are read or written.
std::string notRegularReason(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return systemErrorText(EISDIR);
    return "Not a regular file";
}

// Why a file of size bytes (at least) is not read.
std::string tooLargeReason(qint64 size)
{
    return systemErrorText(EFBIG) + ": " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxReadSize) + " bytes a state file may hold; shorten the file";
}

// Takes the lock, retrying for at most wait. Returns 0 or the errno value.
int lockWithBoundedWait(int fd, int operation, std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        const int error = errno;
        if (error == EINTR)
            continue;
        const auto now = Clock::now();
        if (error != EWOULDBLOCK || now >= deadline)
            return error;
        // Never past the deadline: a short wait stays short.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - now));
    }
}

// Opens name as a regular file with flags and takes the lock, or throws
// "<what> "<full path>". <reason>". opened, if given, gets the file's status
// as it was just before the lock was taken.
Descriptor openLocked(const std::string& name, int flags, int lockOperation, const char* what,
                      std::chrono::milliseconds lockWait = kLockWait, struct stat* opened = nullptr)
{
    Descriptor file(::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (file.get() < 0)
        throw FileError(failure(what, name, systemErrorText(errno)));

    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw FileError(failure(what, name, systemErrorText(errno)));
    if (!S_ISREG(st.st_mode))
        throw FileError(failure(what, name, notRegularReason(st)));
    if (const int error = lockWithBoundedWait(file.get(), lockOperation, lockWait))
        throw FileError(failure(what, name, systemErrorText(error)));
    if (opened)
        *opened = st;
    return file;
}

} // namespace

std::string systemErrorText(int errnoValue)
{
    std::string text = std::strerror(errnoValue);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'
                             || text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    return text;
}


QByteArray readFileShared(const std::string& name, std::chrono::milliseconds lockWait)
{
    constexpr const char* kWhat = "Cannot open file";
    struct stat st {};
    Descriptor file = openLocked(name, O_RDONLY, LOCK_SH, kWhat, lockWait, &st);
    // That size was taken before the lock, while a writer may have been at
    // work: a file too large is looked at again before it is refused.
    if (st.st_size > kMaxReadSize && ::fstat(file.get(), &st) != 0)
        throw FileError(failure(kWhat, name, systemErrorText(errno)));
    if (st.st_size > kMaxReadSize)
        throw FileError(failure(kWhat, name, tooLargeReason(st.st_size)));

    // Room for one byte more than the file holds, so that the end of file is
    // seen at once; the buffer grows if the file does, up to one byte past
    // the limit, which is how a file that grew too large is caught.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(std::min(2 * have, kMaxReadSize + 1));
        const qsizetype asked = bytes.size() - have;
        const ssize_t n = ::read(file.get(), bytes.data() + have, size_t(asked));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(failure(kWhat, name, systemErrorText(errno)));
        }
        have += n;
        if (have > kMaxReadSize)
            throw FileError(failure(kWhat, name, tooLargeReason(have)));
        // Fewer bytes than asked, ending where the file's size said: the end
        // of a regular file, with no second read to see it.
        if (n < asked && have == st.st_size)
            break;
    }
    bytes.resize(have);
    return bytes;
}

void writeFileExclusive(const std::string& name, const QByteArray& bytes)
{
    constexpr const char* kWhat = "Cannot create file";
    // No O_TRUNC: truncating before the lock is held would cut a file that a
    // reader is in the middle of.
    Descriptor file = openLocked(name, O_WRONLY | O_CREAT, LOCK_EX, kWhat);
    if (::ftruncate(file.get(), 0) != 0)
        throw FileError(failure(kWhat, name, systemErrorText(errno)));

    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(failure(kWhat, name, systemErrorText(errno)));
        }
        data += n;
        left -= n;
    }
    if (file.close() != 0)
        throw FileError(failure(kWhat, name, systemErrorText(errno)));
}

} // namespace platform
