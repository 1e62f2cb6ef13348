#include "shared_file.h"

#include "error_report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

// Closes the descriptor on every path out of a read or write.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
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

// The current folder. A folder removed while the program runs has no path
// any more (getcwd fails), but the kernel still knows its last one, marked
// " (deleted)".
struct CurrentFolder {
    std::string path;
    bool removed = false;
};

CurrentFolder currentFolder()
{
    CurrentFolder folder;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folder.path = cwd;
        std::free(cwd);
        return folder;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link - 1);
    if (n > 0) {
        folder.path.assign(link, static_cast<size_t>(n));
        constexpr std::string_view kDeleted{" (deleted)"};
        if (folder.path.ends_with(kDeleted)) {
            folder.path.resize(folder.path.size() - kDeleted.size());
            folder.removed = true;
        }
    }
    return folder;
}

std::string failure(const char* what, const std::string& name, const std::string& reason)
{
    if (!name.empty() && name.front() == '/')
        return std::string(what) + " \"" + name + "\". " + reason;
    const CurrentFolder folder = currentFolder();
    std::string path = folder.path;
    if (path.empty() || path.back() != '/')
        path += '/';
    std::string message = std::string(what) + " \"" + path + name + "\". " + reason;
    if (folder.removed)
        message += ". The working folder \"" + folder.path
                   + "\" has been removed; start the program in an existing folder";
    return message;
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

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Throws "<what> "<full path>". <reason>", as FileBusy when the reason is
// a lock that was not had in time.
[[noreturn]] void throwFailure(const char* what, const std::string& name, int error)
{
    if (error == EWOULDBLOCK)
        throw FileBusy(failure(what, name, systemErrorText(error)));
    throw FileError(failure(what, name, systemErrorText(error)));
}

// Opens name as a regular file with flags and takes the lock, or throws
// "<what> "<full path>". <reason>". A writer may rename a new file over the
// name while this one waits for the lock, which then is a lock on the file
// it put aside: the name is looked up again, and the new file opened, within
// the same wait. opened, if given, gets the file's status as it was just
// before the lock was taken.
Descriptor openLocked(const std::string& name, int flags, int lockOperation, const char* what,
                      std::chrono::milliseconds lockWait = kLockWait, struct stat* opened = nullptr)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + lockWait;
    for (int attempt = 0;; ++attempt) {
        Descriptor file(::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
        if (file.get() < 0)
            throwFailure(what, name, errno);

        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            throwFailure(what, name, errno);
        if (!S_ISREG(st.st_mode))
            throw FileError(failure(what, name, notRegularReason(st)));
        const auto left = std::max<Clock::duration>(Clock::duration::zero(), deadline - Clock::now());
        if (const int error =
                lockWithBoundedWait(file.get(), lockOperation, std::chrono::ceil<std::chrono::milliseconds>(left)))
            throwFailure(what, name, error);
        struct stat now {};
        // A name that leads nowhere now is opened again, to fail as it should.
        if ((::stat(name.c_str(), &now) == 0 && sameFile(now, st)) || attempt == 9) {
            if (opened)
                *opened = st;
            return file;
        }
    }
}

// ---- Saving ---------------------------------------------------------------

// The folder part and the last part of a path; "config.lamp" lies in ".".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a save must replace: symbolic links followed to the file they
// name (which may not exist yet), so that the link itself stays.
std::string finalTarget(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof link))
            return path;
        const std::string target(link, static_cast<size_t>(n));
        path = target.front() == '/' ? target : folderOf(path) + "/" + target;
    }
    return path; // a loop of links: opening it reports ELOOP
}

// The existing file opened for writing, which is the kernel's own check
// that this process may write it (mode bits for users, the immutable flag
// and read-only mounts for root too), or errno ENOENT when it is missing.
struct Target {
    Descriptor file{-1};
    struct stat st {};
    int error = 0;
    bool missing() const { return error == ENOENT; }
};

Target openTarget(const std::string& path)
{
    Target target;
    target.file = Descriptor(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (target.file.get() < 0)
        target.error = errno;
    else if (::fstat(target.file.get(), &target.st) != 0)
        target.error = errno;
    return target;
}

// Locks the file now at path exclusively. Another saver may rename a new
// file over path while this one waits, leaving the lock on a file that is
// gone; then the new one is opened and locked. Returns 0 (target may now be
// missing) or an errno value.
int lockCurrentFile(Target& target, const std::string& path)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (const int error = lockWithBoundedWait(target.file.get(), LOCK_EX, kLockWait))
            return error;
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && sameFile(now, target.st))
            return 0;
        target = openTarget(path);
        if (target.missing())
            return 0;
        if (target.error)
            return target.error;
    }
    return EWOULDBLOCK;
}

int writeAllAt(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(bytes.size() - done), done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += n;
    }
    return 0;
}

// Whether the file at path, which must be the locked one, still holds
// expected byte for byte. Returns 0 (same), -1 (changed) or an errno value.
int compareWithFile(const std::string& path, const struct stat& locked, const QByteArray& expected)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
        return errno;
    if (!sameFile(st, locked) || st.st_size != expected.size())
        return -1;
    char chunk[4096];
    qsizetype offset = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return offset == expected.size() ? 0 : -1;
        if (offset + n > expected.size() || std::memcmp(chunk, expected.constData() + offset, n) != 0)
            return -1;
        offset += n;
    }
}

// The extended attributes of an open file, by name and value, sorted by
// name; POSIX ACLs are among them (system.posix_acl_access). A file
// system that keeps none reads as having none. Returns 0 or an errno value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

int readAttributes(int fd, Attributes& attributes)
{
    attributes.clear();
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
        names.resize(static_cast<size_t>(size));
        const ssize_t n = ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) // ERANGE: one was added meanwhile
            return errno;
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0 && errno == ENODATA) // removed meanwhile
                break;
            if (size < 0)
                return errno;
            value.resize(static_cast<size_t>(size));
            const ssize_t n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<size_t>(n));
                attributes.emplace_back(name, value);
                break;
            }
            if (errno != ERANGE)
                return errno;
        }
    }
    std::sort(attributes.begin(), attributes.end());
    return 0;
}

const std::string* valueOf(const Attributes& attributes, const std::string& name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

// Whether name is a temporary file name of a save of base: ".<base>.XXXXXX",
// the X's letters and digits.
bool isTempName(std::string_view name, std::string_view base)
{
    constexpr size_t kRandom = 6;
    if (name.size() != base.size() + 2 + kRandom || name.front() != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
        return false;
    const std::string_view random = name.substr(base.size() + 2);
    return std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Removes the temporary files that saves of base left in folder when they
// were killed. A saver holds its temporary file locked from the moment it
// has made sure of its name until the save is over, so a file this process
// can lock belongs to no living save. Best effort: a file that cannot be
// opened, locked or removed here stays.
void removeAbandonedTempFiles(const std::string& folder, const std::string& base)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat opened {}, now {};
        // Never opened unless it is a regular file: opening a device can act.
        if (!isTempName(entry->d_name, base) || ::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(now.st_mode))
            continue;
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        // Open for writing where it may be, as NFS grants an exclusive lock
        // only then; a saver could write its own file.
        Descriptor file(::openat(dirFd, entry->d_name, O_WRONLY | kFlags));
        if (file.get() < 0 && (errno == EACCES || errno == EPERM))
            file = Descriptor(::openat(dirFd, entry->d_name, O_RDONLY | kFlags));
        if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Locked, and still the file of that name: no saver can take it now.
        if (::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, now))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// What keepWhatTheFileCarries returns when the new file cannot carry all
// that the old one does: the rename would lose it, so the save goes in place.
constexpr int kCannotKeep = EPERM;

// A new file next to the one it will replace, named ".<name>.XXXXXX",
// locked by this process while it lives, and removed again unless it was
// renamed into place. Making one first removes those of killed saves.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode)
    {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        removeAbandonedTempFiles(folderOf(target), baseOf(target));
        std::random_device random;
        const std::string stem = folderOf(target) + "/." + baseOf(target) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = stem;
            for (int i = 0; i < 6; ++i)
                path += kLetters[random() % (sizeof kLetters - 1)];
            file_ = Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
            if (file_.get() < 0) {
                if (errno != EEXIST)
                    break;
                continue;
            }
            // Another save's clean-up may have locked and removed the file
            // in the instant before this lock: then it is made anew. A file
            // system without locks leaves it unlocked, and no clean-up can
            // lock it either.
            struct stat made {}, now {};
            if (::fstat(file_.get(), &made) != 0)
                break;
            if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                continue;
            if (::stat(path.c_str(), &now) != 0 || !sameFile(made, now))
                continue;
            path_ = path;
            return;
        }
        error_ = errno;
    }
    ~TempFile()
    {
        if (!path_.empty())
            ::unlink(path_.c_str()); // while still locked, so no clean-up races it
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // 0, or why the file could not be created.
    int error() const { return error_; }

    // Gives the file all that the old one carries: owner, mode, ACL and
    // extended attributes, and takes away those it got from its folder (a
    // default ACL) that the old one lacks. Returns 0, kCannotKeep when any
    // of it cannot be had here (another owner, attributes of a namespace
    // this user may not set, a file system that keeps no modes and gave
    // the new file another one), or an errno value.
    int keepWhatTheFileCarries(const Target& old)
    {
        const int fd = file_.get();
        struct stat own {};
        if (::fstat(fd, &own) != 0)
            return errno;
        if ((own.st_uid != old.st.st_uid || own.st_gid != old.st.st_gid) &&
            ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0)
            return kCannotKeep;
        Attributes wanted, have;
        if (readAttributes(old.file.get(), wanted) != 0 || readAttributes(fd, have) != 0)
            return kCannotKeep;
        for (const auto& [name, value] : have)
            if (!valueOf(wanted, name) && ::fremovexattr(fd, name.c_str()) != 0)
                return kCannotKeep;
        // Mode before the ACL, which sets the mode's group bits as its mask:
        // the old file's mode and ACL agree, so the order changes neither.
        if (::fstat(fd, &own) != 0)
            return errno;
        if ((own.st_mode & 07777) != (old.st.st_mode & 07777) && ::fchmod(fd, old.st.st_mode & 07777) != 0)
            return kCannotKeep;
        for (const auto& [name, value] : wanted) {
            const std::string* now = valueOf(have, name);
            if ((!now || *now != value) && ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
                return kCannotKeep;
        }
        // What the kernel made of it: a setgid bit it dropped, a label it chose.
        if (::fstat(fd, &own) != 0)
            return errno;
        if (readAttributes(fd, have) != 0)
            return kCannotKeep;
        if ((own.st_mode & 07777) != (old.st.st_mode & 07777) || own.st_uid != old.st.st_uid ||
            own.st_gid != old.st.st_gid || have != wanted)
            return kCannotKeep;
        return 0;
    }

    // Writes bytes and flushes them to the disk. Returns 0 or an errno value.
    int write(const QByteArray& bytes)
    {
        if (const int error = writeAllAt(file_.get(), bytes))
            return error;
        return ::fsync(file_.get()) == 0 ? 0 : errno;
    }

    // Renames the file over target; with mustNotExist only while target
    // does not exist. Returns 0 or an errno value (EEXIST: it exists now).
    // Once in place the file is closed, and with it its lock let go, so
    // readers need not wait for the rest of the save.
    int replace(const std::string& target, bool mustNotExist)
    {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), mustNotExist ? RENAME_NOREPLACE : 0) == 0) {
            path_.clear();
        } else if (errno == EINVAL && mustNotExist) {
            // A file system without RENAME_NOREPLACE: link() refuses an
            // existing name too.
            if (::link(path_.c_str(), target.c_str()) == 0) {
                ::unlink(path_.c_str());
                path_.clear();
            } else if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP) {
                if (const int error = replaceStandIn(target))
                    return error;
            } else {
                return errno;
            }
        } else {
            return errno;
        }
        file_.close();
        return 0;
    }

private:
    // For a file system with neither RENAME_NOREPLACE nor hard links (FAT):
    // an empty file takes the missing name exclusively, locked, and this one
    // is renamed over it. A reader meanwhile sees it empty, never cut.
    int replaceStandIn(const std::string& target)
    {
        Descriptor standIn(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (standIn.get() < 0)
            return errno;
        int error = lockWithBoundedWait(standIn.get(), LOCK_EX, kLockWait);
        if (!error && ::rename(path_.c_str(), target.c_str()) != 0)
            error = errno;
        if (error) {
            ::unlink(target.c_str());
            return error;
        }
        path_.clear();
        return 0;
    }

    Descriptor file_{-1};
    std::string path_;
    int error_ = 0;
};

// Makes a rename survive a power cut. A failure here does not undo the
// save, so it is not reported.
void syncFolder(const std::string& folder)
{
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// Rewrites the locked file in place, for when no temporary file can take
// its place. The space is reserved first, so a full disk or quota fails
// before a byte changes. Returns 0 or an errno value.
int rewriteInPlace(int fd, const struct stat& st, const QByteArray& bytes)
{
    if (!bytes.isEmpty()) {
        int rc;
        do
            rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes.size());
        while (rc != 0 && errno == EINTR);
        // A file system that cannot reserve space still overwrites blocks
        // the file already has without needing new ones.
        if (rc != 0 && !(errno == EOPNOTSUPP && bytes.size() <= st.st_size))
            return errno;
    }
    if (const int error = writeAllAt(fd, bytes))
        return error;
    if (::ftruncate(fd, bytes.size()) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

bool refusedByFolder(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

std::string systemErrorText(int errnoValue)
{
    return withoutTrailingBlanksAndFullStops(std::strerror(errnoValue));
}


namespace {

constexpr const char* kCannotOpen = "Cannot open file";

// Reads the whole of the open, locked file from its start. st is its
// status from before the lock, when a writer may still have been at work.
QByteArray readWhole(int fd, struct stat st, const std::string& name)
{
    // A file too large by that status is looked at again before it is refused.
    if (st.st_size > kMaxReadSize && ::fstat(fd, &st) != 0)
        throw FileError(failure(kCannotOpen, name, systemErrorText(errno)));
    if (st.st_size > kMaxReadSize)
        throw FileError(failure(kCannotOpen, name, tooLargeReason(st.st_size)));

    // Room for one byte more than the file holds, so that the end of file is
    // seen at once; the buffer grows if the file does, up to one byte past
    // the limit, which is how a file that grew too large is caught.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(std::min(2 * have, kMaxReadSize + 1));
        const qsizetype asked = bytes.size() - have;
        const ssize_t n = ::pread(fd, bytes.data() + have, size_t(asked), off_t(have));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(failure(kCannotOpen, name, systemErrorText(errno)));
        }
        have += n;
        if (have > kMaxReadSize)
            throw FileError(failure(kCannotOpen, name, tooLargeReason(have)));
        // Fewer bytes than asked, ending where the file's size said: the end
        // of a regular file, with no second read to see it.
        if (n < asked && have == st.st_size)
            break;
    }
    bytes.resize(have);
    return bytes;
}

} // namespace

QByteArray readFileShared(const std::string& name, std::chrono::milliseconds lockWait)
{
    struct stat st {};
    const Descriptor file = openLocked(name, O_RDONLY, LOCK_SH, kCannotOpen, lockWait, &st);
    return readWhole(file.get(), st, name);
}

HeldRead::~HeldRead()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QByteArray HeldRead::read(const std::string& name, std::chrono::milliseconds lockWait)
{
    struct stat st {};
    Descriptor file = openLocked(name, O_RDONLY, LOCK_SH, kCannotOpen, lockWait, &st);
    QByteArray bytes = readWhole(file.get(), st, name);
    fd_ = file.release();
    return bytes;
}

FileContent readFileIfExists(const std::string& name)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT)
        return FileContent{};
    return FileContent{true, readFileShared(name)};
}

namespace {

constexpr const char* kCannotCreate = "Cannot create file";

// Saves bytes as writeFileExclusive does. locked, when given, is the status
// of the file that the caller has held locked since basedOn was read there;
// the save then takes no lock of its own.
void save(const std::string& name, const QByteArray& bytes, const FileContent* basedOn, const struct stat* locked)
{
    constexpr const char* kWhat = kCannotCreate;
    constexpr const char* kChanged =
        "It was changed by another program since it was read, and was left as it is; try again";
    const auto fail = [&](int error) { return FileError(failure(kWhat, name, systemErrorText(error))); };
    // A file its own loads would refuse is never written.
    if (bytes.size() > kMaxReadSize)
        throw FileError(failure(kWhat, name, tooLargeReason(bytes.size())));
    const std::string path = finalTarget(name);

    Target target = openTarget(path);
    if (target.error && !target.missing())
        throw fail(target.error);
    if (!target.missing() && !S_ISREG(target.st.st_mode))
        throw FileError(failure(kWhat, name, notRegularReason(target.st)));

    // The new content goes to a temporary file and is flushed before the
    // file is locked, so readers wait only for the switch-over. It is
    // rewritten in place instead where a rename would cut a second hard
    // link off, where the folder takes no new file, or where the new file
    // cannot be given all that the old one carries (owner, mode, ACL,
    // extended attributes).
    std::unique_ptr<TempFile> temp;
    int folderError = 0;
    if (target.missing() || target.st.st_nlink == 1) {
        temp = std::make_unique<TempFile>(path, target.missing() ? 0666 : 0600);
        if (temp->error()) {
            folderError = temp->error();
            if (target.missing() || !refusedByFolder(folderError))
                throw fail(folderError);
            temp.reset();
        } else {
            const int owner = target.missing() ? 0 : temp->keepWhatTheFileCarries(target);
            if (owner == kCannotKeep)
                temp.reset();
            else if (owner)
                throw fail(owner);
            else if (const int error = temp->write(bytes))
                throw fail(error);
        }
    }

    if (!target.missing()) {
        if (locked) {
            // Replaced by a program that takes no lock since the read.
            if (!sameFile(target.st, *locked))
                throw FileError(failure(kWhat, name, kChanged));
        } else if (const int error = lockCurrentFile(target, path)) {
            throw fail(error);
        }
    }
    if (basedOn) {
        const int changed = target.missing() ? (basedOn->exists ? -1 : 0)
                            : basedOn->exists ? compareWithFile(path, target.st, basedOn->bytes)
                                              : -1;
        if (changed > 0)
            throw fail(changed);
        if (changed < 0)
            throw FileError(failure(kWhat, name, kChanged));
    }

    if (temp && target.missing()) {
        const int error = temp->replace(path, basedOn != nullptr);
        if (error == EEXIST)
            throw FileError(failure(kWhat, name, kChanged));
        if (error)
            throw fail(error);
        syncFolder(folderOf(path));
        return;
    }
    if (target.missing()) // removed meanwhile, and its folder takes no new file
        throw fail(folderError ? folderError : ENOENT);

    if (temp) {
        // The file locked may be another saver's, renamed in while this one waited.
        int error = temp->keepWhatTheFileCarries(target);
        if (!error)
            error = temp->replace(path, false);
        if (!error) {
            target.file.close(); // readers may go on before the folder is flushed
            syncFolder(folderOf(path));
            return;
        }
        if (!refusedByFolder(error)) // EPERM: another owner, or a sticky folder
            throw fail(error);
    }
    if (const int error = rewriteInPlace(target.file.get(), target.st, bytes))
        throw fail(error);
}

} // namespace

void writeFileExclusive(const std::string& name, const QByteArray& bytes, const FileContent* basedOn)
{
    save(name, bytes, basedOn, nullptr);
}

FileUpdate::FileUpdate(const std::string& name) : name_(name)
{
    // The file a save replaces: a symbolic link's target, as there.
    const std::string path = finalTarget(name);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Open for writing where it may be: an NFS server grants an
        // exclusive lock only to a writer. A file this user may not write
        // is still read and locked; its save is refused later.
        constexpr int kFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        Descriptor file(::open(path.c_str(), O_RDWR | kFlags));
        if (file.get() < 0 && errno != ENOENT)
            file = Descriptor(::open(path.c_str(), O_RDONLY | kFlags));
        if (file.get() < 0) {
            if (errno != ENOENT) // a missing file is not locked: the save creates it
                reason_ = systemErrorText(errno);
            return;
        }
        if (::fstat(file.get(), &locked_) != 0) {
            reason_ = systemErrorText(errno);
            return;
        }
        if (!S_ISREG(locked_.st_mode)) {
            reason_ = notRegularReason(locked_);
            return;
        }
        if (const int error = lockWithBoundedWait(file.get(), LOCK_EX, kUpdateLockWait)) {
            reason_ = systemErrorText(error);
            busy_ = error == EWOULDBLOCK;
            return;
        }
        // Another saver may have renamed its file in while this one waited.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && sameFile(now, locked_)) {
            fd_ = file.release();
            return;
        }
    }
    reason_ = systemErrorText(EWOULDBLOCK);
    busy_ = true;
}

FileUpdate::~FileUpdate()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileContent FileUpdate::read()
{
    if (busy_)
        throw FileBusy(failure(kCannotOpen, name_, reason_));
    if (!reason_.empty())
        throw FileError(failure(kCannotOpen, name_, reason_));
    // Missing when the update began: whatever stands there now.
    read_ = fd_ >= 0 ? FileContent{true, readWhole(fd_, locked_, name_)} : readFileIfExists(name_);
    haveRead_ = true;
    return read_;
}

void FileUpdate::write(const QByteArray& bytes)
{
    save(name_, bytes, haveRead_ ? &read_ : nullptr, fd_ >= 0 ? &locked_ : nullptr);
}

} // namespace platform
