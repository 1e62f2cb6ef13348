// SPDX-License-Identifier: MIT
// A GPIO chip as the mapping names it (a path, a name or a label) and its
// lines: opened, described for diagnostics, the mapping's lines found on it
// and the first of them in use. Nothing here requests a line.
#ifndef INPOUT32_GPIO_CHIP_H
#define INPOUT32_GPIO_CHIP_H

#include "inpout32/gpio_mapping.h"
#include "inpout32/internal.h"

#include "posix/unique_fd.h"

#include <linux/gpio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace inpout32 {

extern const char* const kGpioAccessFix;

// A uAPI name field (label, name, consumer) as a string.
std::string text(const char* field);

// The chips under /dev, in the order of their numbers: gpiochipN.
std::vector<std::string> chipNames();

// Opens a chip and reads its info; none open, errno kept, on failure.
posix::UniqueFd openChipAt(const std::string& path, gpiochip_info& info);

// "gpiochip2 [cp2112_gpio]".
std::string describe(const gpiochip_info& info);

struct Chip {
    posix::UniqueFd fd;
    gpiochip_info info {};
};

// Opens the chip and finds the mapping's lines on it: offsets[i] carries
// mapping.lines[i].
Outcome findLines(const GpioMapping& mapping, Chip& chip, std::vector<uint32_t>& offsets);

// The first mapped line that is in use, with its consumer; empty when all are free.
std::string busyLine(const Chip& chip, const std::vector<uint32_t>& offsets);

} // namespace inpout32

#endif
