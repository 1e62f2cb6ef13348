// SPDX-License-Identifier: MIT
#include "platform/change_watch.h"

#include <algorithm>
#include <array>
#include <climits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

namespace platform {

namespace {

// Local file systems: every change to them goes through this kernel, which
// reports it. Network and FUSE file systems are left out.
bool reportsEveryWriter(const struct statfs& fs)
{
    constexpr std::array<unsigned long, 7> local { EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
        TMPFS_MAGIC, F2FS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC };
    return std::find(local.begin(), local.end(), static_cast<unsigned long>(fs.f_type)) != local.end();
}

// Everything that changes a name in the folder, a file's bytes, links or
// rights, or the folder itself; opens and reads change nothing.
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE
    | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Room for at least one event with the longest name.
struct EventBuffer {
    alignas(struct inotify_event) char bytes[sizeof(struct inotify_event) + NAME_MAX + 1];
};

} // namespace

bool ChangeWatch::setUp()
{
    folder_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs { };
    if (!folder_.valid() || ::fstatfs(folder_.get(), &fs) != 0 || !reportsEveryWriter(fs))
        return false;
    events_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The working folder by its name "." once, right after it was opened:
    // the programs never change their working folder.
    return events_.valid() && ::inotify_add_watch(events_.get(), ".", kChanges) >= 0;
}

void ChangeWatch::noteLoss(const char* events, ssize_t size)
{
    for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        // The folder is gone or unmounted: its watch is, too.
        if (event->mask & (IN_IGNORED | IN_UNMOUNT))
            unusable_ = true;
        at += ssize_t(sizeof(struct inotify_event) + event->len);
    }
}

void ChangeWatch::takeEvents()
{
    EventBuffer buffer;
    for (;;) {
        const ssize_t n = posix::retryOnInterrupt(
            [&] { return ::read(events_.get(), buffer.bytes, sizeof buffer.bytes); });
        if (n <= 0)
            return;
        noteLoss(buffer.bytes, n);
    }
}

bool ChangeWatch::unchanged(const std::string& name)
{
    if (!armed_ || unusable_ || name != name_ || skipped_ + 1 >= kWholeReadEvery)
        return false;
    // A click holds the folder exclusively from before its port write.
    if (::flock(folder_.get(), LOCK_SH | LOCK_NB) != 0)
        return false;
    EventBuffer buffer;
    const ssize_t n = ::read(events_.get(), buffer.bytes, sizeof buffer.bytes);
    if (n < 0 && errno == EAGAIN) {
        ++skipped_;
        return true;
    }
    // Something changed (or the watch failed): the whole read that follows
    // takes the rest of what is queued.
    noteLoss(buffer.bytes, n);
    releaseFolder();
    return false;
}

void ChangeWatch::releaseFolder()
{
    ::flock(folder_.get(), LOCK_UN);
}

void ChangeWatch::beforeRead()
{
    armed_ = false;
    watchedBefore_ = events_.valid() && !unusable_;
    // Whatever was queued happened before this read, which sees it.
    if (watchedBefore_)
        takeEvents();
}

void ChangeWatch::readWhole(
    const std::string& name, const QByteArray& bytes, const struct stat& file, bool direct)
{
    if (!events_.valid() && !unusable_ && !setUp()) {
        unusable_ = true;
        events_.reset();
        folder_.reset();
    }
    armed_ = watchedBefore_ && !unusable_ && direct && S_ISREG(file.st_mode) && file.st_nlink == 1
        && name.find('/') == std::string::npos;
    name_ = name;
    bytes_ = bytes;
    skipped_ = 0;
}

void ChangeWatch::readFailed()
{
    armed_ = false;
}

} // namespace platform
