// SPDX-License-Identifier: MIT
#include "common/state_file.h"

#include <cerrno>

namespace lamp {

// Joins the system's text for EFBIG with the given size and the limit, both in bytes.
std::string tooLargeReason(qint64 size)
{
    return platform::systemErrorText(EFBIG) + ": " + std::to_string(size) + " bytes, more than the "
        + std::to_string(kMaxStateFileSize) + " bytes a state file may hold; shorten the file";
}

} // namespace lamp
