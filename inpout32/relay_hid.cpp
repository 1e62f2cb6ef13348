// SPDX-License-Identifier: MIT
// Finding a HID relay board, its read-back and its commands.
#include "inpout32/relay_hid.h"
#include "inpout32/relay_boards.h"
#include "inpout32/system_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace inpout32 {

namespace {

// The node last found for each serial, the worker's own: a child of a fork
// starts a new worker with an empty one, whatever the parent's was doing.
std::map<std::string, std::string>& nodeOfSerial()
{
    thread_local std::map<std::string, std::string> cache;
    return cache;
}

// A board found and open, ready for commands.
struct OpenBoard {
    posix::UniqueFd fd;
    HidNode node;
    UsbRelayState state; // a board that reads back: as read before any command
};

// Takes an open HID relay board for this call and reads its relays back.
Outcome takeHid(const HidNode& n, posix::UniqueFd fd, Clock::time_point deadline, OpenBoard& out)
{
    out.node = n;
    out.fd = std::move(fd);
    if (Outcome o = lockBoard(out.fd.get(), n.path, deadline); !o.ok())
        return o;
    if (n.family->readsBack && !readUsbRelay(out.fd.get(), out.state))
        return unusable(n.path + ": reading the board's state (feature report 0): " + std::strerror(errno));
    return {};
}

// Opens a HID node found in sysfs, for a relay board of a known kind.
Outcome openHid(const HidNode& n, Clock::time_point deadline, OpenBoard& out)
{
    posix::UniqueFd fd = openBoard(n.path, O_RDWR);
    if (!fd.valid())
        return unusable(openFailure(n.path, errno, true));
    return takeHid(n, std::move(fd), deadline, out);
}

Outcome findByPath(const RelayMapping& m, Clock::time_point deadline, OpenBoard& out)
{
    struct stat st { };
    if (::stat(devicePath(m.board).c_str(), &st) != 0)
        return unusable(adviceFor(errno) == ErrnoAdvice::Missing
                ? "no relay board " + m.board + " — " + boardsPresent()
                : openFailure(m.board, errno, true));
    const std::string name = m.board.substr(5);
    const HidNode n = hidNode(name);
    if (!n.identified)
        return unusable(m.board + " is not a HID device known to sysfs (no HID_ID in /sys/class/hidraw/"
            + name + "/device/uevent) — " + boardsPresent());
    if (n.kind == RelayKind::None)
        return unusable(m.board + " is not a relay board this library knows: its USB id is "
            + usbId(n.id.vendor, n.id.product) + " ('" + printable(n.id.name) + "'); the known ones are "
            + knownHidBoards() + " — " + boardsPresent());
    if (Outcome o = checkChannels(m, n.channels, [&] { return describeBoard(n); }); !o.ok())
        return o;
    return openHid(n, deadline, out);
}

Outcome findOnly(const RelayMapping& m, Clock::time_point deadline, OpenBoard& out)
{
    const std::vector<HidNode> boards = hidRelayBoards();
    if (boards.empty())
        return unusable("no HID relay board is present for hid — " + boardsPresent());
    if (boards.size() > 1) {
        std::string list;
        for (const HidNode& n : boards)
            list += (list.empty() ? "" : "; ") + describeBoard(n);
        return unusable("hid names the only HID relay board, but " + std::to_string(boards.size())
            + " are present: " + list + " — name one by its path or as hid=<serial>");
    }
    if (Outcome o = checkChannels(m, boards[0].channels, [&] { return describeBoard(boards[0]); }); !o.ok())
        return o;
    return openHid(boards[0], deadline, out);
}

// The board whose serial the mapping names: the node it was found at last
// time first, then each of the others; only gets are sent.
Outcome findBySerial(const RelayMapping& m, Clock::time_point deadline, OpenBoard& out)
{
    std::vector<HidNode> boards = hidRelayBoards();
    const auto last = nodeOfSerial().find(m.serial);
    if (last != nodeOfSerial().end())
        std::stable_partition(
            boards.begin(), boards.end(), [&](const HidNode& n) { return n.path == last->second; });
    std::string seen, denied;
    for (const HidNode& n : boards) {
        if (!n.family->readsBack) {
            seen += (seen.empty() ? "" : "; ") + describeBoard(n);
            continue;
        }
        posix::UniqueFd fd = openBoard(n.path, O_RDWR);
        if (!fd.valid()) {
            if (adviceFor(errno) == ErrnoAdvice::Denied)
                denied = n.path;
            seen += (seen.empty() ? "" : "; ") + n.path + " (" + std::strerror(errno) + ")";
            continue;
        }
        UsbRelayState s;
        if (!readUsbRelay(fd.get(), s)) {
            seen += (seen.empty() ? "" : "; ") + n.path + " serial unread (" + std::strerror(errno) + ")";
            continue;
        }
        if (s.serial != m.serial) {
            seen += (seen.empty() ? "" : "; ") + describeBoard(n, &s.serial);
            continue;
        }
        nodeOfSerial()[m.serial] = n.path;
        const std::string board = describeBoard(n, &s.serial);
        if (Outcome o = checkChannels(m, n.channels, [&] { return board; }); !o.ok())
            return o;
        return takeHid(n, std::move(fd), deadline, out);
    }
    std::string serials = printable(m.serial);
    for (const std::string& p : serialRelayPorts())
        seen += (seen.empty() ? "" : "; ") + describeSerialPort(p);
    if (!denied.empty())
        return unusable("no USBRelay board with serial " + serials + " among those this user may open; "
            + denied + ": permission denied — " + kHidAccessFix);
    return unusable("no USBRelay board with serial " + serials + " — "
        + (seen.empty() ? std::string("no relay board is present: plug one in")
                        : "relay boards present: " + seen));
}

Outcome findHid(const RelayMapping& m, Clock::time_point deadline, OpenBoard& out)
{
    switch (m.by) {
    case BoardBy::HidPath:
        return findByPath(m, deadline, out);
    case BoardBy::OnlyHid:
        return findOnly(m, deadline, out);
    case BoardBy::HidSerial:
        return findBySerial(m, deadline, out);
    case BoardBy::SerialPath:
        break;
    }
    return unusable("not a HID board");
}

// Sets the mapped channels of an open HID board; nothing once cancelled.
Outcome sendHid(const RelayMapping& m, uint8_t value, OpenBoard& b, const DeadlineWorker::Job& job)
{
    const std::vector<bool> closed = relayStates(m, value);
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const unsigned ch = m.channels[i].number;
        if (b.node.family->readsBack && bool((b.state.mask >> (ch - 1)) & 1) == closed[i])
            continue; // read back: already so
        if (job.cancelled())
            return {};
        if (!b.node.family->set(b.fd.get(), ch, closed[i]))
            return unusable(b.node.path + ": setting channel " + std::to_string(ch) + ": "
                + (errno ? std::strerror(errno) : "a short write"));
    }
    return {};
}

} // namespace

Outcome hidCall(
    const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline, DeadlineWorker::Job& job)
{
    OpenBoard b;
    if (Outcome o = findHid(m, deadline, b); !o.ok() || !send)
        return o;
    return sendHid(m, value, b, job);
}

} // namespace inpout32
