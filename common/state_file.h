// SPDX-License-Identifier: MIT
// The state file as the platform's file layer is told to treat it: how
// large it may be, and the lamp's words for what went wrong with it.
#pragma once

#include "platform/shared_file.h"

#include <QtGlobal>

#include <string>

namespace lamp {

// The largest state file either program reads or saves: a state file is a
// line or a few, and reading, comparing and showing a bigger one would
// stall the clock, which loads it twenty times a second. A bigger file is
// refused, never cut.
inline constexpr qsizetype kMaxStateFileSize = 1024 * 1024;

// Why a file of size bytes (at least) is neither read nor saved.
std::string tooLargeReason(qint64 size);

inline constexpr platform::FileRules kStateFileRules {
    kMaxStateFileSize,
    "Cannot open file",
    "Cannot create file",
    "It was changed by another program since it was read, and was left as it is; try again",
    tooLargeReason,
};

} // namespace lamp
