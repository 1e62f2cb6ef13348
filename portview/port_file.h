// The virtual port file of the port library, seen from outside: where it is,
// the byte of one port, and a one-byte write in place.
#pragma once

#include <QString>

#include <optional>

namespace portview {

constexpr int kLampPort = 0x378;
constexpr qint64 kPortFileSize = 65536;

// Where the port library keeps its virtual port, by the library's rules:
// INPOUT32_VIRTUAL_FILE, else $XDG_RUNTIME_DIR/inpout32/ports, else
// /tmp/inpout32-<uid>/ports.
struct PortFileLocation {
    QString file;
    QString folder;       // created on demand; empty for an explicit file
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
