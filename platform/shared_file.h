// SPDX-License-Identifier: MIT
// Whole-file reads and writes with the sharing rules the lamp programs rely
// on: a read holds a shared lock, a write an exclusive one while it puts the
// new content in place, so a reader sees the old content or the new one,
// whole. Files are opened, read or written whole, and closed inside one call
// (or, for a FileUpdate, inside the one event that reads and saves).
// Reads and saves alike follow a symbolic link only if it belongs to this
// user or to root, or lies in a folder no other user may write; another
// user's link is refused, so that nobody can steer them to a file of the
// user's (file_path.h).
#pragma once

#include "platform/change_watch.h"
#include "platform/file_fault.h"

#include "posix/unique_fd.h"

#include <QByteArray>

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

struct Place;

// A file operation that failed; what() is the message the user is shown,
// in the locale's encoding (paths are bytes and need not be UTF-8).
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read or write that gave up waiting for another process's lock: a
// conflict of a moment, unless it goes on.
class FileBusy : public FileError {
public:
    using FileError::FileError;
};

// How long a read or write waits for a conflicting lock before it fails,
// unless the caller passes its own wait. A reader holds its lock for one
// whole read, so a real conflict lasts microseconds; a longer one is
// reported.
inline constexpr std::chrono::milliseconds kLockWait { 100 };

// How long a FileUpdate waits for readers: a HeldRead may keep its lock
// through a port write, which the port library bounds at about 100 ms.
inline constexpr std::chrono::milliseconds kUpdateLockWait { 250 };

// What the caller's files are: the most bytes one may hold, and the words
// of the messages about them. The lamp's are lamp::kStateFileRules
// (common/state_file.h).
struct FileRules {
    // A file of more bytes is refused on reading without being read whole,
    // never cut, and never written.
    qsizetype maxSize;
    const char* cannotOpen; // a read failed: "<cannotOpen> "<full path>". <reason>"
    const char* cannotCreate; // a save failed, leaving the file unchanged
    const char* changedMeanwhile; // the reason when another program changed the file since it was read
    std::string (*tooLarge)(qint64 size); // the reason when size bytes are over maxSize
};

// Reads the whole regular file under a shared lock, waiting at most
// lockWait for a writer's lock; FileBusy when the wait runs out. A file
// replaced while the reader waited is opened again, so the bytes are those
// the name leads to once the lock is had, never those of a file a writer
// has just put aside. A file of more than rules.maxSize bytes is refused
// without being read whole. Nothing stays open once it returns.
// Throws FileError "<rules.cannotOpen> "<full path>". <reason>".
QByteArray readFileShared(
    const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait = kLockWait);

// A read whose shared lock is kept until the read is destroyed, for an
// event that acts on what it read before a writer may change it: the
// clock's tick holds it until the port carries the state the file
// records, so that a click, which locks the file before its own port
// write, never comes between the tick's read and its write.
class HeldRead {
public:
    HeldRead() = default;
    // A read that may be skipped while watch reports no change since its
    // last whole read (change_watch.h): its bytes are then the last ones,
    // and the folder's shared lock stands for the file's.
    explicit HeldRead(ChangeWatch& watch)
        : watch_(&watch)
    {
    }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;
    ~HeldRead();

    // As readFileShared(name, rules, lockWait); the lock stays. Once per
    // object.
    QByteArray read(
        const std::string& name, const FileRules& rules, std::chrono::milliseconds lockWait = kLockWait);

private:
    ChangeWatch* watch_ = nullptr;
    bool folderLocked_ = false;
    posix::UniqueFd file_;
};

// What a file held when it was read: its exact bytes, or nothing when it
// did not exist.
struct FileContent {
    bool exists = false;
    QByteArray bytes;
};

// Like readFileShared, but a missing file reads as FileContent{} instead of
// failing, so that a save can create it.
FileContent readFileIfExists(const std::string& name, const FileRules& rules);

// Replaces the content of the regular file with exactly bytes, or creates
// it. The file never holds anything but its old content or the new one,
// whatever happens during the save (no space, an I/O error, a signal, a
// crash): the bytes go to a temporary file in the same folder, are flushed
// to the disk and renamed over the file. A symbolic link stays and its
// target gets the bytes; the file keeps its mode, owner, ACL and extended
// attributes. A file this process may not write is refused, even where the
// folder would allow the rename. Where the file can be written but its
// folder cannot, or a rename would lose a second hard link or anything the
// file carries that the new file cannot be given here, it is rewritten in
// place after its space is reserved, so that a full disk leaves it
// unchanged. More than rules.maxSize bytes, which no load would read, are
// refused with the load's reason.
// Writers hold an exclusive lock on the file for the switch-over, waiting
// up to kLockWait for readers.
// With basedOn, the file is replaced only while it still holds what was
// read there (or is still missing), so no change made by another program
// since is overwritten unseen.
// Throws FileError "<rules.cannotCreate> "<full path>". <reason>"; the
// file is then unchanged.
void writeFileExclusive(const std::string& name, const QByteArray& bytes, const FileRules& rules,
    const FileContent* basedOn = nullptr);

// One read-and-save of a file, locked from before the read until the save
// has put the new content in place, so that no reader sees the old content
// once the update has begun: the panel takes it before its port write, and
// the clock cannot read the old state back to the port meanwhile.
// The lock is taken when the update is made (waiting up to kUpdateLockWait) and
// held until it is destroyed, within the one event that makes it. A missing
// file is not locked; the save then creates it only if it is still missing.
class FileUpdate {
public:
    FileUpdate(const std::string& name, const FileRules& rules);
    FileUpdate(const FileUpdate&) = delete;
    FileUpdate& operator=(const FileUpdate&) = delete;

    // What the file holds now; a missing file reads as FileContent{}.
    // Throws FileError "<rules.cannotOpen> ...", also when the lock could
    // not be had (FileBusy).
    FileContent read();

    // As writeFileExclusive(name, bytes, rules, <what read() returned>),
    // the lock being held already. Throws FileError "<rules.cannotCreate> ...".
    void write(const QByteArray& bytes);

private:
    void lockFolder(const Place& place);

    std::string name_;
    FileRules rules_;
    posix::UniqueFd file_; // the locked file, none when it was missing
    struct stat locked_ { }; // its status when it was locked
    posix::UniqueFd folder_; // its folder, locked exclusively (none if it could not be)
    Fault fault_; // why it could not be opened or locked
    FileContent read_;
    bool haveRead_ = false;
};

// The system's text for errno value, without trailing blanks, line breaks
// and full stops.
std::string systemErrorText(int errnoValue);

} // namespace platform
