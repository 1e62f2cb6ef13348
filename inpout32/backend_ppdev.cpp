// SPDX-License-Identifier: MIT
// ppdev: the kernel's parallel-port device /dev/parportN.
//
// Every write opens the device, claims the port (PPCLAIM), writes the data
// (PPWDATA) or control (PPWCONTROL) register, releases (PPRELEASE) and
// closes, so the claim is never held between calls and another program can
// write in turn. The data latch keeps its value after release and close.
//
// PPCLAIM sleeps for as long as another program holds the port. The sleep is
// interruptible, but interrupting it would need a signal handler in the
// caller's process, so instead the claim runs on this backend's deadline
// worker and the caller waits for it at most kCallBudget. When the budget
// runs out the caller's write is skipped and the job cancelled: if the
// claim succeeds later, the worker releases the port without writing. A
// write published before the deadline counts even when the release runs
// late. Later calls wait for a pending claim within their own budget, and
// skip while it is still pending.
#include "inpout32/deadline_worker.h"
#include "inpout32/internal.h"
#include "inpout32/ppdev_ports.h"
#include "inpout32/registry.h"
#include "inpout32/system_paths.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace inpout32 {

namespace {

using Clock = DeadlineWorker::Clock;

DeadlineWorker worker;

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

// The job: open, claim, write unless cancelled, release, close.
Outcome claimAndWrite(const std::string& device, const PortMatch& m, uint8_t value, DeadlineWorker::Job& job)
{
    const posix::UniqueFd fd(::open(systemPath(device).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid())
        return unusable(failure(device, errno, "open"));
    if (::ioctl(fd.get(), PPCLAIM) != 0)
        return unusable(failure(device, errno, "PPCLAIM"));
    job.publish([&] {
        unsigned char v = value;
        if (::ioctl(fd.get(), m.request, &v) != 0)
            return unusable(failure(device, errno, "write"));
        return Outcome {};
    });
    ::ioctl(fd.get(), PPRELEASE);
    return {};
}

class PpdevPort : public PortTarget {
public:
    Outcome write(uint16_t port, uint8_t value) const override
    {
        const auto deadline = Clock::now() + kCallBudget;
        PortMatch m;
        if (Outcome o = matchPort(port, m); !o.ok())
            return o;
        const std::string device = deviceOf(m.port);
        Outcome out;
        const DeadlineWorker::Ran ran = worker.run(
            [device, m, value](DeadlineWorker::Job& job) { return claimAndWrite(device, m, value, job); },
            deadline, out);
        if (ran == DeadlineWorker::Ran::Done)
            return out;
        return skipped(device + " is held by another program; writes are skipped while it is busy");
    }

    // Opens the device without claiming it.
    Outcome probe(uint16_t port) const override
    {
        PortMatch m;
        if (Outcome o = matchPort(port, m); !o.ok())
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

std::unique_ptr<PortTarget> configure(const SettingMap&)
{
    return std::make_unique<PpdevPort>();
}

// "  parport0  0x378 (888)  /dev/parport0" per registered port.
std::string list(const SettingMap&)
{
    std::string out;
    for (const ParallelPort& p : registeredPorts()) {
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
    lockMatchForFork();
    worker.lockForFork();
}

void unlockAfterFork(bool child)
{
    worker.unlockAfterFork(child);
    unlockMatchAfterFork();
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
