// SPDX-License-Identifier: MIT
// The text shape that the GPIO and relay mappings share:
// "<target>:<item>[,<item>...]", the target everything before the last ':',
// each item with a leading '!' that inverts it.
#ifndef INPOUT32_MAPPING_TEXT_H
#define INPOUT32_MAPPING_TEXT_H

#include <string_view>
#include <vector>

namespace inpout32 {

struct MappingItem {
    std::string_view text; // trimmed, without its '!'; may be empty
    bool inverted = false;
};

struct MappingText {
    std::string_view target; // trimmed
    std::vector<MappingItem> items;
};

// Splits text; what the items name is the caller's to check. Returns false
// when there is no ':' at all.
bool splitMapping(std::string_view text, MappingText& out);

// One or more of 0-9 and nothing else.
bool allDigits(std::string_view text);

} // namespace inpout32

#endif
