// SPDX-License-Identifier: MIT
#include "platform/shared_file.h"

#include "platform/file_lock.h"
#include "platform/file_path.h"
#include "platform/file_read.h"
#include "platform/file_save.h"

#include <fcntl.h>
#include <sys/file.h>

namespace platform {

FileUpdate::FileUpdate(const std::string& name, const FileRules& rules)
    : name_(name)
    , rules_(rules)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Open for writing where it may be: an NFS server grants an
        // exclusive lock only to a writer. A file this user may not write
        // is still read and locked; its save is refused later.
        Place place;
        posix::UniqueFd file;
        Fault opened = openByRule(name, O_RDWR, place, file);
        if (opened.kind == Fault::System && !opened.is(ENOENT))
            opened = openByRule(name, O_RDONLY, place, file);
        if (opened) {
            if (!opened.is(ENOENT)) // a missing file is not locked: the save creates it
                fault_ = opened;
            else
                lockFolder(place);
            return;
        }
        if (::fstat(file.get(), &locked_) != 0) {
            fault_ = lastSystemFault();
            return;
        }
        if (!S_ISREG(locked_.st_mode)) {
            fault_ = notRegularFault(locked_);
            return;
        }
        if ((fault_ = lockWithBoundedWait(file.get(), LOCK_EX, kUpdateLockWait)))
            return;
        // Another saver may have renamed its file in while this one waited.
        struct stat now { };
        if (::fstatat(place.dir(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(now, locked_)) {
            file_ = std::move(file);
            lockFolder(place);
            return;
        }
    }
    fault_ = systemFault(EWOULDBLOCK);
}

void FileUpdate::lockFolder(const Place& place)
{
    // Readers hold it for a moment at a time. Held by another program, it
    // keeps them from skipping: they read the file and wait for its lock.
    // In a folder this user cannot read it cannot be had, and a reader's
    // skipped tick could then write the old state between this update's
    // port write and its save.
    folder_ = lockFolderOf(place, kUpdateLockWait);
}

FileContent FileUpdate::read()
{
    if (fault_)
        throwFault(rules_.cannotOpen, name_, fault_, rules_);
    if (!file_.valid()) { // missing when the update began: whatever stands there now
        read_ = readFileIfExists(name_, rules_);
    } else {
        QByteArray bytes;
        if (const Fault fault = readWhole(file_.get(), locked_, rules_.maxSize, bytes))
            throwFault(rules_.cannotOpen, name_, fault, rules_);
        read_ = FileContent { true, bytes };
    }
    haveRead_ = true;
    return read_;
}

void FileUpdate::write(const QByteArray& bytes)
{
    Save save(name_, bytes, rules_, haveRead_ ? &read_ : nullptr, file_.valid() ? &locked_ : nullptr);
    if (const Fault fault = save.run())
        throwFault(rules_.cannotCreate, name_, fault, rules_);
}

} // namespace platform
