// SPDX-License-Identifier: MIT
// relay: the data register 0x378 on the channels of a USB relay board, a
// HID one (/dev/hidrawN: USBRelay feature reports, HIDRelay output reports,
// relay_hid) or a serial one (LCUS, relay_serial); the boards present and
// their families in relay_boards, the mapping's rules in relay_mapping.
//
// The relays latch, so every call opens the board, sets the mapped channels
// and closes it: no descriptor stays open between calls, both programs can
// write, and the channels the mapping does not name are left alone. A
// USBRelay board reads back, so only the channels that differ are set.
//
// A HID feature report to a board that does not answer sleeps in the kernel
// for 5 s, and nothing but a signal in the caller's process cuts it short,
// so a HID call's whole exchange with the board runs on this backend's
// deadline worker and the caller waits for it at most kCallBudget. When the
// budget runs out the write is skipped and the job cancelled: it sends
// nothing more, and only the request it is stuck in keeps the node open,
// until the kernel gives up. Later calls wait for it within their own
// budget, and skip while it is still stuck. A serial board is written from
// the caller's thread: its descriptor does not block, and its one wait that
// could (a close with bytes still in flight) is left to the worker.
// Everything the library learns about a problem is found before the first
// command goes out, so a problem sends nothing.
#include "inpout32/deadline_worker.h"
#include "inpout32/internal.h"
#include "inpout32/registry.h"
#include "inpout32/relay_boards.h"
#include "inpout32/relay_hid.h"
#include "inpout32/relay_mapping.h"
#include "inpout32/relay_serial.h"

namespace inpout32 {

namespace {

// How long inpout32 list waits for the boards' serials.
constexpr auto kListBudget = std::chrono::seconds(2);

DeadlineWorker worker;

std::string boardText(const RelayMapping& m)
{
    switch (m.by) {
    case BoardBy::HidPath:
        return "the HID relay board " + m.board;
    case BoardBy::SerialPath:
        return "the serial relay board " + m.board;
    case BoardBy::OnlyHid:
        return "the only HID relay board (hid)";
    case BoardBy::HidSerial:
        return "the USBRelay board with serial " + printable(m.serial);
    }
    return m.board;
}

// The relay channels that carry the data register 0x378.
class RelayTarget : public PortTarget {
public:
    RelayMapping mapping;
    std::string problem; // set when there is no usable mapping: every write says this
    // A board that does not answer is said once per process, the writes
    // skipped while it is still stuck included.
    std::string noAnswer = "relay: no answer";

    Outcome write(uint16_t port, uint8_t value) const override
    {
        if (port != kLampPort) {
            Outcome o = skipped("relay: port " + hex(port)
                + " is not mapped to relay channels; writes to ports other than " + hex(kLampPort)
                + " go nowhere");
            o.once = "relay: other ports";
            return o;
        }
        return call(value, true);
    }

    Outcome probe(uint16_t port) const override
    {
        if (port != kLampPort)
            return skipped("relay: port " + hex(port) + " is not mapped to relay channels");
        return call(0, false);
    }

    std::string where() const override
    {
        if (!problem.empty())
            return "no relay board (the mapping is unusable)";
        return "relay channels " + channelsText(mapping) + " of " + boardText(mapping);
    }

private:
    Outcome call(uint8_t value, bool send) const
    {
        if (!problem.empty())
            return unusable(problem);
        const auto deadline = Clock::now() + kCallBudget;
        if (mapping.by == BoardBy::SerialPath)
            return serialCall(mapping, value, send, deadline, worker);
        const RelayMapping m = mapping;
        Outcome out;
        const DeadlineWorker::Ran ran
            = worker.run([m, value, send, deadline](
                             DeadlineWorker::Job& job) { return hidCall(m, value, send, deadline, job); },
                deadline, out);
        if (ran == DeadlineWorker::Ran::Done)
            return out;
        Outcome o
            = skipped(boardText(mapping) + " did not answer within " + std::to_string(kCallBudget.count())
                + " ms; this write is skipped and nothing more is sent; the next writes try again (the "
                  "kernel gives up on the request after 5 s)");
        o.once = noAnswer.c_str();
        return o;
    }
};

std::unique_ptr<PortTarget> configure(const SettingMap& m)
{
    auto t = std::make_unique<RelayTarget>();
    const std::string relay = settingValue(m, "relay");
    if (relay.empty()) {
        t->problem = "no relay board is configured — set INPOUT32_RELAY=<board>:<channel>[,<channel>...] or "
                     "'relay = <board>:<channel>' in ~/.config/inpout32.conf, e.g. hid:1 or /dev/ttyUSB0:1";
        return t;
    }
    const Outcome parse = parseRelayMapping(relay, t->mapping);
    if (!parse.ok())
        t->problem = "the mapping does not parse: " + parse.why;
    return t;
}

// "  /dev/hidraw0  USBRelay (feature reports) serial QAAMZ, 2 channels" per board.
std::string list(const SettingMap&)
{
    Outcome out;
    const auto deadline = Clock::now() + kListBudget;
    const DeadlineWorker::Ran ran = worker.run(
        [](DeadlineWorker::Job&) {
            std::string text;
            for (const HidNode& n : hidRelayBoards())
                text += "  " + describeBoard(n) + "\n";
            for (const std::string& p : serialRelayPorts())
                text += "  " + describeSerialPort(p) + "\n";
            return Outcome { Result::Ok, text };
        },
        deadline, out);
    if (ran != DeadlineWorker::Ran::Done)
        return "  (a board did not answer within 2 s: its serial could not be read)\n";
    if (out.why.empty())
        return "  none — plug in a USBRelay, HIDRelay or LCUS board (a serial board shows here only on a "
               "CH340 ttyUSB; any tty path may still be named)\n";
    return out.why;
}

std::string checkMapping(std::string_view value)
{
    RelayMapping m;
    const Outcome o = parseRelayMapping(value, m);
    return o.ok() ? std::string() : "relay mapping '" + printable(value) + "' does not parse: " + o.why;
}

void lockForFork()
{
    worker.lockForFork();
}

void unlockAfterFork(bool child)
{
    worker.unlockAfterFork(child);
}

constexpr Key kKeys[] = {
    { "relay",
        "the relay board channels that carry port 0x378: `<board>:<channel>[,<channel>…]`, D0 first, 1 to 8 "
        "channels numbered from 1 as printed on the board, `!` in front to invert (a lamp on the NC "
        "contact); the board a path (`/dev/hidraw0`; any other path is a serial LCUS board: `/dev/ttyUSB0`, "
        "a `/dev/serial/by-id/…` link), `hid` (the only HID relay board) or `hid=<serial>` (the USBRelay "
        "board of that 5-character serial)",
        checkMapping },
};

} // namespace

constinit const Backend relayBackend {
    "relay",
    "the relay board channels of the `relay` mapping, opened, set and closed at every call (see Relay "
    "boards).",
    kKeys,
    configure,
    0,
    "relay",
    "relay boards",
    list,
    lockForFork,
    unlockAfterFork,
};

} // namespace inpout32
