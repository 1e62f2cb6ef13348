// SPDX-License-Identifier: MIT
// The mapping of the data register 0x378 onto GPIO lines, and the rules
// that need no chip: parsing it and turning a byte into line levels.
#ifndef INPOUT32_GPIO_MAPPING_H
#define INPOUT32_GPIO_MAPPING_H

#include "inpout32/internal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inpout32 {

constexpr size_t kMaxGpioLines = 8;

struct GpioLineSpec {
    std::string name; // the line's name on the chip; empty when given by offset
    uint32_t offset = 0; // the offset, when name is empty
    bool activeLow = false; // written "!3" or "!D0": a 1 bit drives the line low
};

struct GpioMapping {
    std::string chip; // a path (has a '/'), a name (gpiochipN) or a label
    std::vector<GpioLineSpec> lines; // lines[i] carries bit i of the value, D0 first
};

// "<chip>:<line>[,<line>...]", one to eight lines, each an offset or a line
// name, '!' in front for active-low; blanks around the parts are ignored.
// The chip is everything before the last ':', so a label may hold one.
// Unusable, saying what was wrong and what was expected, when it does not
// parse; out is then empty.
Outcome parseGpioMapping(std::string_view text, GpioMapping& out);

// The physical level of each line for value, bit i for lines[i]: bit i of
// value, inverted on an active-low line.
uint64_t lineLevels(const GpioMapping& mapping, uint8_t value);

// How the chip is written: "/dev/gpiochip2" is a path, "gpiochip2" a name
// under /dev, anything else a label to look for.
enum class ChipKind { Path, Name, Label };
ChipKind chipKind(const std::string& chip);

// "D0" for a named line, "3" for an offset, with '!' when active-low.
std::string lineText(const GpioLineSpec& line);

} // namespace inpout32

#endif
