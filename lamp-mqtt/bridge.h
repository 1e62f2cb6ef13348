// SPDX-License-Identifier: MIT
// lamp-mqtt: a set from the broker does what the panel's click does, and
// every change of config.lamp, whoever made it, is published. One thread,
// one poll loop over the broker's socket, an inotify watch on the working
// folder and the stop signals: idle, it waits in poll.
#pragma once

#include <string>

namespace bridge {

// What --help prints.
std::string usage();

// The program: 0 after SIGTERM or SIGINT (offline published), 2 on a bad
// command line or unusable settings, 1 when it cannot watch the folder.
int run(int argc, char* argv[]);

} // namespace bridge
