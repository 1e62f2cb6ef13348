// SPDX-License-Identifier: MIT
// The mapping of the data register 0x378 onto the channels of a relay
// board, and the rules that need no board: parsing it, the board's kind
// from its USB id, and each family's command bytes.
#ifndef INPOUT32_RELAY_MAPPING_H
#define INPOUT32_RELAY_MAPPING_H

#include "inpout32/internal.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inpout32 {

constexpr size_t kMaxRelayChannels = 8;
// The highest channel a board of any family has (USBRelay8, HIDRelay,
// LCUS-8): a serial board cannot tell its count, so this bounds it.
constexpr unsigned kMaxRelayChannel = 8;

struct RelayChannel {
    unsigned number = 0; // as printed on the board, from 1
    bool inverted = false; // written "!2": a 1 bit opens the relay (the lamp on its NC contact)
};

// How the mapping names its board.
enum class BoardBy {
    HidPath, // /dev/hidrawN
    SerialPath, // any other path: a serial board
    OnlyHid, // "hid": the only HID relay board present
    HidSerial, // "hid=<serial>": the feature-report board of that serial
};

struct RelayMapping {
    std::string board; // as written: a path, "hid" or "hid=<serial>"
    BoardBy by = BoardBy::OnlyHid;
    std::string serial; // for HidSerial
    std::vector<RelayChannel> channels; // channels[i] carries bit i of the value, D0 first
};

// "<board>:<channel>[,<channel>...]", one to eight channels, each named
// once; the board is everything before the last ':'. Unusable, saying what
// was wrong and what was expected, when it does not parse; out is then empty.
Outcome parseRelayMapping(std::string_view text, RelayMapping& out);

// Whether each mapped channel's relay is to be closed for value: bit i of
// value for channels[i], inverted where marked.
std::vector<bool> relayStates(const RelayMapping& mapping, uint8_t value);

// "1,!2": the channels as the mapping writes them.
std::string channelsText(const RelayMapping& mapping);

enum class RelayKind {
    None, // not a relay board this library knows
    UsbRelay, // 16c0:05df "USBRelay<N>": feature reports, read back
    HidRelay, // 0519:2018 "HIDRelay": output reports, no read-back
    Lcus, // a serial board: four bytes per switch at 9600 8N1
};

// The HID relay kind of a USB id; None for any other.
RelayKind hidKindOf(unsigned vendor, unsigned product);
// "USBRelay (feature reports)" and so on.
const char* kindName(RelayKind kind);
// "16c0:05df USBRelay<N>, 0519:2018 HIDRelay": the HID ids this library knows.
const char* knownHidBoards();

// From a hidraw node's uevent: HID_ID=<bus>:<vendor>:<product> (hex) and
// HID_NAME. False when HID_ID is missing or malformed.
struct HidIdentity {
    unsigned bus = 0, vendor = 0, product = 0;
    std::string name;
};
bool parseHidUevent(std::string_view uevent, HidIdentity& out);

// The channel count of a USBRelay board, from the digits after "USBRelay"
// at the end of its product name (1 to 8); 0 when the name gives none.
unsigned usbRelayChannels(std::string_view name);

// The commands, report id first where there is one.
std::array<uint8_t, 9> usbRelayCommand(unsigned channel, bool on); // feature report 0: FF ch / FD ch
std::array<uint8_t, 2> hidRelayCommand(unsigned channel, bool on); // output report 0: F0+ch / ch
std::array<uint8_t, 4> lcusCommand(unsigned channel, bool on); // A0 ch st sum

// A USBRelay get-feature answer (report id first, 9 bytes): the 5-character
// serial in bytes 1-5, the mask of closed relays in byte 8.
struct UsbRelayState {
    std::string serial;
    uint8_t mask = 0;
};
UsbRelayState usbRelayState(const std::array<uint8_t, 9>& report);

} // namespace inpout32

#endif
