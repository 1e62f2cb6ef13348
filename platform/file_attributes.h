// SPDX-License-Identifier: MIT
// What a file carries besides its bytes (owner, mode, ACL, extended
// attributes), and how a new file is given the same.
#pragma once

#include "platform/file_fault.h"

#include <sys/stat.h>

namespace platform {

// Gives the new file newFd all that the old one (oldFd, of status old)
// carries: owner, mode, ACL and extended attributes, and takes away those
// it got from its folder (a default ACL) that the old one lacks.
// Fault::CannotKeep when any of it cannot be had here (another owner,
// attributes of a namespace this user may not set, a file system that
// keeps no modes and gave the new file another one).
Fault keepWhatTheFileCarries(int newFd, int oldFd, const struct stat& old);

} // namespace platform
