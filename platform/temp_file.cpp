#include "platform/temp_file.h"

#include "platform/file_lock.h"
#include "platform/file_path.h"
#include "platform/shared_file.h"

#include <algorithm>
#include <random>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Whether name is a temporary file name of a save of base: ".<base>.XXXXXX",
// the X's letters and digits.
bool isTempName(std::string_view name, std::string_view base)
{
    constexpr size_t kRandom = 6;
    if (name.size() != base.size() + 2 + kRandom || name.front() != '.' || name.substr(1, base.size()) != base
        || name[base.size() + 1] != '.')
        return false;
    const std::string_view random = name.substr(base.size() + 2);
    return std::all_of(random.begin(), random.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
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
        struct stat opened {
        }, now {};
        // Never opened unless it is a regular file: opening a device can act.
        if (!isTempName(entry->d_name, base)
            || ::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode))
            continue;
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        // Open for writing where it may be, as NFS grants an exclusive lock
        // only then; a saver could write its own file.
        posix::UniqueFd file(::openat(dirFd, entry->d_name, O_WRONLY | kFlags));
        if (!file.valid() && (errno == EACCES || errno == EPERM))
            file.reset(::openat(dirFd, entry->d_name, O_RDONLY | kFlags));
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Locked, and still the file of that name: no saver can take it now.
        if (::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, now))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace

Fault writeAllAt(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = posix::retryOnInterrupt(
            [&] { return ::pwrite(fd, data + done, static_cast<size_t>(bytes.size() - done), done); });
        if (n < 0)
            return lastSystemFault();
        done += n;
    }
    return {};
}

TempFile::~TempFile()
{
    if (!path_.empty())
        ::unlink(path_.c_str()); // while still locked, so no clean-up races it
}

Fault TempFile::create(const std::string& target, mode_t mode)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    removeAbandonedTempFiles(folderOf(target), baseOf(target));
    std::random_device random;
    const std::string stem = folderOf(target) + "/." + baseOf(target) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = stem;
        for (int i = 0; i < 6; ++i)
            path += kLetters[random() % (sizeof kLetters - 1)];
        file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (!file_.valid()) {
            if (errno != EEXIST)
                break;
            continue;
        }
        // Another save's clean-up may have locked and removed the file in
        // the instant before this lock: then it is made anew. A file system
        // without locks leaves it unlocked, and no clean-up can lock it
        // either.
        struct stat made {
        }, now {};
        if (::fstat(file_.get(), &made) != 0)
            break;
        if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        if (::stat(path.c_str(), &now) != 0 || !sameFile(made, now))
            continue;
        path_ = path;
        return {};
    }
    const Fault fault = lastSystemFault();
    file_.reset();
    return fault;
}

Fault TempFile::write(const QByteArray& bytes)
{
    if (const Fault fault = writeAllAt(file_.get(), bytes))
        return fault;
    return ::fsync(file_.get()) == 0 ? Fault {} : lastSystemFault();
}

Fault TempFile::replace(const std::string& target, bool mustNotExist)
{
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), mustNotExist ? RENAME_NOREPLACE : 0)
        == 0) {
        path_.clear();
    } else if (errno == EINVAL && mustNotExist) {
        // A file system without RENAME_NOREPLACE: link() refuses an
        // existing name too.
        if (::link(path_.c_str(), target.c_str()) == 0) {
            ::unlink(path_.c_str());
            path_.clear();
        } else if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP) {
            if (const Fault fault = replaceStandIn(target))
                return fault;
        } else {
            return lastSystemFault();
        }
    } else {
        return lastSystemFault();
    }
    file_.reset();
    return {};
}

// For a file system with neither RENAME_NOREPLACE nor hard links (FAT): an
// empty file takes the missing name exclusively, locked, and this one is
// renamed over it. A reader meanwhile sees it empty, never cut.
Fault TempFile::replaceStandIn(const std::string& target)
{
    posix::UniqueFd standIn(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!standIn.valid())
        return lastSystemFault();
    Fault fault = lockWithBoundedWait(standIn.get(), LOCK_EX, kLockWait);
    if (!fault && ::rename(path_.c_str(), target.c_str()) != 0)
        fault = lastSystemFault();
    if (fault) {
        ::unlink(target.c_str());
        return fault;
    }
    path_.clear();
    return {};
}

} // namespace platform
