// SPDX-License-Identifier: MIT
// The library's one entry point.
#include "inpout32.h"
#include "inpout32/core.h"

extern "C" void Out32(short port, short value)
{
    try {
        inpout32::writePort(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
    } catch (...) {
        // Out of memory or no thread for the ppdev claim: the write is lost,
        // the caller writes again at its next tick.
    }
}
