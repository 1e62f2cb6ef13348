// SPDX-License-Identifier: MIT
// The parallel ports the kernel has registered and the one a write to an
// I/O port address goes to: /proc/sys/dev/parport/parportN/base-addr.
#ifndef INPOUT32_PPDEV_PORTS_H
#define INPOUT32_PPDEV_PORTS_H

#include "inpout32/internal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace inpout32 {

struct ParallelPort {
    int number = -1;
    unsigned base = 0;
};

// Registered ports, in the order of N.
std::vector<ParallelPort> registeredPorts();

// "/dev/parportN", as diagnostics name it (not under the test root).
std::string deviceOf(const ParallelPort& p);

// The registered port that a write to I/O port `port` goes to: the first
// whose data register (base) it is, else the first whose control register
// (base+2) it is; the request that writes that register.
struct PortMatch {
    ParallelPort port;
    unsigned long request = 0; // PPWDATA or PPWCONTROL
};

// The port a write to port goes to, from the last call's match or a look
// through the registered ports; Unusable, saying why, when there is none.
Outcome matchPort(uint16_t port, PortMatch& out);

// The last call's match is guarded by a lock of its own.
void lockMatchForFork();
void unlockMatchAfterFork();

} // namespace inpout32

#endif
