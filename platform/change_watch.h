// SPDX-License-Identifier: MIT
// Lets a reader that reads one file twenty times a second skip the file
// while the kernel reports no change in its folder: the clock's tick then
// makes two flock calls and one read of the watch instead of opening,
// locking, checking and reading config.lamp.
//
// A read is skipped only when all of this holds, and otherwise made whole:
// - the last read was whole and succeeded, and the watch was in place
//   before it began;
// - the file is a plain name in the working folder, reached without a
//   symbolic link, with one hard link (so every write to it goes through
//   this folder's entry and is reported on the folder's watch);
// - the folder is on a local file system that reports every writer's
//   change (not NFS, CIFS, FUSE and the like, whose other clients' writes
//   the kernel never hears of);
// - no event was queued on the folder since that read, checked while this
//   reader holds the folder's shared flock, which FileUpdate takes
//   exclusively before a click's port write and keeps until its save is in
//   place: a click is never undone by a skipped tick;
// - fewer than kWholeReadEvery reads were skipped since the last whole one.
//   inotify(7) reports no write made through a shared memory mapping, so
//   such a change is followed within that many reads.
//
// The watch holds the working folder open (no more than being the working
// folder already does; the file itself is never held) and an inotify
// descriptor, which keeps no disk busy. Used on one thread.
#pragma once

#include "posix/unique_fd.h"

#include <QByteArray>

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

class ChangeWatch {
public:
    // Whole reads come at least this often: skipped reads in a row at most
    // one fewer. At the clock's 50 ms, a second.
    static constexpr int kWholeReadEvery = 20;

    ChangeWatch() = default;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Whether the read of name may be skipped; the bytes of the last whole
    // read are then what it holds, and the folder's shared lock is held
    // until releaseFolder().
    bool unchanged(const std::string& name);
    const QByteArray& bytes() const { return bytes_; }
    void releaseFolder();

    // Around a whole read: before it opens the file, and after it, with
    // what it read (the file's status and whether its name in the working
    // folder led to it directly) or, on a failure, nothing.
    void beforeRead();
    void readWhole(const std::string& name, const QByteArray& bytes, const struct stat& file, bool direct);
    void readFailed();

private:
    bool setUp();
    // Reads everything queued.
    void takeEvents();
    // Marks the watch unusable if the events read say it is gone.
    void noteLoss(const char* events, ssize_t size);

    posix::UniqueFd folder_; // the working folder, for its flock
    posix::UniqueFd events_; // inotify, on the working folder
    bool unusable_ = false; // the watch cannot be had or was lost: never skip
    bool watchedBefore_ = false; // in place when the current whole read began
    bool armed_ = false; // the last whole read may stand for the next ones
    int skipped_ = 0;
    std::string name_;
    QByteArray bytes_;
};

} // namespace platform
