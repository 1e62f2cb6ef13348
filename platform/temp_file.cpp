// SPDX-License-Identifier: MIT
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

constexpr std::string_view kMarker { ".partial-save-" };
constexpr size_t kRandomLetters = 8;

// A save's clean-up reads at most this many names of the folder, and looks
// closer (opens, locks) at no more than kMaxLookedAt of them, so that a
// folder crowded with names costs a save about a millisecond while it may
// hold the file's lock. In a folder of more names a leftover may stay.
constexpr int kMaxNamesRead = 4096;
constexpr int kMaxLookedAt = 16;

bool isLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether name is a temporary file name of a save of base:
// ".<base>.partial-save-XXXXXXXX", the X's letters and digits.
bool isTempName(std::string_view name, std::string_view base)
{
    if (name.size() != 1 + base.size() + kMarker.size() + kRandomLetters || name.front() != '.'
        || name.substr(1, base.size()) != base || name.substr(1 + base.size(), kMarker.size()) != kMarker)
        return false;
    const std::string_view random = name.substr(1 + base.size() + kMarker.size());
    return std::all_of(random.begin(), random.end(), isLetterOrDigit);
}

// Removes the temporary files that saves of base left in folder when they
// were killed. Only a file that a save of this user made can be taken: a
// regular file of that name's shape with one link, of this user or of
// owner (the file's, whom a save gives its temporary file), in a folder
// where no other user can have put a name. A saver holds its temporary
// file locked from the moment it has made sure of its name until the save
// is over, so a file this process can lock belongs to no living save.
// Best effort: a file that cannot be opened, locked or removed here stays.
void removeAbandonedTempFiles(int folder, const std::string& base, uid_t owner)
{
    struct stat folderStatus { };
    if (::fstatat(folder, "", &folderStatus, AT_EMPTY_PATH) != 0 || othersMayWrite(folderStatus))
        return;
    posix::UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (!dir)
        return;
    listing.release(); // closedir closes it
    const auto madeBySave = [owner](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == owner);
    };
    const int dirFd = ::dirfd(dir);
    int lookedAt = 0;
    for (int read = 0; read < kMaxNamesRead && lookedAt < kMaxLookedAt; ++read) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        struct stat opened {
        }, now {};
        // Never opened unless it is a regular file: opening a device can act.
        if (!isTempName(entry->d_name, base)
            || ::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !madeBySave(now))
            continue;
        ++lookedAt;
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        // Open for writing where it may be, as NFS grants an exclusive lock
        // only then; a saver could write its own file.
        posix::UniqueFd file(::openat(dirFd, entry->d_name, O_WRONLY | kFlags));
        if (!file.valid() && (errno == EACCES || errno == EPERM))
            file.reset(::openat(dirFd, entry->d_name, O_RDONLY | kFlags));
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !madeBySave(opened))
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
    if (!name_.empty())
        ::unlinkat(folder_, name_.c_str(), 0); // while still locked, so no clean-up races it
}

Fault TempFile::create(int folder, const std::string& name, mode_t mode, uid_t owner)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    removeAbandonedTempFiles(folder, name, owner);
    std::random_device random;
    const std::string stem = "." + name + std::string(kMarker);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem;
        for (size_t i = 0; i < kRandomLetters; ++i)
            candidate += kLetters[random() % (sizeof kLetters - 1)];
        file_.reset(::openat(folder, candidate.c_str(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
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
        if (::fstatat(folder, candidate.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(made, now))
            continue;
        folder_ = folder;
        name_ = candidate;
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
    if (::renameat2(folder_, name_.c_str(), folder_, target.c_str(), mustNotExist ? RENAME_NOREPLACE : 0)
        == 0) {
        name_.clear();
    } else if (errno == EINVAL && mustNotExist) {
        // A file system without RENAME_NOREPLACE: link() refuses an
        // existing name too.
        if (::linkat(folder_, name_.c_str(), folder_, target.c_str(), 0) == 0) {
            ::unlinkat(folder_, name_.c_str(), 0);
            name_.clear();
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
    posix::UniqueFd standIn(::openat(
        folder_, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!standIn.valid())
        return lastSystemFault();
    Fault fault = lockWithBoundedWait(standIn.get(), LOCK_EX, kLockWait);
    if (!fault && ::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0)
        fault = lastSystemFault();
    if (fault) {
        ::unlinkat(folder_, target.c_str(), 0);
        return fault;
    }
    name_.clear();
    return {};
}

} // namespace platform
