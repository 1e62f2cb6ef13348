// SPDX-License-Identifier: MIT
// The temporary file a save writes before it renames it over the file,
// and the clean-up of those that killed saves left behind.
#pragma once

#include "platform/file_fault.h"

#include "posix/unique_fd.h"

#include <QByteArray>

#include <string>

#include <sys/types.h>

namespace platform {

// Writes bytes at the start of fd, all of them.
Fault writeAllAt(int fd, const QByteArray& bytes);

// A new file next to the one it will replace, named
// ".<name>.partial-save-XXXXXXXX" (letters and digits): a shape nobody
// gives a file of theirs by chance, which the clean-up looks for. Locked by this process while it lives, and
// removed again unless it was renamed into place.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the file with mode in folder (AT_FDCWD: the working folder),
    // which must stay open while this lives, next to name there, after
    // removing those of killed saves of name. owner is the file's owner,
    // to whom a save may have given its temporary file.
    Fault create(int folder, const std::string& name, mode_t mode, uid_t owner);
    bool made() const { return file_.valid(); }
    int fd() const { return file_.get(); }

    // Writes bytes and flushes them to the disk.
    Fault write(const QByteArray& bytes);

    // Renames the file over target, a name in its folder; with mustNotExist
    // only while target does not exist (EEXIST: it exists now). Once in
    // place the file is closed, and with it its lock let go, so readers
    // need not wait for the rest of the save.
    Fault replace(const std::string& target, bool mustNotExist);

private:
    Fault replaceStandIn(const std::string& target);

    posix::UniqueFd file_;
    int folder_ = -1;
    std::string name_; // empty once renamed into place
};

} // namespace platform
