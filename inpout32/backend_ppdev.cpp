// ppdev: the kernel's parallel-port device /dev/parportN.
//
// Every write opens the device, claims the port (PPCLAIM), writes the data
// (PPWDATA) or control (PPWCONTROL) register, releases (PPRELEASE) and
// closes, so the claim is never held between calls and another program can
// write in turn. The data latch keeps its value after release and close.
//
// PPCLAIM sleeps for as long as another program holds the port. The sleep is
// interruptible, but interrupting it would need a signal handler in the
// caller's process, so instead the claim runs in a worker thread of this
// library and the caller waits for it at most kBudget. When the budget runs
// out the caller's write is skipped and the job is marked cancelled: if the
// claim succeeds later, the worker releases the port without writing. The
// worker keeps the cancelled claim pending; later calls wait for it within
// their own budget, and skip while it is still pending.
#include "internal.h"
#include "registry.h"

#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace inpout32 {

namespace {

using Clock = std::chrono::steady_clock;

struct Port {
    int number = -1;
    unsigned base = 0;
};

std::string baseAddrFile(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + "/base-addr";
}

// The base I/O address from a base-addr file: decimal, its first field.
bool readBase(const std::string& file, unsigned& base)
{
    const posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid())
        return false;
    char text[64];
    const ssize_t n = posix::retryOnInterrupt([&] { return ::read(fd.get(), text, sizeof text - 1); });
    if (n <= 0)
        return false;
    text[n] = '\0';
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text)
        return false;
    base = unsigned(value);
    return true;
}

// Registered ports, from /proc/sys/dev/parport/parportN/base-addr, in
// order of N.
std::vector<Port> registeredPorts()
{
    std::vector<Port> ports;
    const std::string dir = systemPath("/proc/sys/dev/parport");
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return ports;
    while (const dirent* e = ::readdir(d)) {
        int n = -1;
        char tail = 0;
        if (std::sscanf(e->d_name, "parport%d%c", &n, &tail) != 1 || n < 0)
            continue;
        unsigned base = 0;
        if (readBase(baseAddrFile(dir, e->d_name), base))
            ports.push_back({ n, base });
    }
    ::closedir(d);
    std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) { return a.number < b.number; });
    return ports;
}

// The registered port that a write to I/O port `port` goes to: the first
// whose data register (base) it is, else the first whose control register
// (base+2) it is.
struct PortMatch {
    Port port;
    unsigned long request = PPWDATA;
};

std::optional<PortMatch> findPort(const std::vector<Port>& ports, uint16_t port)
{
    for (const Port& p : ports)
        if (p.base == port)
            return PortMatch { p, PPWDATA };
    for (const Port& p : ports)
        if (p.base + 2 == port)
            return PortMatch { p, PPWCONTROL };
    return std::nullopt;
}

// The last call's match, used again while that port's base-addr file still
// gives the same base: a keeper writes one port twenty times a second, and
// a look through all ports reads the folder and a file per port. Two
// registered ports never share an I/O range, so no other port can be the
// first match while this one still holds the address; a port unregistered
// since (its file gone) or another one registered under its name with
// another base sends the call back to the full look.
class LastMatch {
public:
    std::optional<PortMatch> get(uint16_t port)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!match_ || port_ != port)
            return std::nullopt;
        unsigned base = 0;
        if (!readBase(file_, base) || base != match_->port.base) {
            match_.reset();
            return std::nullopt;
        }
        return match_;
    }

    void set(uint16_t port, const PortMatch& match)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
        match_ = match;
        file_ = baseAddrFile(
            systemPath("/proc/sys/dev/parport"), "parport" + std::to_string(match.port.number));
    }

    void lockForFork() { mutex_.lock(); }

    void unlockAfterFork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    uint16_t port_ = 0;
    std::optional<PortMatch> match_;
    std::string file_;
};

struct Job {
    std::string device;
    unsigned long request = PPWDATA;
    unsigned char value = 0;
};

// The claim worker. One job at a time; all fields are guarded by mutex.
class Claimer {
public:
    static Claimer& instance()
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        // Never destroyed: the worker may be asleep in PPCLAIM at exit.
        if (!current)
            current = new Claimer;
        return *current;
    }

    static void lockForFork() { instanceMutex.lock(); }

    // A child has no worker: the next call starts one. The parent's
    // Claimer is left as it is, its state that of threads the child does
    // not have.
    static void unlockAfterFork(bool child)
    {
        if (child)
            current = nullptr;
        instanceMutex.unlock();
    }

    // Runs the job within the budget. Returns 0 when written, -1 when the
    // port stayed busy, or the errno of the failed step (step names it).
    // The caller is woken once, when the worker has released and closed
    // the port, so that the port is free when this call returns.
    int run(const Job& j, Clock::time_point deadline, const char*& step)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !busy_; }))
            return -1;
        job_ = j;
        busy_ = pending_ = true;
        cancelled_ = decided_ = false;
        lock.unlock();
        cv_.notify_all();
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [this] { return !busy_; }) && !decided_) {
            cancelled_ = true;
            return -1;
        }
        // Written or failed, even if the release was still under way when
        // the budget ran out.
        step = step_;
        return err_;
    }

private:
    Claimer() { std::thread(&Claimer::loop, this).detach(); }

    void decide(int err, const char* step)
    {
        err_ = err;
        step_ = step;
        decided_ = true;
    }

    void loop()
    {
        // Signals are for the application's threads; none should cut the claim short.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return pending_; });
            pending_ = false;
            const Job j = job_;
            lock.unlock();

            int err = 0;
            const char* step = "open";
            posix::UniqueFd device(::open(j.device.c_str(), O_RDWR | O_CLOEXEC));
            const int fd = device.get();
            if (fd < 0) {
                err = errno;
            } else if (::ioctl(fd, PPCLAIM) != 0) {
                err = errno;
                step = "PPCLAIM";
            } else {
                lock.lock();
                if (!cancelled_) {
                    unsigned char v = j.value;
                    if (::ioctl(fd, j.request, &v) != 0)
                        err = errno;
                    decide(err, "write");
                }
                lock.unlock();
                ::ioctl(fd, PPRELEASE);
            }
            device.reset();
            lock.lock();
            if (!decided_)
                decide(err, step);
            busy_ = false;
            lock.unlock();
            cv_.notify_all();
        }
    }

    static inline std::mutex instanceMutex;
    static inline Claimer* current = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    Job job_;
    bool busy_ = false; // a job is queued or running
    bool pending_ = false; // the job waits for the worker to pick it up
    bool cancelled_ = false; // its caller gave up: do not write
    bool decided_ = false; // err_ and step_ hold its result
    int err_ = 0;
    const char* step_ = "";
};

LastMatch last;

// The port a write to port goes to, from the last call's match or a look
// through the registered ports.
Outcome match(uint16_t port, PortMatch& out)
{
    if (std::optional<PortMatch> m = last.get(port)) {
        out = *m;
        return {};
    }
    const std::vector<Port> ports = registeredPorts();
    const std::optional<PortMatch> found = findPort(ports, port);
    if (!found) {
        for (const Port& p : ports)
            if (p.base + 1 == port)
                return unusable("port " + hex(port) + " is the read-only status register of parport"
                    + std::to_string(p.number) + "; only data (base) and control (base+2) are written");
        return unusable(
            "no parallel port at " + hex(port) + " — load parport_pc and ppdev (modprobe parport_pc ppdev)");
    }
    last.set(port, *found);
    out = *found;
    return {};
}

std::string deviceOf(const Port& p)
{
    return "/dev/parport" + std::to_string(p.number);
}

// What a failed open, claim or write of device means, and its fix.
std::string failure(const std::string& device, int err, const char* step)
{
    if (adviceFor(err) == ErrnoAdvice::Missing)
        return device + " is missing — load ppdev (modprobe ppdev)";
    if (adviceFor(err) == ErrnoAdvice::Denied)
        return device
            + ": permission denied — add the user to the lp group (adduser $USER lp) and log in again";
    if (err == ENOTTY)
        return device
            + ": not a parallel port device (ENOTTY) — a USB printer adapter cannot drive the data lines; "
              "use a built-in, PCI or PCIe parallel port";
    return device + ": " + step + ": " + std::strerror(err);
}

class PpdevPort : public Target {
public:
    Outcome write(uint16_t port, uint8_t value) const override
    {
        const auto deadline = Clock::now() + kCallBudget;
        PortMatch m;
        if (Outcome o = match(port, m); !o.ok())
            return o;
        const std::string device = deviceOf(m.port);
        const char* step = "";
        const int err = Claimer::instance().run({ systemPath(device), m.request, value }, deadline, step);
        if (err == 0)
            return {};
        if (err < 0)
            return skipped(device + " is held by another program; writes are skipped while it is busy");
        return unusable(failure(device, err, step));
    }

    // Opens the device without claiming it.
    Outcome probe(uint16_t port) const override
    {
        PortMatch m;
        if (Outcome o = match(port, m); !o.ok())
            return o;
        const std::string device = deviceOf(m.port);
        const posix::UniqueFd fd(posix::retryOnInterrupt(
            [&] { return ::open(systemPath(device).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }));
        if (!fd.valid())
            return unusable(failure(device, errno, "open"));
        return {};
    }

    std::string where() const override { return "the parallel port device whose base address is the port's"; }
};

std::unique_ptr<Target> configure(const SettingMap&)
{
    return std::make_unique<PpdevPort>();
}

// "  parport0  0x378 (888)  /dev/parport0" per registered port.
std::string list(const SettingMap&)
{
    std::string out;
    for (const Port& p : registeredPorts()) {
        const std::string device = deviceOf(p);
        const bool usable = ::access(systemPath(device).c_str(), R_OK | W_OK) == 0;
        out += "  parport" + std::to_string(p.number) + "  base " + hex(p.base) + " ("
            + std::to_string(p.base) + ")  " + device
            + (usable ? "" : " (" + std::string(std::strerror(errno)) + ")")
            + (p.base == kLampPort ? "  the lamp's port" : "") + "\n";
    }
    if (out.empty())
        out = "  none registered — load parport_pc and ppdev (modprobe parport_pc ppdev)\n";
    return out;
}

void lockForFork()
{
    last.lockForFork();
    Claimer::lockForFork();
}

void unlockAfterFork(bool child)
{
    Claimer::unlockAfterFork(child);
    last.unlockAfterFork();
}

} // namespace

constinit const Backend ppdevBackend {
    "ppdev",
    "the kernel's parallel port device, found by base address in `/proc/sys/dev/parport/parportN/base-addr`, "
    "opened, claimed, written, released and closed at every call.",
    {},
    configure,
    1,
    nullptr,
    "parallel ports",
    list,
    lockForFork,
    unlockAfterFork,
};

} // namespace inpout32
