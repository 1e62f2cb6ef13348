// SPDX-License-Identifier: MIT
// The registered parallel ports and the last call's match.
#include "inpout32/ppdev_ports.h"
#include "inpout32/system_paths.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace inpout32 {

namespace {

const char* const kParportFolder = "/proc/sys/dev/parport";

std::string baseAddrFile(const std::string& name)
{
    return systemPath(std::string(kParportFolder) + "/" + name + "/base-addr");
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

std::optional<PortMatch> findPort(const std::vector<ParallelPort>& ports, uint16_t port)
{
    for (const ParallelPort& p : ports)
        if (p.base == port)
            return PortMatch { p, PPWDATA };
    for (const ParallelPort& p : ports)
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
        file_ = baseAddrFile("parport" + std::to_string(match.port.number));
    }

    void lockForFork() { mutex_.lock(); }

    void unlockAfterFork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    uint16_t port_ = 0;
    std::optional<PortMatch> match_;
    std::string file_;
};

LastMatch last;

} // namespace

std::vector<ParallelPort> registeredPorts()
{
    std::vector<ParallelPort> ports;
    for (const NumberedEntry& e : numberedEntries(kParportFolder, "parport")) {
        unsigned base = 0;
        if (readBase(baseAddrFile(e.name), base))
            ports.push_back({ int(e.number), base });
    }
    return ports;
}

std::string deviceOf(const ParallelPort& p)
{
    return "/dev/parport" + std::to_string(p.number);
}

Outcome matchPort(uint16_t port, PortMatch& out)
{
    if (std::optional<PortMatch> m = last.get(port)) {
        out = *m;
        return {};
    }
    const std::vector<ParallelPort> ports = registeredPorts();
    const std::optional<PortMatch> found = findPort(ports, port);
    if (!found) {
        for (const ParallelPort& p : ports)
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

void lockMatchForFork()
{
    last.lockForFork();
}

void unlockMatchAfterFork()
{
    last.unlockAfterFork();
}

} // namespace inpout32
