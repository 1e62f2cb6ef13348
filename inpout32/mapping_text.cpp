// SPDX-License-Identifier: MIT
#include "inpout32/mapping_text.h"

#include "inpout32/internal.h"

namespace inpout32 {

// Cuts a mapping text into a target and its comma-separated items, and tests a text for being
// digits throughout. The views handed back point into the caller's text, which must outlive them.
bool splitMapping(std::string_view text, MappingText& out)
{
    out = {};
    text = trimmed(text);
    // The last colon splits, so a target may hold colons itself: "a:b:1,!2" gives the target
    // "a:b", item "1" and the inverted item "2".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    out.target = trimmed(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    for (;;) {
        const size_t comma = rest.find(',');
        MappingItem item { trimmed(rest.substr(0, comma)) };
        if (!item.text.empty() && item.text.front() == '!') {
            item.inverted = true;
            item.text = trimmed(item.text.substr(1));
        }
        out.items.push_back(item);
        if (comma == std::string_view::npos)
            return true;
        rest.remove_prefix(comma + 1);
    }
}

bool allDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace inpout32
