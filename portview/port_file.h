// SPDX-License-Identifier: MIT
// The virtual port file of the port library, seen from outside: where it is,
// the byte of one port, and a one-byte write in place.
#pragma once

#include "inpout32/core.h"

#include <QString>

#include <optional>

namespace portview {

// The library's own: the lamp's port and the size of the port file.
constexpr int kLampPort = inpout32::kLampPort;
constexpr qint64 kPortFileSize = inpout32::kPortSpace;

// Where the port library keeps its virtual port, by the library's own
// function: INPOUT32_VIRTUAL_FILE, else virtual_file in the settings files,
// else $XDG_RUNTIME_DIR/inpout32/ports, else /tmp/inpout32-<uid>/ports.
struct PortFileLocation {
    QString file;
    QString folder; // created on demand; empty for an explicit file
    bool guarded = false; // in shared /tmp: the folder must be ours, private
};

PortFileLocation locatePortFile();

// The byte at offset port; empty when the file is missing or too short.
std::optional<quint8> readPort(const QString& file, int port = kLampPort);

// Writes value at offset port with one pwrite, leaving every other byte as
// it is. A missing file is created as the library creates it (folder 0700,
// file 0600, 65,536 bytes): this is the library's own virtual port write.
// Returns an empty string or what went wrong.
QString writePort(const PortFileLocation& where, quint8 value, int port = kLampPort);

} // namespace portview
