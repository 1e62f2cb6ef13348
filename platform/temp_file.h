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

// A new file next to the one it will replace, named ".<name>.XXXXXX",
// locked by this process while it lives, and removed again unless it was
// renamed into place.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the file next to target with mode, after removing those of
    // killed saves of target.
    Fault create(const std::string& target, mode_t mode);
    bool made() const { return file_.valid(); }
    int fd() const { return file_.get(); }

    // Writes bytes and flushes them to the disk.
    Fault write(const QByteArray& bytes);

    // Renames the file over target; with mustNotExist only while target
    // does not exist (EEXIST: it exists now). Once in place the file is
    // closed, and with it its lock let go, so readers need not wait for the
    // rest of the save.
    Fault replace(const std::string& target, bool mustNotExist);

private:
    Fault replaceStandIn(const std::string& target);

    posix::UniqueFd file_;
    std::string path_;
};

} // namespace platform
