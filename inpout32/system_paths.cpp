// SPDX-License-Identifier: MIT
// The system's files under the test root, and their numbered entries.
#include "inpout32/system_paths.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace inpout32 {

namespace {
// Read at load, not at a first call that a fork could cut in two.
const std::string testRoot = [] {
    const char* v = std::getenv("INPOUT32_TEST_ROOT");
    return std::string(v ? v : "");
}();
} // namespace

std::string systemPath(const std::string& path)
{
    return testRoot + path;
}

std::string devicePath(const std::string& path)
{
    return path.rfind("/dev/", 0) == 0 ? systemPath(path) : path;
}

std::vector<NumberedEntry> numberedEntries(const std::string& folder, const std::string& prefix)
{
    std::vector<NumberedEntry> found;
    DIR* d = ::opendir(systemPath(folder).c_str());
    if (!d)
        return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || !name.starts_with(prefix)
            || name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
            continue;
        found.push_back({ std::strtol(e->d_name + prefix.size(), nullptr, 10), std::string(name) });
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(), [](const NumberedEntry& a, const NumberedEntry& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    return found;
}

} // namespace inpout32
