// SPDX-License-Identifier: MIT
// The locks that readers and writers of a file share: flock(2) locks,
// waited for within a bound.
#pragma once

#include "platform/file_fault.h"
#include "platform/file_path.h"

#include "posix/unique_fd.h"

#include <chrono>
#include <string>

#include <sys/stat.h>

namespace platform {

// Whether a and b are the status of one file.
bool sameFile(const struct stat& a, const struct stat& b);

// Takes the lock (LOCK_SH or LOCK_EX), retrying for at most wait; the
// errno value EWOULDBLOCK when the wait ran out.
Fault lockWithBoundedWait(int fd, int operation, std::chrono::milliseconds wait);

// Opens name as a regular file with flags, its symbolic links followed
// under the rule of openByRule (file_path.h), and takes the lock into file. A
// writer may rename a new file over the name while this one waits for the
// lock, which then is a lock on the file it put aside: the name is looked
// up again, and the new file opened, within the same wait. opened gets the
// file's status as it was just before the lock was taken; direct, if
// given, whether name is a single name in the working folder that led to
// the file without a symbolic link.
Fault openLocked(const std::string& name, int flags, int lockOperation, std::chrono::milliseconds lockWait,
    posix::UniqueFd& file, struct stat& opened, bool* direct = nullptr);

// Takes an exclusive lock on the folder that place stands in, for as long
// as the returned descriptor is open, waiting at most wait; none when the
// folder cannot be opened or the lock cannot be had. It keeps readers that
// skip the file while its folder reports no change (change_watch.h) out of
// an update.
posix::UniqueFd lockFolderOf(const Place& place, std::chrono::milliseconds wait);

} // namespace platform
