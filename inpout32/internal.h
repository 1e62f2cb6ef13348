// SPDX-License-Identifier: MIT
// Internal interface of the port library: the one result shape, the one
// diagnostic channel, and the helpers every backend shares. Nothing here is
// exported from the shared library; portview and the inpout32 tool link the
// static core that holds it.
#ifndef INPOUT32_INTERNAL_H
#define INPOUT32_INTERNAL_H

#include "inpout32/core.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace inpout32 {

using Clock = std::chrono::steady_clock;
// A call never blocks its caller for longer than this (plus its own work).
constexpr auto kCallBudget = std::chrono::milliseconds(90);

inline Outcome unusable(std::string why)
{
    return { Result::Unusable, std::move(why) };
}

inline Outcome skipped(std::string why)
{
    return { Result::Skipped, std::move(why) };
}

// Prints "inpout32: <line>" on stderr, once per distinct line per process,
// or once per topic when topic is given.
void diagnoseOnce(const std::string& line, const char* topic = nullptr);

// Blanks (space, tab, CR) cut from both ends.
std::string_view trimmed(std::string_view text);

// What an errno of a device's open or ioctl tells a user, for the advice
// that goes with it.
enum class ErrnoAdvice {
    Missing, // ENOENT, ENXIO, ENODEV: no such device (a module to load, a device to plug in)
    Denied, // EACCES, EPERM: this user may not open it (a group to join)
    Other,
};

constexpr ErrnoAdvice adviceFor(int err)
{
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ErrnoAdvice::Missing;
    case EACCES:
    case EPERM:
        return ErrnoAdvice::Denied;
    default:
        return ErrnoAdvice::Other;
    }
}

// The same file: device and inode.
inline bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file named by a user's setting, opened under the rules of openUserFile.
struct UserFile {
    int fd = -1;
    int folderFd = -1; // O_PATH: the folder the file was found in
    std::string name; // its name there
    bool direct = false; // no symlink on the way, not in /: folderFd/name is where the path leads
};

// Opens path (flags and mode as for open) for a setting such as the trace:
// symlinks only of this user or of root are followed; in a folder where
// other users may add names, a file is made or used only as the kernel's
// protected_regular rule allows (file_rules.cpp has the cases); anything
// but a regular file is refused without blocking. what names the file in
// the one-line why ("trace file").
Outcome openUserFile(const std::string& path, int flags, mode_t mode, const char* what, UserFile& out);

} // namespace inpout32

#endif
