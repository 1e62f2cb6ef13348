// SPDX-License-Identifier: MIT
// The lamp's port line: the data register of the first parallel port.
#pragma once

#include "inpout32.h"

namespace lamp {

// LPT1's data register, as the port library names it.
inline constexpr short kLampPort = INPOUT32_LAMP_PORT;
// D0 (connector pin 2) high and D1-D7 low: the lamp on.
inline constexpr short kLampOn = 1;
// All eight data lines low: the lamp off.
inline constexpr short kLampOff = 0;

} // namespace lamp
