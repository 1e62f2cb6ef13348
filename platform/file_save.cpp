// SPDX-License-Identifier: MIT
#include "platform/file_save.h"

#include "platform/file_attributes.h"
#include "platform/file_lock.h"

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

// Opens the file of that name in place's folder, as a save found it there.
Fault openTarget(const Place& place, Target& target)
{
    target = Target {};
    target.file.reset(
        ::openat(place.dir(), place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!target.file.valid()) {
        target.missing = errno == ENOENT;
        return target.missing ? Fault {} : lastSystemFault();
    }
    if (::fstat(target.file.get(), &target.st) != 0)
        return lastSystemFault();
    return {};
}

// Whether the file at place, which must be the locked one, still holds
// expected byte for byte: Fault::Changed when not.
Fault compareWithFile(const Place& place, const struct stat& locked, const QByteArray& expected)
{
    const Fault changed { Fault::Changed };
    posix::UniqueFd file(
        ::openat(place.dir(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st { };
    if (!file.valid() || ::fstat(file.get(), &st) != 0)
        return lastSystemFault();
    if (!sameFile(st, locked) || st.st_size != expected.size())
        return changed;
    char chunk[4096];
    qsizetype offset = 0;
    for (;;) {
        const ssize_t n = posix::retryOnInterrupt([&] { return ::read(file.get(), chunk, sizeof chunk); });
        if (n < 0)
            return lastSystemFault();
        if (n == 0)
            return offset == expected.size() ? Fault {} : changed;
        if (offset + n > expected.size() || std::memcmp(chunk, expected.constData() + offset, n) != 0)
            return changed;
        offset += n;
    }
}

// Makes a rename survive a power cut. A failure here does not undo the
// save, so it is not reported.
void syncFolder(int folder)
{
    const posix::UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

// Rewrites the locked file in place, for when no temporary file can take
// its place. The space is reserved first, so a full disk or quota fails
// before a byte changes.
Fault rewriteInPlace(int fd, const struct stat& st, const QByteArray& bytes)
{
    if (!bytes.isEmpty()) {
        const int rc
            = posix::retryOnInterrupt([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes.size()); });
        // A file system that cannot reserve space still overwrites blocks
        // the file already has without needing new ones.
        if (rc != 0 && !(errno == EOPNOTSUPP && bytes.size() <= st.st_size))
            return lastSystemFault();
    }
    if (const Fault fault = writeAllAt(fd, bytes))
        return fault;
    if (::ftruncate(fd, bytes.size()) != 0 || ::fsync(fd) != 0)
        return lastSystemFault();
    return {};
}

// A folder that takes no new file, or a new file that cannot be given what
// the old one carries: the file is rewritten in place instead.
bool goesInPlace(const Fault& fault)
{
    return fault.kind == Fault::CannotKeep || fault.is(EACCES) || fault.is(EPERM) || fault.is(EROFS);
}

} // namespace

Save::Save(const std::string& name, const QByteArray& bytes, const FileRules& rules,
    const FileContent* basedOn, const struct stat* locked)
    : name_(name)
    , bytes_(bytes)
    , rules_(rules)
    , basedOn_(basedOn)
    , locked_(locked)
{
}

Fault Save::prepare()
{
    // A file its own loads would refuse is never written.
    if (bytes_.size() > rules_.maxSize)
        return tooLargeFault(bytes_.size());
    target_ = Target {};
    const Fault opened = openByRule(name_, O_WRONLY, place_, target_.file);
    target_.missing = opened.is(ENOENT) && !place_.name.empty();
    if (opened && !target_.missing)
        return opened;
    if (!target_.missing && ::fstat(target_.file.get(), &target_.st) != 0)
        return lastSystemFault();
    if (!target_.missing && !S_ISREG(target_.st.st_mode))
        return notRegularFault(target_.st);

    // The new content goes to a temporary file and is flushed before the
    // file is locked, so readers wait only for the switch-over. It is
    // rewritten in place instead where a rename would cut a second hard
    // link off, where the folder takes no new file, or where the new file
    // cannot be given all that the old one carries.
    if (!target_.missing && target_.st.st_nlink != 1)
        return {};
    temp_ = std::make_unique<TempFile>();
    const uid_t owner = target_.missing ? ::geteuid() : target_.st.st_uid;
    if (const Fault fault = temp_->create(place_.dir(), place_.name, target_.missing ? 0666 : 0600, owner)) {
        folderFault_ = fault;
        temp_.reset();
        return target_.missing || !goesInPlace(fault) ? fault : Fault {};
    }
    if (!target_.missing) {
        const Fault kept = keepWhatTheFileCarries(temp_->fd(), target_.file.get(), target_.st);
        if (kept.kind == Fault::CannotKeep) {
            temp_.reset();
            return {};
        }
        if (kept)
            return kept;
    }
    return temp_->write(bytes_);
}

// Locks the file now at the path exclusively. Another saver may rename a
// new file over the path while this one waits, leaving the lock on a file
// that is gone; then the new one is opened and locked. The file may be
// missing afterwards.
Fault Save::lockCurrentFile()
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (const Fault fault = lockWithBoundedWait(target_.file.get(), LOCK_EX, kLockWait))
            return fault;
        struct stat now { };
        if (::fstatat(place_.dir(), place_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(now, target_.st))
            return {};
        if (const Fault fault = openTarget(place_, target_))
            return fault;
        if (target_.missing)
            return {};
    }
    return systemFault(EWOULDBLOCK);
}

Fault Save::lockAndCheck()
{
    if (!target_.missing) {
        if (locked_) {
            // Replaced by a program that takes no lock since the read.
            if (!sameFile(target_.st, *locked_))
                return { Fault::Changed };
        } else if (const Fault fault = lockCurrentFile()) {
            return fault;
        }
        // Its owner and mode as they are now, not as prepare() found them:
        // a chmod or chown meanwhile is kept by the switch-over.
        if (!target_.missing && ::fstat(target_.file.get(), &target_.st) != 0)
            return lastSystemFault();
    }
    if (!basedOn_)
        return {};
    if (target_.missing || !basedOn_->exists)
        return target_.missing == !basedOn_->exists ? Fault {} : Fault { Fault::Changed };
    return compareWithFile(place_, target_.st, basedOn_->bytes);
}

// The temporary file renamed over the file, which may be another saver's,
// renamed in while this one waited: it is given what that one carries.
Fault Save::replaceWithTempFile()
{
    if (const Fault fault = keepWhatTheFileCarries(temp_->fd(), target_.file.get(), target_.st))
        return fault;
    if (const Fault fault = temp_->replace(place_.name, false))
        return fault;
    target_.file.reset(); // readers may go on before the folder is flushed
    syncFolder(place_.dir());
    return {};
}

Fault Save::switchOver()
{
    if (temp_ && target_.missing) {
        const Fault fault = temp_->replace(place_.name, basedOn_ != nullptr);
        if (fault.is(EEXIST))
            return { Fault::Changed };
        if (fault)
            return fault;
        syncFolder(place_.dir());
        return {};
    }
    if (target_.missing) // removed meanwhile, and its folder takes no new file
        return folderFault_ ? folderFault_ : systemFault(ENOENT);
    if (temp_) {
        const Fault fault = replaceWithTempFile();
        if (!fault)
            return {};
        if (!goesInPlace(fault)) // EPERM: another owner, or a sticky folder
            return fault;
    }
    return rewriteInPlace(target_.file.get(), target_.st, bytes_);
}

Fault Save::run()
{
    if (const Fault fault = prepare())
        return fault;
    if (const Fault fault = lockAndCheck())
        return fault;
    return switchOver();
}

void writeFileExclusive(
    const std::string& name, const QByteArray& bytes, const FileRules& rules, const FileContent* basedOn)
{
    if (const Fault fault = Save(name, bytes, rules, basedOn).run())
        throwFault(rules.cannotCreate, name, fault, rules);
}

} // namespace platform
