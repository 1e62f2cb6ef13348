// Out32 with its outcome, for the inpout32 tool: the whole call as Out32
// makes it (settings, trace, backend, its one line on stderr).
#ifndef INPOUT32_OUT32_H
#define INPOUT32_OUT32_H

#include "internal.h"

namespace inpout32 {

// Ok only when the byte reached the port.
Outcome writePort(uint16_t port, uint8_t value);

// The line a write's outcome is reported with; forcedBy names the setting
// that chose a backend that must not fall back, empty under auto.
std::string reportLine(const Outcome& outcome, const std::string& forcedBy);

} // namespace inpout32

#endif
