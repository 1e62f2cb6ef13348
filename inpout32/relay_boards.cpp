// SPDX-License-Identifier: MIT
// The relay boards present, the HID families and how a board is opened.
#include "inpout32/relay_boards.h"
#include "inpout32/system_paths.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace inpout32 {

// Given by openFailure for a denied hidraw node and by findBySerial when a board could not be
// opened. The USB ids named here repeat those hidKindOf tests, so a change to the ids must touch
// both.
const char* const kHidAccessFix
    = "the lamp package's udev rule /usr/lib/udev/rules.d/70-lamp.rules gives the relay boards' hidraw nodes "
      "to the user at the seat (TAG+=\"uaccess\"; replug the board or reboot once after installing); without "
      "the package, add such a rule for the board's USB id (0519:2018, or 16c0:05df with the product name "
      "USBRelay*); the README's relay "
      "section shows it";
const char* const kSerialAccessFix
    = "add the user to the dialout group (adduser $USER dialout) and log in again";

namespace {

// A file that cannot be opened, a failed read and an empty file all come back as an empty string.
// For hidNode that means parseHidUevent finds no HID_ID and the node stays unidentified.
std::string readSmall(const std::string& path)
{
    const posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid())
        return {};
    char buf[4096];
    // One read is the whole of it: what lies beyond 4096 bytes is dropped.
    const ssize_t n = posix::retryOnInterrupt([&] { return ::read(fd.get(), buf, sizeof buf); });
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// USBRelay: feature report 0 sets one channel; the board reads back.
bool setUsbRelay(int fd, unsigned channel, bool closed)
{
    // The ioctl request number carries the report's length, so it is built from the array that is
    // sent, with the report id in byte 0. The call is not repeated on EINTR: a signal that ends
    // the kernel's wait ends the command too, with false.
    auto report = usbRelayCommand(channel, closed);
    return ::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) >= 0;
}

// HIDRelay: output report 0 sets one channel; nothing is read back.
bool setHidRelay(int fd, unsigned channel, bool closed)
{
    const auto report = hidRelayCommand(channel, closed);
    const ssize_t n = posix::retryOnInterrupt([&] { return ::write(fd, report.data(), report.size()); });
    // A short write sets no errno, so a stale value could be reported as the cause. Zero lets
    // sendHid tell this case apart and say "a short write".
    if (n >= 0 && n != ssize_t(report.size()))
        errno = 0;
    return n == ssize_t(report.size());
}

// The entries live as long as the program, so HidNode::family can point at them and a HidNode can
// be copied freely. HIDRelay has 8 channels whatever its product name says.
constexpr HidFamily kFamilies[] = {
    { RelayKind::UsbRelay, usbRelayChannels, true, setUsbRelay },
    { RelayKind::HidRelay, [](std::string_view) { return 8u; }, false, setHidRelay },
};

} // namespace

HidNode hidNode(const std::string& name)
{
    HidNode n;
    n.path = "/dev/" + name;
    n.identified
        = parseHidUevent(readSmall(systemPath("/sys/class/hidraw/" + name + "/device/uevent")), n.id);
    // Kind stays None and family null here, so hidRelayBoards leaves the node out, while
    // findByPath can tell it from a known device that is no relay board.
    if (!n.identified)
        return n;
    const RelayKind kind = hidKindOf(n.id.vendor, n.id.product);
    // The condition stores the count and tests it at once: kind and family are set only together
    // with a count above 0. So a node whose kind is not None has a family that callers may use
    // without a null check.
    for (const HidFamily& f : kFamilies)
        if (f.kind == kind && (n.channels = f.channels(n.id.name)) != 0) {
            n.kind = kind;
            n.family = &f;
        }
    // A 16c0:05df device that is no USBRelay stays None: the id is V-USB's shared one.
    return n;
}

std::vector<HidNode> hidRelayBoards()
{
    std::vector<HidNode> boards;
    for (const NumberedEntry& e : numberedEntries("/sys/class/hidraw", "hidraw"))
        if (HidNode n = hidNode(e.name); n.kind != RelayKind::None)
            boards.push_back(n);
    return boards;
}

std::vector<std::string> serialRelayPorts()
{
    std::vector<std::string> ports;
    for (const NumberedEntry& e : numberedEntries("/sys/class/tty", "ttyUSB")) {
        // device is a symlink, and the kernel resolves ".." from its target, so this reads the
        // uevent of the port's parent, the USB interface, which carries PRODUCT.
        const std::string uevent = readSmall(systemPath("/sys/class/tty/" + e.name + "/device/../uevent"));
        // PRODUCT must start a line, either after a newline or at the very start of the text, so a
        // longer key that ends in PRODUCT does not match. The closing slash keeps a longer product
        // id out.
        if (uevent.find("\nPRODUCT=1a86/7523/") != std::string::npos
            || uevent.rfind("PRODUCT=1a86/7523/", 0) == 0)
            ports.push_back("/dev/" + e.name);
    }
    return ports;
}

posix::UniqueFd openBoard(const std::string& path, int flags)
{
    const std::string at = devicePath(path);
    // O_CLOEXEC is added whatever the caller's flags: a program started by exec would otherwise
    // inherit the descriptor and keep lockBoard's lock held after this process closed its own.
    return posix::UniqueFd(posix::retryOnInterrupt([&] { return ::open(at.c_str(), flags | O_CLOEXEC); }));
}

// Takes err as an argument, because building the text may itself change errno. The hid flag picks
// which of the two access hints follows a denial; other errors get the system's own text.
std::string openFailure(const std::string& path, int err, bool hid)
{
    if (adviceFor(err) == ErrnoAdvice::Denied)
        return path + ": permission denied — " + (hid ? kHidAccessFix : kSerialAccessFix);
    return path + ": " + std::strerror(err);
}

bool readUsbRelay(int fd, UsbRelayState& state)
{
    // Byte 0 tells the kernel which report to get, so the zeroed array asks for report 0. On
    // failure state is left as it was.
    std::array<uint8_t, 9> report {};
    if (::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data()) < 0)
        return false;
    state = usbRelayState(report);
    return true;
}

Outcome lockBoard(int fd, const std::string& path, Clock::time_point deadline)
{
    // flock has no timeout of its own, so the lock is polled without blocking. It is tried once
    // before the clock is looked at, so a free board is taken even when the deadline has passed.
    // The lock lasts until the descriptor is closed, so the caller must keep fd open for the whole
    // exchange.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return {}; // a node that cannot be locked is still written
        if (Clock::now() >= deadline)
            return skipped(path + " is busy with another program's write; this write is skipped");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// Board is a callback because describing a USBRelay board may open it and read its serial, which a
// mapping that fits does not need. With count 2, channel 3 gives "channel 3 is beyond the 2
// channels of ...".
Outcome checkChannels(const RelayMapping& m, unsigned count, const std::function<std::string()>& board)
{
    for (const RelayChannel& ch : m.channels)
        if (ch.number > count)
            return unusable("channel " + std::to_string(ch.number) + " is beyond the " + std::to_string(count)
                + (count == 1 ? " channel of " : " channels of ") + board());
    return {};
}

std::string describeBoard(const HidNode& n, const std::string* serial)
{
    std::string text = n.path + " " + kindName(n.kind);
    // An unidentified node has no family, and a HIDRelay board cannot report a serial; both go
    // straight to the channel count.
    if (n.family && n.family->readsBack) {
        if (serial) {
            text += " serial " + printable(*serial);
        } else {
            // The board is opened for this read alone, without lockBoard, and closed at the end of
            // the block. A failure becomes part of the text, so a listing still shows the boards
            // it could not read.
            const posix::UniqueFd fd = openBoard(n.path, O_RDWR);
            UsbRelayState s;
            if (!fd.valid())
                text += " serial unread (" + std::string(std::strerror(errno)) + ")";
            else if (!readUsbRelay(fd.get(), s))
                text += " serial unread (" + std::string(std::strerror(errno)) + ")";
            else
                text += " serial " + printable(s.serial);
        }
    }
    return text + ", " + std::to_string(n.channels) + (n.channels == 1 ? " channel" : " channels");
}

std::string describeSerialPort(const std::string& path)
{
    return path + " " + kindName(RelayKind::Lcus) + " (CH340 1a86:7523), channels not read back";
}

// Each USBRelay board is opened and asked for its serial, so this can wait on a board that is slow
// to answer.
std::string boardsPresent()
{
    std::string list;
    for (const HidNode& n : hidRelayBoards())
        list += (list.empty() ? "" : "; ") + describeBoard(n);
    for (const std::string& p : serialRelayPorts())
        list += (list.empty() ? "" : "; ") + describeSerialPort(p);
    if (list.empty())
        return "no relay board is present: plug one in (inpout32 list shows the boards found)";
    return "relay boards present: " + list;
}

std::string usbId(unsigned vendor, unsigned product)
{
    char text[16];
    // Ids are masked to 16 bits because hexField accepts up to 8 digits; nine characters and the
    // terminator then fit in text. Vendor 0x519 is padded to "0519".
    std::snprintf(text, sizeof text, "%04x:%04x", vendor & 0xffff, product & 0xffff);
    return text;
}

} // namespace inpout32
