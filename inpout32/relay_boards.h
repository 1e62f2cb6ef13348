// SPDX-License-Identifier: MIT
// The relay boards present and how each is opened: hidraw nodes known by
// their USB id in sysfs (HID_ID of the node's uevent, never the product
// name, which only gives a USBRelay board's channel count), the CH340
// ttys of the LCUS boards, the HID families' differences in one table,
// and the lines that describe the boards to a user.
#ifndef INPOUT32_RELAY_BOARDS_H
#define INPOUT32_RELAY_BOARDS_H

#include "inpout32/internal.h"
#include "inpout32/relay_mapping.h"

#include "posix/unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace inpout32 {

extern const char* const kHidAccessFix;
extern const char* const kSerialAccessFix;

// What tells the HID families apart.
struct HidFamily {
    RelayKind kind;
    // The channel count from the product name; 0: not this family's board.
    unsigned (*channels)(std::string_view productName);
    // Feature report 0 gives the board's serial and its relays: it is found
    // by serial, and only the channels that differ are set.
    bool readsBack;
    // Sends one channel's command; false, errno kept (0: a short write), when it failed.
    bool (*set)(int fd, unsigned channel, bool closed);
};

// A hidraw node as sysfs describes it; nothing opened.
struct HidNode {
    std::string path; // /dev/hidrawN
    bool identified = false; // its uevent gave a HID_ID
    HidIdentity id;
    RelayKind kind = RelayKind::None;
    const HidFamily* family = nullptr; // set for a relay board
    unsigned channels = 0;
};

HidNode hidNode(const std::string& name); // name: hidrawN
// The HID relay boards present, in node order.
std::vector<HidNode> hidRelayBoards();
// The CH340 serial ports (1a86:7523, the LCUS boards' chip), by their USB
// interface's PRODUCT=1a86/7523/<bcd>.
std::vector<std::string> serialRelayPorts();

// Opens a board's node (devicePath). None open, errno kept, on failure.
posix::UniqueFd openBoard(const std::string& path, int flags);
// A failed open's line, with the access fix when it was denied.
std::string openFailure(const std::string& path, int err, bool hid);
// A USBRelay board's report 0: its serial and relays. False, errno kept, when the get failed.
bool readUsbRelay(int fd, UsbRelayState& state);

// Takes the board for this call: two programs' calls could otherwise mix
// their channels (one's read-back, the other's set, then the first's set).
// Another program's call takes a few milliseconds; waited for until deadline.
Outcome lockBoard(int fd, const std::string& path, Clock::time_point deadline);

// Unusable when a mapped channel is beyond count; board() names the board
// in the line, asked only then.
Outcome checkChannels(const RelayMapping& m, unsigned count, const std::function<std::string()>& board);

// "/dev/hidraw0 USBRelay (feature reports) serial QAAMZ, 2 channels". Reads
// the serial of a board that reads back, unless given; never sends.
std::string describeBoard(const HidNode& n, const std::string* serial = nullptr);
std::string describeSerialPort(const std::string& path);
// "relay boards present: …", or that there is none and what to do.
std::string boardsPresent();
// "16c0:05df".
std::string usbId(unsigned vendor, unsigned product);

} // namespace inpout32

#endif
