// SPDX-License-Identifier: MIT
// Parsing the GPIO mapping; nothing here touches a chip.
#include "inpout32/gpio_mapping.h"
#include "inpout32/internal.h"
#include "inpout32/mapping_text.h"

#include <linux/gpio.h>

namespace inpout32 {

namespace {

// Turns the mapping's text into a chip and up to eight lines, and a byte into the levels of those
// lines. Whether the chip or a line exists is not checked here, only the form. Each parse error
// goes through one helper that appends the expected syntax. A line's position in the list is its
// bit number throughout.
Outcome failure(std::string why)
{
    return unusable(std::move(why)
        + "; expected <chip>:<line>[,<line>...] with 1 to 8 lines, D0 first, each an offset or a line name, "
          "'!' for active-low (e.g. cp2112_gpio:0 or gpiochip0:GPIO17,!GPIO27)");
}

} // namespace

Outcome parseGpioMapping(std::string_view text, GpioMapping& out)
{
    out = {};
    MappingText parts;
    if (!splitMapping(text, parts))
        return failure("no ':' between the chip and its lines");
    // Built aside and moved to out only at the end, so an error midway leaves out empty.
    GpioMapping m;
    m.chip = std::string(parts.target);
    if (m.chip.empty())
        return failure("no chip before the ':'");
    for (const MappingItem& item : parts.items) {
        GpioLineSpec line;
        line.activeLow = item.inverted;
        if (item.text.empty())
            return failure("an empty line in the list");
        if (allDigits(item.text)) {
            // Nine digits reach 999999999 at most, which fits uint32_t, so neither std::stoul nor
            // the cast can overflow.
            if (item.text.size() > 9)
                return failure("line offset " + std::string(item.text) + " is too large");
            line.offset = uint32_t(std::stoul(std::string(item.text)));
        } else if (item.text.size() >= GPIO_MAX_NAME_SIZE) {
            return failure(
                "line name '" + std::string(item.text) + "' is longer than a chip's line names can be");
        } else {
            line.name = std::string(item.text);
        }
        // activeLow is left out of the comparison, so "3,!3" is refused as well, and "03" equals
        // "3".
        for (const GpioLineSpec& earlier : m.lines)
            if (earlier.name == line.name && earlier.offset == line.offset)
                return failure("line " + std::string(item.text) + " is given twice");
        m.lines.push_back(line);
        if (m.lines.size() > kMaxGpioLines)
            return failure("more than 8 lines");
    }
    out = std::move(m);
    return {};
}

uint64_t lineLevels(const GpioMapping& mapping, uint8_t value)
{
    uint64_t levels = 0;
    for (size_t i = 0; i < mapping.lines.size(); ++i) {
        const bool bit = (value >> i) & 1;
        if (bit != mapping.lines[i].activeLow)
            levels |= uint64_t(1) << i;
    }
    return levels;
}

ChipKind chipKind(const std::string& chip)
{
    if (chip.find('/') != std::string::npos)
        return ChipKind::Path;
    // 8 is the length of "gpiochip": "gpiochip2" is a name, "gpiochip2x" a label.
    if (chip.rfind("gpiochip", 0) == 0 && allDigits(std::string_view(chip).substr(8)))
        return ChipKind::Name;
    return ChipKind::Label;
}

std::string lineText(const GpioLineSpec& line)
{
    return (line.activeLow ? "!" : "") + (line.name.empty() ? std::to_string(line.offset) : line.name);
}

} // namespace inpout32
