// Direct port I/O: ioperm() + outb(), x86 only. Needs CAP_SYS_RAWIO and a
// kernel that is not locked down (Secure Boot turns lockdown on).
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace inpout32 {

#if defined(__x86_64__) || defined(__i386__)

namespace {
// /sys/kernel/security/lockdown reads e.g. "none [integrity] confidentiality":
// the bracketed word is the level in force.
bool lockedDown()
{
    std::ifstream in(systemPath("/sys/kernel/security/lockdown"));
    std::string text;
    std::getline(in, text);
    return text.find("[integrity]") != std::string::npos ||
           text.find("[confidentiality]") != std::string::npos;
}
} // namespace

Outcome directWrite(uint16_t port, uint8_t value)
{
    if (lockedDown())
        return {Result::Unusable,
                "ioperm: direct port I/O is denied by kernel lockdown (Secure Boot) — "
                "use ppdev: load parport_pc and ppdev"};
    // The I/O permission bitmap belongs to the thread, so ask on every call:
    // Out32 may be called from a thread other than the first caller.
    if (::ioperm(port, 1, 1) != 0) {
        const int e = errno;
        if (e == EPERM)
            return {Result::Unusable,
                    "ioperm: operation not permitted — direct port I/O needs root "
                    "(CAP_SYS_RAWIO); use ppdev instead"};
        if (e == ENOSYS)
            return {Result::Unusable,
                    "ioperm: not supported by this kernel — use ppdev: load parport_pc and ppdev"};
        return {Result::Unusable, std::string("ioperm: ") + std::strerror(e)};
    }
    outb(value, port);
    return {Result::Written, {}};
}

#else

Outcome directWrite(uint16_t, uint8_t)
{
    return {Result::Unusable,
            "direct port I/O exists only on x86 — use ppdev: load parport_pc and ppdev"};
}

#endif

} // namespace inpout32
