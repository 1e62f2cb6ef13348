// SPDX-License-Identifier: MIT
#include "platform/file_lock.h"

#include "platform/file_path.h"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

namespace platform {

bool sameFile(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fault lockWithBoundedWait(int fd, int operation, std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // LOCK_NB keeps flock from blocking past the deadline. The try comes before the time
        // check, so a wait of zero still makes one attempt.
        if (posix::retryOnInterrupt([&] { return ::flock(fd, operation | LOCK_NB); }) == 0)
            return {};
        // Saved at once, before another call can change errno.
        const int error = errno;
        const auto now = Clock::now();
        if (error != EWOULDBLOCK || now >= deadline)
            return systemFault(error);
        // Never past the deadline: a short wait stays short.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - now));
    }
}

Fault openLocked(const std::string& name, int flags, int lockOperation, std::chrono::milliseconds lockWait,
    posix::UniqueFd& file, struct stat& opened, bool* direct)
{
    using Clock = std::chrono::steady_clock;
    // One deadline for all attempts: a file replaced again and again doesn't start the wait anew.
    const auto deadline = Clock::now() + lockWait;
    for (int attempt = 0;; ++attempt) {
        Place place;
        if (const Fault fault = openByRule(name, flags, place, file))
            return fault;
        if (::fstat(file.get(), &opened) != 0)
            return lastSystemFault();
        if (!S_ISREG(opened.st_mode))
            return notRegularFault(opened);
        const auto left = std::max<Clock::duration>(Clock::duration::zero(), deadline - Clock::now());
        // Rounded up, so that 0.4 ms left counts as 1 ms and not as none.
        if (const Fault fault = lockWithBoundedWait(
                file.get(), lockOperation, std::chrono::ceil<std::chrono::milliseconds>(left)))
            return fault;
        // The name is compared after the lock is had, since a rename may come during the wait. On
        // a mismatch openByRule closes file, which drops the old lock; the tenth attempt keeps
        // what it locked.
        struct stat now { };
        // A name that leads nowhere now is opened again, to fail as it should.
        if ((::fstatat(place.dir(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
                && sameFile(now, opened))
            || attempt == 9) {
            // A link "a" to "b" beside it leaves place.folder unset too, but place.name is then
            // "b", so both tests are needed.
            if (direct)
                *direct = !place.folder.valid() && place.name == name;
            return {};
        }
    }
}

posix::UniqueFd lockFolderOf(const Place& place, std::chrono::milliseconds wait)
{
    // Opened anew for reading, because flock doesn't work on the O_PATH descriptors that the walk
    // leaves in place.
    posix::UniqueFd folder(::openat(place.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid() && lockWithBoundedWait(folder.get(), LOCK_EX, wait))
        folder.reset();
    return folder;
}

} // namespace platform
