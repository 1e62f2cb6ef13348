// SPDX-License-Identifier: MIT
// Whole-file reads of an open, locked file, for the readers of
// shared_file.h and for FileUpdate.
#pragma once

#include "platform/file_fault.h"

#include <QByteArray>

#include <sys/stat.h>

namespace platform {

// Reads the whole of the open, locked file fd from its start into bytes. st
// is its status from before the lock, when a writer may still have been at
// work. A file of more than maxSize bytes is refused, and read no further
// than one byte past the bound.
Fault readWhole(int fd, struct stat st, qsizetype maxSize, QByteArray& bytes);

} // namespace platform
