// SPDX-License-Identifier: MIT
// Where the library looks for the system's files: /proc, /sys and /dev,
// under a test root when one is set, and the numbered entries of their
// folders (parport0, hidraw3, gpiochip12).
#ifndef INPOUT32_SYSTEM_PATHS_H
#define INPOUT32_SYSTEM_PATHS_H

#include <string>
#include <vector>

namespace inpout32 {

// Prefixes a system path (/proc/..., /dev/..., /sys/...) with the value of
// INPOUT32_TEST_ROOT. That variable exists only so that tests can stage a
// fake /proc and /dev; it is empty in normal use.
std::string systemPath(const std::string& path);

// A device path a user's setting names: under the test root when it is in
// /dev, as it is otherwise (a /dev/serial/by-id link is in /dev too).
std::string devicePath(const std::string& path);

struct NumberedEntry {
    long number;
    std::string name; // prefix and number, as in the folder
};

// The entries of systemPath(folder) named prefix and a number (digits
// only), in the order of that number; none when the folder cannot be read.
std::vector<NumberedEntry> numberedEntries(const std::string& folder, const std::string& prefix);

} // namespace inpout32

#endif
