// The names a save works with: a path's folder and last part, and the file
// that a chain of symbolic links leads to.
#pragma once

#include <string>

namespace platform {

// The folder part and the last part of a path; "config.lamp" lies in ".".
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);

// The path a save must replace: symbolic links followed to the file they
// name (which may not exist yet), so that the link itself stays.
std::string finalTarget(std::string path);

} // namespace platform
