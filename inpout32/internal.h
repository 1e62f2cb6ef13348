// Internal interface between Out32 and its backends. Nothing here is exported
// from the shared library; portview links the virtual port part statically.
#ifndef INPOUT32_INTERNAL_H
#define INPOUT32_INTERNAL_H

#include "gpio_mapping.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace inpout32 {

enum class Result {
    Written,  // the byte reached the port
    Skipped,  // the port is there but was busy: this write is dropped
    Unusable, // this backend cannot reach the port; why says what fixes it
};

struct Outcome {
    Result result;
    std::string why; // one line, without the "inpout32: " prefix; empty: already said
};

// Prints "inpout32: <line>" on stderr, once per distinct line per process.
void diagnoseOnce(const std::string &line);

// The text as a diagnostic may quote it: control bytes, C1 controls and
// bytes that are not UTF-8 escaped (\x1b), cut after about max characters
// with a "…".
std::string printable(std::string_view text, size_t max = 80);

// A file named by a user's setting, opened under the rules of openUserFile.
struct UserFile {
    int fd = -1;
    int folderFd = -1;    // O_PATH: the folder the file was found in
    std::string name;     // its name there
    bool direct = false;  // no symlink on the way, not in /: folderFd/name is where the path leads
};

// Opens path (flags and mode as for open) for a setting
// such as the trace: symlinks only of this user or of root are followed, a
// new file is created only in a folder no other user may write, and
// anything but a regular file is refused without blocking. what names the
// file in the one-line why ("trace file").
Outcome openUserFile(const std::string &path, int flags, mode_t mode, const char *what, UserFile &out);

// Fork: every lock of the library is taken before a fork and let go in
// both processes after it, so that a child never inherits a lock that a
// thread it does not have was holding. In the child the threads of the
// library are gone too: ppdev starts its claim worker afresh.
void virtualLockForFork();
void virtualUnlockAfterFork();
void ppdevLockForFork();
void ppdevUnlockAfterFork(bool child);
void gpioLockForFork();
void gpioUnlockAfterFork();

// Prefixes a system path (/proc/..., /dev/..., /sys/...) with the value of
// INPOUT32_TEST_ROOT. That variable exists only so that tests can stage a
// fake /proc and /dev; it is empty in normal use.
std::string systemPath(const std::string &path);

// Where the virtual port file lives.
struct VirtualTarget {
    std::string folder;   // folder created on demand (0700); empty for an explicit file
    std::string file;     // full path of the 65,536-byte file
    bool guarded = false; // shared /tmp: the folder must be ours and private
};

VirtualTarget virtualTarget();
Outcome virtualWrite(const VirtualTarget &target, uint16_t port, uint8_t value);
Outcome ppdevWrite(uint16_t port, uint8_t value);
Outcome directWrite(uint16_t port, uint8_t value);

// The GPIO lines that carry the data register 0x378.
struct GpioTarget {
    GpioMapping mapping;
    bool hold = false;   // request once and keep the lines until exit
    std::string problem; // set when there is no usable mapping: every write says this
};

Outcome gpioWrite(const GpioTarget &target, uint16_t port, uint8_t value);

} // namespace inpout32

#endif
