// SPDX-License-Identifier: MIT
// What both guest programs need to call Out32 and time it.
#pragma once

#include "inpout32.h"

#include <time.h>

#include <cstdlib>

namespace guest {

// A number written in decimal, hex (0x) or octal (0).
inline long number(const char* s)
{
    return std::strtol(s, nullptr, 0);
}

inline double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Calls Out32 and returns how long the call took, in ms.
inline double timedOut32(long port, long value)
{
    const double t0 = nowMs();
    Out32(short(port), short(value));
    return nowMs() - t0;
}

} // namespace guest
