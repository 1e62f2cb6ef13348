// SPDX-License-Identifier: MIT
// Where a path leads: its symbolic links followed only where no other user
// can have put them, and the file at its end opened.
#pragma once

#include "platform/file_fault.h"

#include "posix/unique_fd.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

// The folder that holds the file a path leads to, open, and the file's name
// in it. A save puts its temporary file in that folder and renames it to
// that name, so a symbolic link stays and its target gets the content.
struct Place {
    posix::UniqueFd folder; // none: the working folder
    std::string name; // a single name; empty until the walk has reached the last one
    std::string shown; // the folder as the walk reached it, for messages ("" the working folder)

    int dir() const { return folder.valid() ? folder.get() : AT_FDCWD; }
};

// Whether a user other than this one and root may add or replace names in
// the folder of that status.
bool othersMayWrite(const struct stat& folder);

// Opens the file that path leads to, with flags (O_NOFOLLOW, O_NONBLOCK,
// O_CLOEXEC and O_NOCTTY added), walking the path one name at a time from
// open folders. A symbolic link on the way, the file's own included, is
// followed only if it belongs to this user or to root, or lies in a folder
// that no other user may write: the kernel's protected_symlinks made strict
// and applied to root too, whose own checks a walk by hand would sidestep.
// Any other link is refused with Fault::ForeignLink. A name that becomes a
// link between two steps is judged as well, never followed unseen.
// On return place is where the walk ended; a failure with ENOENT and
// place.name set means the last name is missing from place's folder.
Fault openByRule(const std::string& path, int flags, Place& place, posix::UniqueFd& file);

} // namespace platform
