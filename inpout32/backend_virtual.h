// The virtual port: where its file is and how a byte is written there.
// Shared with portview, which watches and edits the same file.
#ifndef INPOUT32_BACKEND_VIRTUAL_H
#define INPOUT32_BACKEND_VIRTUAL_H

#include "internal.h"
#include "settings.h"

namespace inpout32 {

// Where the virtual port file lives.
struct VirtualTarget {
    std::string folder; // folder created on demand (0700); empty for an explicit file
    std::string file; // full path of the kPortSpace-byte file
    bool guarded = false; // shared /tmp: the folder must be ours and private
};

// virtual_file from the settings (loadSettings()), else
// $XDG_RUNTIME_DIR/inpout32/ports, else /tmp/inpout32-<uid>/ports.
VirtualTarget virtualTarget(const SettingMap& settings);

Outcome virtualWrite(const VirtualTarget& target, uint16_t port, uint8_t value);

} // namespace inpout32

#endif
