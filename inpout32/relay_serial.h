// SPDX-License-Identifier: MIT
// The serial relay boards' call (LCUS, four bytes per switch at 9600 8N1),
// made from the caller's thread: the descriptor is non-blocking and every
// wait is bounded by the call's deadline.
#ifndef INPOUT32_RELAY_SERIAL_H
#define INPOUT32_RELAY_SERIAL_H

#include "inpout32/deadline_worker.h"
#include "inpout32/relay_mapping.h"

namespace inpout32 {

// One open, the line set, the board locked, the commands of every mapped
// channel in one write, drained, closed; send false: open and check that
// it is a tty only, its line left as it is. A board that does not take its
// bytes by the deadline has them flushed and the write skipped; the close
// of its descriptor, which may still wait for bytes in flight, is left to
// closer's thread.
Outcome serialCall(
    const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline, DeadlineWorker& closer);

} // namespace inpout32

#endif
