// Parsing the GPIO mapping; nothing here touches a chip.
#include "gpio_mapping.h"
#include "internal.h"

#include <linux/gpio.h>

namespace inpout32 {

namespace {

bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

Outcome failure(std::string why)
{
    return unusable(std::move(why)
        + "; expected <chip>:<line>[,<line>...] with 1 to 8 lines, D0 first, each an offset or a "
          "line name, '!' for active-low (e.g. cp2112_gpio:0 or gpiochip0:GPIO17,!GPIO27)");
}

} // namespace

Outcome parseGpioMapping(std::string_view text, GpioMapping& out)
{
    out = {};
    text = trimmed(text);
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return failure("no ':' between the chip and its lines");
    GpioMapping m;
    m.chip = std::string(trimmed(text.substr(0, colon)));
    if (m.chip.empty())
        return failure("no chip before the ':'");
    std::string_view rest = text.substr(colon + 1);
    for (;;) {
        const size_t comma = rest.find(',');
        std::string_view item = trimmed(rest.substr(0, comma));
        GpioLineSpec line;
        if (!item.empty() && item.front() == '!') {
            line.activeLow = true;
            item = trimmed(item.substr(1));
        }
        if (item.empty())
            return failure("an empty line in the list");
        if (allDigits(item)) {
            if (item.size() > 9)
                return failure("line offset " + std::string(item) + " is too large");
            line.offset = uint32_t(std::stoul(std::string(item)));
        } else if (item.size() >= GPIO_MAX_NAME_SIZE) {
            return failure("line name '" + std::string(item) + "' is longer than a chip's line names can be");
        } else {
            line.name = std::string(item);
        }
        for (const GpioLineSpec& earlier : m.lines)
            if (earlier.name == line.name && earlier.offset == line.offset)
                return failure("line " + std::string(item) + " is given twice");
        m.lines.push_back(line);
        if (m.lines.size() > kMaxGpioLines)
            return failure("more than 8 lines");
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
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
    if (chip.rfind("gpiochip", 0) == 0 && allDigits(std::string_view(chip).substr(8)))
        return ChipKind::Name;
    return ChipKind::Label;
}

std::string lineText(const GpioLineSpec& line)
{
    return (line.activeLow ? "!" : "") + (line.name.empty() ? std::to_string(line.offset) : line.name);
}

} // namespace inpout32
