// SPDX-License-Identifier: MIT
// The rows of the table of backends (the table itself is in core.h). Each
// backend_<name>.cpp defines its own row, inpout32::<name>Backend, and the
// build list in CMakeLists.txt makes the table from the names: the settings
// keys, their checks, the diagnostics that name the backends, auto's order
// and the inpout32 tool all read it.
#ifndef INPOUT32_REGISTRY_H
#define INPOUT32_REGISTRY_H

#include "inpout32/internal.h"
#include "inpout32/settings.h"

namespace inpout32 {

// The rows, one per name of the build list (backend_list.inc, made by
// CMakeLists.txt).
#define INPOUT32_BACKEND_ROW(name) extern const Backend name##Backend;
#include "inpout32/backend_list.inc"
#undef INPOUT32_BACKEND_ROW

} // namespace inpout32

#endif
