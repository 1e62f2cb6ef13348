// SPDX-License-Identifier: MIT
// The HID relay boards' call: find the board the mapping names, take it,
// read it back and set the mapped channels. It runs on the relay backend's
// deadline worker: a feature report to a board that does not answer
// sleeps in the kernel for 5 s, which nothing but a signal cuts short.
#ifndef INPOUT32_RELAY_HID_H
#define INPOUT32_RELAY_HID_H

#include "inpout32/deadline_worker.h"
#include "inpout32/relay_mapping.h"

namespace inpout32 {

// One call's whole exchange with a HID board; send false: find and take
// the board only. Everything learnt about a problem is found before the
// first command goes out; once the job is cancelled nothing more is sent.
Outcome hidCall(
    const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline, DeadlineWorker::Job& job);

} // namespace inpout32

#endif
