// SPDX-License-Identifier: MIT
// The library's settings: environment variables, then the user's settings
// file, then the system's. The rules are pure functions so that tests can
// call them from a table; loadSettings() does the reading.
#ifndef INPOUT32_SETTINGS_H
#define INPOUT32_SETTINGS_H

#include "inpout32/core.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace inpout32 {

struct ParsedSettings {
    SettingMap values;
    std::vector<std::string> problems; // one line each: "<file>:<line>: <what is wrong>"
};

// "key = value" lines; a line starting with '#' and blank lines are
// skipped, a '#' after a blank ends a value, quotes around a whole value are
// dropped, a leading BOM is skipped. A line that is not understood is
// reported (quoting at most about 80 characters, escaped) and ignored; a key
// given twice is reported and keeps its last value; past ten problems one
// line counts the rest. An empty value is kept: it stands for the default
// and so overrides a file read later. Problems are whole lines, without
// the "inpout32: " prefix.
ParsedSettings parseSettings(std::string_view text, const std::string& file);

// The INPOUT32_* variables as settings; lookup returns nullptr for unset.
SettingMap environmentSettings(const char* (*lookup)(const char*));

// The first layer that has a key wins.
SettingMap mergeSettings(const std::vector<SettingMap>& layers);

// 1/yes/true/on and 0/no/false/off; anything else is not a switch.
bool parseSwitch(std::string_view text, bool& on);

} // namespace inpout32

#endif
