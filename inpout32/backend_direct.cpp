// SPDX-License-Identifier: MIT
// Direct port I/O: ioperm() + outb(), x86 only. Needs CAP_SYS_RAWIO and a
// kernel that is not locked down (Secure Boot turns lockdown on).
#include "inpout32/internal.h"
#include "inpout32/registry.h"
#include "inpout32/system_paths.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace inpout32 {

namespace {

#if defined(__x86_64__) || defined(__i386__)

constexpr int kAutoPlace = 2;

// /sys/kernel/security/lockdown reads e.g. "none [integrity] confidentiality":
// the bracketed word is the level in force.
bool lockedDown()
{
    std::ifstream in(systemPath("/sys/kernel/security/lockdown"));
    std::string text;
    std::getline(in, text);
    return text.find("[integrity]") != std::string::npos
        || text.find("[confidentiality]") != std::string::npos;
}

// Permission for port in this thread: the I/O permission bitmap belongs to
// the thread, so it is asked for on every call, from whichever thread calls.
Outcome allow(uint16_t port, bool on)
{
    if (lockedDown())
        return unusable("ioperm: direct port I/O is denied by kernel lockdown (Secure Boot) — use ppdev: "
                        "load parport_pc and ppdev");
    if (::ioperm(port, 1, on ? 1 : 0) == 0)
        return {};
    const int e = errno;
    if (e == EPERM)
        return unusable("ioperm: operation not permitted — direct port I/O needs root (CAP_SYS_RAWIO); use "
                        "ppdev instead");
    if (e == ENOSYS)
        return unusable("ioperm: not supported by this kernel — use ppdev: load parport_pc and ppdev");
    return unusable(std::string("ioperm: ") + std::strerror(e));
}

class DirectPort : public PortTarget {
public:
    Outcome write(uint16_t port, uint8_t value) const override
    {
        Outcome o = allow(port, true);
        if (o.ok())
            outb(value, port);
        return o;
    }

    Outcome probe(uint16_t port) const override
    {
        Outcome o = allow(port, true);
        if (o.ok())
            allow(port, false);
        return o;
    }

    std::string where() const override { return "I/O port instructions (outb)"; }
};

#else

constexpr int kAutoPlace = 0; // no I/O port instructions: auto leaves direct out

class DirectPort : public PortTarget {
public:
    Outcome write(uint16_t, uint8_t) const override { return probe(0); }
    Outcome probe(uint16_t) const override
    {
        return unusable("direct port I/O exists only on x86 — use ppdev: load parport_pc and ppdev");
    }
    std::string where() const override { return "I/O port instructions, which this machine has not"; }
};

#endif

std::unique_ptr<PortTarget> configure(const SettingMap&)
{
    return std::make_unique<DirectPort>();
}

} // namespace

constinit const Backend directBackend {
    "direct",
    "`ioperm` + `outb`, x86 only (left out of auto elsewhere), needs CAP_SYS_RAWIO and no kernel lockdown.",
    {},
    configure,
    kAutoPlace,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace inpout32
