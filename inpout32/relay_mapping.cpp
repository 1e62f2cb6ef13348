// SPDX-License-Identifier: MIT
// Parsing the relay mapping and the boards' protocols; nothing here opens a board.
#include "inpout32/relay_mapping.h"

#include "inpout32/mapping_text.h"

#include <cstdlib>

namespace inpout32 {

namespace {

// Every parse error goes through here, so each tells both what was wrong and the form expected.
Outcome failure(std::string why)
{
    return unusable(std::move(why)
        + "; expected <board>:<channel>[,<channel>...] with 1 to 8 channels from 1, D0 first, '!' to invert, "
          "the board a path (/dev/hidraw0, /dev/ttyUSB0), hid or hid=<serial> (e.g. hid:1 or "
          "/dev/ttyUSB0:1,2)");
}

// Only ever clears ok, so a caller can pass one flag through several fields and test it once at
// the end. Eight digits are the most that fit in 32 bits, so v cannot overflow.
unsigned hexField(std::string_view s, bool& ok)
{
    if (s.empty() || s.size() > 8) {
        ok = false;
        return 0;
    }
    unsigned v = 0;
    for (char c : s) {
        const int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'         ? c - 'a' + 10
            : c >= 'A' && c <= 'F'         ? c - 'A' + 10
                                           : -1;
        if (d < 0) {
            ok = false;
            return 0;
        }
        v = v * 16 + unsigned(d);
    }
    return v;
}

} // namespace

Outcome parseRelayMapping(std::string_view text, RelayMapping& out)
{
    // The result is built in m and moved to out only at the end, so an early return leaves out
    // empty rather than half filled. "/dev/ttyUSB0:1,!2" gives SerialPath with channel 1 on bit 0
    // and channel 2, inverted, on bit 1.
    out = {};
    MappingText parts;
    if (!splitMapping(text, parts))
        return failure("no ':' between the board and its channels");
    RelayMapping m;
    m.board = std::string(parts.target);
    if (m.board.empty())
        return failure("no board before the ':'");
    if (m.board.front() == '/') {
        // Only the prefix is tested; whether the node exists is found out when the board is looked
        // for. The prefix also guarantees the "/dev/" that findByPath cuts off.
        m.by = m.board.rfind("/dev/hidraw", 0) == 0 ? BoardBy::HidPath : BoardBy::SerialPath;
    } else if (m.board == "hid") {
        m.by = BoardBy::OnlyHid;
    } else if (m.board.rfind("hid=", 0) == 0) {
        m.by = BoardBy::HidSerial;
        m.serial = m.board.substr(4);
        // usbRelayState always yields 5 characters, so a serial of another length could never
        // match a board.
        if (m.serial.size() != 5)
            return failure(
                "the serial '" + printable(m.serial) + "' is not the 5 characters a board's serial has");
    } else {
        return failure("the board '" + printable(m.board) + "' is neither a path, hid nor hid=<serial>");
    }
    for (const MappingItem& item : parts.items) {
        RelayChannel ch;
        ch.inverted = item.inverted;
        if (item.text.empty())
            return failure("an empty channel in the list");
        if (!allDigits(item.text))
            return failure("channel '" + printable(item.text) + "' is not a number");
        // More than three digits become 1000 without being converted, which the range check below
        // refuses, so a very long number cannot overflow. Leading zeros count as digits: "001" is
        // channel 1, "0001" is refused.
        const unsigned long number
            = item.text.size() > 3 ? 1000 : std::strtoul(std::string(item.text).c_str(), nullptr, 10);
        // This is only the general range. Whether the board has the channel is checked by
        // checkChannels, once its count is known.
        if (number == 0 || number > 255)
            return failure("channel " + std::string(item.text)
                + " is no board's: channels are numbered from 1 as printed on the board");
        ch.number = unsigned(number);
        // A channel given twice would tie one relay to two bits of the value, which could ask for
        // opposite states.
        for (const RelayChannel& earlier : m.channels)
            if (earlier.number == ch.number)
                return failure("channel " + std::to_string(ch.number) + " is given twice");
        m.channels.push_back(ch);
        if (m.channels.size() > kMaxRelayChannels)
            return failure("more than 8 channels");
    }
    out = std::move(m);
    return {};
}

std::vector<bool> relayStates(const RelayMapping& mapping, uint8_t value)
{
    std::vector<bool> closed;
    // The shift stays within the byte because the parser allows no more than 8 channels. For
    // "1,!2" and value 0x01, bit 0 is 1 and closes relay 1, and bit 1 is 0 but inverted, so relay
    // 2 closes too; value 0x02 opens both.
    for (size_t i = 0; i < mapping.channels.size(); ++i)
        closed.push_back(bool((value >> i) & 1) != mapping.channels[i].inverted);
    return closed;
}

std::string channelsText(const RelayMapping& mapping)
{
    std::string text;
    for (const RelayChannel& ch : mapping.channels)
        text += (text.empty() ? "" : ",") + std::string(ch.inverted ? "!" : "") + std::to_string(ch.number);
    return text;
}

// The id alone does not settle a USBRelay board: hidNode also needs a channel count from the
// product name.
RelayKind hidKindOf(unsigned vendor, unsigned product)
{
    if (vendor == 0x16c0 && product == 0x05df)
        return RelayKind::UsbRelay;
    if (vendor == 0x0519 && product == 0x2018)
        return RelayKind::HidRelay;
    return RelayKind::None;
}

const char* kindName(RelayKind kind)
{
    switch (kind) {
    case RelayKind::UsbRelay:
        return "USBRelay (feature reports)";
    case RelayKind::HidRelay:
        return "HIDRelay (output reports)";
    case RelayKind::Lcus:
        return "LCUS serial (A0 ch st sum at 9600 8N1)";
    case RelayKind::None:
        break;
    }
    return "not a relay board";
}

const char* knownHidBoards()
{
    return "16c0:05df USBRelay<N>, 0519:2018 HIDRelay";
}

bool parseHidUevent(std::string_view uevent, HidIdentity& out)
{
    out = {};
    bool found = false;
    while (!uevent.empty()) {
        const size_t nl = uevent.find('\n');
        // Without a newline nl is npos, and substr then takes the rest, so a last line that is not
        // terminated is still parsed.
        const std::string_view line = uevent.substr(0, nl);
        if (line.rfind("HID_ID=", 0) == 0) {
            const std::string_view id = line.substr(7);
            // First and last colon must differ, or there are fewer than three fields. In
            // "0003:000016C0:000005DF" a is 4 and b is 13, so the vendor is the 8 characters from
            // 5. A third colon would fall inside the middle field, where hexField refuses it.
            const size_t a = id.find(':'), b = id.rfind(':');
            if (a == std::string_view::npos || a == b)
                return false;
            bool ok = true;
            out.bus = hexField(id.substr(0, a), ok);
            out.vendor = hexField(id.substr(a + 1, b - a - 1), ok);
            out.product = hexField(id.substr(b + 1), ok);
            if (!ok)
                return false;
            // The loop goes on after HID_ID because HID_NAME may stand before or after it. A
            // missing name is no failure: it stays empty, and usbRelayChannels then gives 0.
            found = true;
        } else if (line.rfind("HID_NAME=", 0) == 0) {
            out.name = std::string(line.substr(9));
        }
        if (nl == std::string_view::npos)
            break;
        uevent.remove_prefix(nl + 1);
    }
    return found;
}

unsigned usbRelayChannels(std::string_view name)
{
    // Searches from the end, so text before the last "USBRelay" does not matter. Exactly one digit
    // must follow: "USBRelay2" gives 2, while "USBRelay", "USBRelay16" and "USBRelay9" give 0.
    const size_t at = name.rfind("USBRelay");
    if (at == std::string_view::npos)
        return 0;
    const std::string_view digits = name.substr(at + 8);
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '8')
        return 0;
    return unsigned(digits[0] - '0');
}

std::array<uint8_t, 9> usbRelayCommand(unsigned channel, bool on)
{
    // Closing channel 2 sends 00 ff 02 and six zero bytes; opening it sends 00 fd 02 and the same
    // zeros.
    return { 0, uint8_t(on ? 0xff : 0xfd), uint8_t(channel), 0, 0, 0, 0, 0, 0 };
}

std::array<uint8_t, 2> hidRelayCommand(unsigned channel, bool on)
{
    // State and channel share one byte, the channel in the low four bits, so it must stay below
    // 16. Channel 3 is f3 to close and 03 to open.
    return { 0, uint8_t((on ? 0xf0 : 0x00) + channel) };
}

std::array<uint8_t, 4> lcusCommand(unsigned channel, bool on)
{
    const uint8_t st = on ? 1 : 0;
    // The last byte is the sum of the first three, cut to 8 bits: closing channel 1 gives a0 01 01
    // a2, opening it a0 01 00 a1.
    return { 0xa0, uint8_t(channel), st, uint8_t((0xa0 + channel + st) & 0xff) };
}

UsbRelayState usbRelayState(const std::array<uint8_t, 9>& report)
{
    // The length is given because the serial's bytes need no terminator; the 1 skips the report
    // id. In the mask, bit 0 is channel 1, as sendHid reads it.
    return { std::string(reinterpret_cast<const char*>(report.data() + 1), 5), report[8] };
}

} // namespace inpout32
