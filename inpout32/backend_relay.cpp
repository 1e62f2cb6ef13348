// relay: the data register 0x378 on the channels of a USB relay board, a
// HID one (/dev/hidrawN: USBRelay feature reports, HIDRelay output reports)
// or a serial one (LCUS, four bytes per switch at 9600 8N1).
//
// The relays latch, so every call opens the board, sets the mapped channels
// and closes it: no descriptor stays open between calls, both programs can
// write, and the channels the mapping does not name are left alone. A
// USBRelay board reads back, so only the channels that differ are set.
//
// Which kind a hidraw node is comes from its USB id in sysfs (HID_ID of the
// node's uevent), never from its product name; the name only gives a
// USBRelay board's channel count.
//
// A HID feature report to a board that does not answer sleeps in the kernel
// for 5 s, and a tty's close waits for its output to drain. Neither can be
// cut short without a signal in the caller's process, so a call's whole
// exchange with the board runs on a worker thread of this library and the
// caller waits for it at most kCallBudget. When the budget runs out the
// write is skipped and the job cancelled: it sends nothing more, and only
// the request it is stuck in keeps the node open, until the kernel gives
// up. Later calls wait for it within their own budget, and skip while it is
// still stuck. Everything the library learns about a problem is found
// before the first command goes out, so a problem sends nothing.
#include "internal.h"
#include "registry.h"
#include "relay_mapping.h"

#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace inpout32 {

namespace {

using Clock = std::chrono::steady_clock;
// How long inpout32 list waits for the boards' serials.
constexpr auto kListBudget = std::chrono::seconds(2);

const char* const kHidAccessFix
    = "the lamp package's udev rule /usr/lib/udev/rules.d/70-lamp.rules gives the relay boards' hidraw nodes "
      "to the user at the seat (TAG+=\"uaccess\"; replug the board or reboot once after installing); without "
      "the package, add such a rule for the board's USB id (16c0:05df or 0519:2018); the README's relay "
      "section shows it";
const char* const kSerialAccessFix
    = "add the user to the dialout group (adduser $USER dialout) and log in again";

std::string readSmall(const std::string& path)
{
    const posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid())
        return {};
    char buf[4096];
    const ssize_t n = posix::retryOnInterrupt([&] { return ::read(fd.get(), buf, sizeof buf); });
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Names of a sysfs folder's entries that start with prefix and end in a
// number, in the order of that number.
std::vector<std::string> numbered(const std::string& folder, const std::string& prefix)
{
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = ::opendir(systemPath(folder).c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0
                || name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
                continue;
            found.push_back({ std::strtol(name.c_str() + prefix.size(), nullptr, 10), name });
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& f : found)
        names.push_back(f.second);
    return names;
}

std::string usbId(unsigned vendor, unsigned product)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor & 0xffff, product & 0xffff);
    return text;
}

// A hidraw node as sysfs describes it; nothing opened.
struct HidNode {
    std::string path; // /dev/hidrawN
    bool identified = false; // its uevent gave a HID_ID
    HidIdentity id;
    RelayKind kind = RelayKind::None;
    unsigned channels = 0;
};

HidNode hidNode(const std::string& name)
{
    HidNode n;
    n.path = "/dev/" + name;
    n.identified
        = parseHidUevent(readSmall(systemPath("/sys/class/hidraw/" + name + "/device/uevent")), n.id);
    if (!n.identified)
        return n;
    n.kind = hidKindOf(n.id.vendor, n.id.product);
    n.channels = n.kind == RelayKind::HidRelay ? 8
        : n.kind == RelayKind::UsbRelay        ? usbRelayChannels(n.id.name)
                                               : 0;
    if (n.channels == 0) // a 16c0:05df device that is no USBRelay: the id is V-USB's shared one
        n.kind = RelayKind::None;
    return n;
}

// The HID relay boards present, in node order.
std::vector<HidNode> hidRelayBoards()
{
    std::vector<HidNode> boards;
    for (const std::string& name : numbered("/sys/class/hidraw", "hidraw"))
        if (HidNode n = hidNode(name); n.kind != RelayKind::None)
            boards.push_back(n);
    return boards;
}

// The CH340 serial ports (1a86:7523, the LCUS boards' chip), by their USB
// interface's PRODUCT=1a86/7523/<bcd>.
std::vector<std::string> serialRelayPorts()
{
    std::vector<std::string> ports;
    for (const std::string& name : numbered("/sys/class/tty", "ttyUSB")) {
        const std::string uevent = readSmall(systemPath("/sys/class/tty/" + name + "/device/../uevent"));
        if (uevent.find("\nPRODUCT=1a86/7523/") != std::string::npos
            || uevent.rfind("PRODUCT=1a86/7523/", 0) == 0)
            ports.push_back("/dev/" + name);
    }
    return ports;
}

// Opens a board's node; /dev paths go under the test root. None open, errno kept, on failure.
posix::UniqueFd openBoard(const std::string& path, int flags)
{
    const std::string at = path.rfind("/dev/", 0) == 0 ? systemPath(path) : path;
    return posix::UniqueFd(posix::retryOnInterrupt([&] { return ::open(at.c_str(), flags | O_CLOEXEC); }));
}

std::string openFailure(const std::string& path, int err, bool hid)
{
    if (adviceFor(err) == ErrnoAdvice::Denied)
        return path + ": permission denied — " + (hid ? kHidAccessFix : kSerialAccessFix);
    return path + ": " + std::strerror(err);
}

// A USBRelay board's report 0: its serial and relays. False, errno kept, when the get failed.
bool readUsbRelay(int fd, UsbRelayState& state)
{
    std::array<uint8_t, 9> report {};
    if (::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data()) < 0)
        return false;
    state = usbRelayState(report);
    return true;
}

// Takes the board for this call: two programs' calls could otherwise mix
// their channels (one's read-back, the other's set, then the first's set).
// Another program's call takes a few milliseconds; waited for until deadline.
Outcome lockBoard(int fd, const std::string& path, Clock::time_point deadline)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return {}; // a node that cannot be locked is still written
        if (Clock::now() >= deadline)
            return skipped(path + " is busy with another program's write; this write is skipped");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// "/dev/hidraw0 USBRelay (feature reports) serial QAAMZ, 2 channels". Reads
// the serial of a USBRelay board; never sends.
std::string describeBoard(const HidNode& n, const std::string* serial = nullptr)
{
    std::string text = n.path + " " + kindName(n.kind);
    if (n.kind == RelayKind::UsbRelay) {
        if (serial) {
            text += " serial " + printable(*serial);
        } else {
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

// "relay boards present: …", or that there is none and what to do.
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

// The worker that talks to the boards. One job at a time; all fields are
// guarded by mutex_.
class Worker {
public:
    using Job = std::function<Outcome(const std::atomic<bool>& cancelled)>;
    enum class Ran { Done, Abandoned, StillBusy };

    static Worker& instance()
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        // Never destroyed: the worker may be asleep in the kernel at exit.
        if (!current)
            current = new Worker;
        return *current;
    }

    static void lockForFork() { instanceMutex.lock(); }

    // A child has no worker: its next call starts one.
    static void unlockAfterFork(bool child)
    {
        if (child)
            current = nullptr;
        instanceMutex.unlock();
    }

    // Runs job within the budget, its outcome to out. Abandoned: the
    // deadline came first, and the job is told to send nothing more.
    // StillBusy: an earlier abandoned job is still waiting for its board.
    Ran run(Job job, Clock::time_point deadline, Outcome& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !busy_; }))
            return Ran::StillBusy;
        auto state = std::make_shared<State>();
        state->job = std::move(job);
        current_ = state;
        busy_ = true;
        lock.unlock();
        cv_.notify_all();
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return state->done; })) {
            state->cancelled = true;
            return Ran::Abandoned;
        }
        out = std::move(state->result);
        return Ran::Done;
    }

private:
    struct State {
        Job job;
        std::atomic<bool> cancelled { false };
        bool done = false;
        Outcome result;
    };

    Worker() { std::thread(&Worker::loop, this).detach(); }

    void loop()
    {
        // Signals are for the application's threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return current_ != nullptr; });
            const std::shared_ptr<State> state = std::move(current_);
            current_ = nullptr;
            lock.unlock();
            Outcome result = state->job(state->cancelled);
            lock.lock();
            state->result = std::move(result);
            state->done = true;
            busy_ = false;
            lock.unlock();
            cv_.notify_all();
        }
    }

    static inline std::mutex instanceMutex;
    static inline Worker* current = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<State> current_; // handed to the worker, not yet taken
    bool busy_ = false; // a job is queued or running
};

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
    UsbRelayState state; // USBRelay: as read before any command
};

// board() names the board in the line; it is asked only when a channel is beyond count.
Outcome checkChannels(const RelayMapping& m, unsigned count, const std::function<std::string()>& board)
{
    for (const RelayChannel& ch : m.channels)
        if (ch.number > count)
            return unusable("channel " + std::to_string(ch.number) + " is beyond the " + std::to_string(count)
                + (count == 1 ? " channel of " : " channels of ") + board());
    return {};
}

// Takes an open HID relay board for this call and reads its relays back.
Outcome takeHid(const HidNode& n, posix::UniqueFd fd, Clock::time_point deadline, OpenBoard& out)
{
    out.node = n;
    out.fd = std::move(fd);
    if (Outcome o = lockBoard(out.fd.get(), n.path, deadline); !o.ok())
        return o;
    if (n.kind == RelayKind::UsbRelay && !readUsbRelay(out.fd.get(), out.state))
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
    const std::string at = systemPath(m.board);
    if (::stat(at.c_str(), &st) != 0)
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

// The USBRelay board whose serial the mapping names: the node it was found
// at last time first, then each of the others; only gets are sent.
Outcome findBySerial(const RelayMapping& m, Clock::time_point deadline, OpenBoard& out)
{
    std::vector<HidNode> boards = hidRelayBoards();
    const auto last = nodeOfSerial().find(m.serial);
    if (last != nodeOfSerial().end())
        std::stable_partition(
            boards.begin(), boards.end(), [&](const HidNode& n) { return n.path == last->second; });
    std::string seen, denied;
    for (const HidNode& n : boards) {
        if (n.kind != RelayKind::UsbRelay) {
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
Outcome sendHid(const RelayMapping& m, uint8_t value, OpenBoard& b, const std::atomic<bool>& cancelled)
{
    const std::vector<bool> closed = relayStates(m, value);
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const unsigned ch = m.channels[i].number;
        if (b.node.kind == RelayKind::UsbRelay) {
            if (bool((b.state.mask >> (ch - 1)) & 1) == closed[i])
                continue; // read back: already so
            if (cancelled)
                return {};
            auto report = usbRelayCommand(ch, closed[i]);
            if (::ioctl(b.fd.get(), HIDIOCSFEATURE(report.size()), report.data()) < 0)
                return unusable(
                    b.node.path + ": setting channel " + std::to_string(ch) + ": " + std::strerror(errno));
        } else {
            if (cancelled)
                return {};
            const auto report = hidRelayCommand(ch, closed[i]);
            const ssize_t n
                = posix::retryOnInterrupt([&] { return ::write(b.fd.get(), report.data(), report.size()); });
            if (n != ssize_t(report.size()))
                return unusable(b.node.path + ": setting channel " + std::to_string(ch) + ": "
                    + (n < 0 ? std::strerror(errno) : "a short write"));
        }
    }
    return {};
}

// The tty as the LCUS boards need it: raw 9600 8N1, no flow control, and
// HUPCL cleared so that a close does not drop DTR and RTS. Without send,
// only whether it is a tty: a look (inpout32 show) leaves the line as it is.
Outcome setLine(int fd, const std::string& path, bool send)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return unusable(path + " is not a serial port (" + std::strerror(errno) + ")");
    if (!send)
        return {};
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return unusable(path + ": setting 9600 8N1: " + std::strerror(errno));
    return {};
}

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

Outcome drainFailure(const std::string& path)
{
    Outcome o = skipped(path + ": the board takes no bytes (its output did not drain within "
        + std::to_string(kCallBudget.count()) + " ms); this write is skipped and the next one tries again");
    return o;
}

// A serial board: one open, the line set, the commands of every mapped
// channel in one write, drained, closed. A board that does not take its
// bytes in time has them flushed, so that the close does not wait for them.
Outcome serialCall(const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline,
    const std::atomic<bool>& cancelled)
{
    if (Outcome o
        = checkChannels(m, kMaxRelayChannel, [] { return std::string("the largest LCUS serial board"); });
        !o.ok())
        return o;
    posix::UniqueFd fd = openBoard(m.board, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!fd.valid())
        return unusable(adviceFor(errno) == ErrnoAdvice::Missing
                ? "no relay board " + m.board + " (" + std::strerror(errno) + ") — " + boardsPresent()
                : openFailure(m.board, errno, false));
    if (Outcome o = setLine(fd.get(), m.board, send); !o.ok() || !send)
        return o;
    if (Outcome o = lockBoard(fd.get(), m.board, deadline); !o.ok())
        return o;
    std::string bytes;
    const std::vector<bool> closed = relayStates(m, value);
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const auto cmd = lcusCommand(m.channels[i].number, closed[i]);
        bytes.append(reinterpret_cast<const char*>(cmd.data()), cmd.size());
    }
    size_t done = 0;
    while (done < bytes.size()) {
        if (cancelled) {
            ::tcflush(fd.get(), TCOFLUSH);
            return {};
        }
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return unusable(m.board + ": writing: " + std::strerror(errno));
        pollfd p { fd.get(), POLLOUT, 0 };
        if (::poll(&p, 1, msLeft(deadline)) == 0) {
            ::tcflush(fd.get(), TCOFLUSH);
            return drainFailure(m.board);
        }
    }
    for (;;) {
        int queued = 0;
        if (::ioctl(fd.get(), TIOCOUTQ, &queued) != 0 || queued == 0)
            break;
        if (cancelled || Clock::now() >= deadline) {
            ::tcflush(fd.get(), TCOFLUSH);
            return drainFailure(m.board);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// One call's whole exchange with the board, on the worker.
Outcome boardCall(const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline,
    const std::atomic<bool>& cancelled)
{
    if (m.by == BoardBy::SerialPath)
        return serialCall(m, value, send, deadline, cancelled);
    OpenBoard b;
    if (Outcome o = findHid(m, deadline, b); !o.ok() || !send)
        return o;
    return sendHid(m, value, b, cancelled);
}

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
class RelayTarget : public Target {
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
        const RelayMapping m = mapping;
        Outcome out;
        switch (Worker::instance().run(
            [m, value, send, deadline](const std::atomic<bool>& cancelled) {
                return boardCall(m, value, send, deadline, cancelled);
            },
            deadline, out)) {
        case Worker::Ran::Done:
            return out;
        case Worker::Ran::Abandoned:
        case Worker::Ran::StillBusy:
            break;
        }
        Outcome o
            = skipped(boardText(mapping) + " did not answer within " + std::to_string(kCallBudget.count())
                + " ms; this write is skipped and nothing more is sent; the next writes try again (the "
                  "kernel gives up on the request after 5 s)");
        o.once = noAnswer.c_str();
        return o;
    }
};

std::unique_ptr<Target> configure(const SettingMap& m)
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
    const Worker::Ran ran = Worker::instance().run(
        [](const std::atomic<bool>&) {
            std::string text;
            for (const HidNode& n : hidRelayBoards())
                text += "  " + describeBoard(n) + "\n";
            for (const std::string& p : serialRelayPorts())
                text += "  " + describeSerialPort(p) + "\n";
            return Outcome { Result::Ok, text };
        },
        deadline, out);
    if (ran != Worker::Ran::Done)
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
    Worker::lockForFork();
}

void unlockAfterFork(bool child)
{
    Worker::unlockAfterFork(child);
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
