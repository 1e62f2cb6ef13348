// Out32: settings, backend choice and the call trace.
#include "inpout32.h"
#include "internal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace inpout32 {

void diagnoseOnce(const std::string &line)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(line).second)
            return;
    }
    // One write per line so that lines from several threads stay whole.
    const std::string text = "inpout32: " + line + "\n";
    ssize_t r = ::write(STDERR_FILENO, text.data(), text.size());
    (void)r;
}

std::string systemPath(const std::string &path)
{
    static const std::string root = [] {
        const char *v = std::getenv("INPOUT32_TEST_ROOT");
        return std::string(v ? v : "");
    }();
    return root + path;
}

namespace {

enum class Backend { Auto, Ppdev, Direct, Virtual };

struct Settings {
    Backend backend = Backend::Auto;
    const char *name = "auto";
    VirtualTarget virt;
    int traceFd = -1;
};

Settings readSettings()
{
    Settings s;
    const char *b = std::getenv("INPOUT32_BACKEND");
    if (b && *b && std::strcmp(b, "auto") != 0) {
        if (std::strcmp(b, "ppdev") == 0) {
            s.backend = Backend::Ppdev;
            s.name = "ppdev";
        } else if (std::strcmp(b, "direct") == 0) {
            s.backend = Backend::Direct;
            s.name = "direct";
        } else if (std::strcmp(b, "virtual") == 0) {
            s.backend = Backend::Virtual;
            s.name = "virtual";
        } else {
            diagnoseOnce(std::string("unknown INPOUT32_BACKEND '") + b +
                         "' (use auto, ppdev, direct or virtual); using auto");
        }
    }
    s.virt = virtualTarget();
    const char *t = std::getenv("INPOUT32_TRACE");
    if (t && *t) {
        s.traceFd = ::open(t, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (s.traceFd < 0)
            diagnoseOnce(std::string("cannot open the trace file ") + t + ": " +
                         std::strerror(errno));
    }
    return s;
}

const Settings &settings()
{
    static const Settings s = readSettings();
    return s;
}

// "<CLOCK_MONOTONIC ns> <port> <value>\n" in a single write: O_APPEND makes
// each write land whole at the end, even with several writers.
void trace(int fd, uint16_t port, uint8_t value)
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%" PRId64 " %u %u\n", ns,
                                unsigned(port), unsigned(value));
    ssize_t r = ::write(fd, line, size_t(n));
    (void)r;
}

void report(const Outcome &o, const char *forced)
{
    if (o.result == Result::Written)
        return;
    if (o.result == Result::Unusable && forced)
        diagnoseOnce(std::string("INPOUT32_BACKEND=") + forced + ": " + o.why +
                     "; nothing is written");
    else
        diagnoseOnce(o.why);
}

// Auto: the first call tries ppdev, then direct port I/O, then the virtual
// port, and the process keeps the first one that works.
void writeAuto(const Settings &s, uint16_t port, uint8_t value)
{
    static std::mutex mutex;
    static Backend chosen = Backend::Auto;
    std::unique_lock<std::mutex> lock(mutex);
    if (chosen == Backend::Auto) {
        const Outcome p = ppdevWrite(port, value);
        if (p.result != Result::Unusable) {
            chosen = Backend::Ppdev;
            lock.unlock();
            report(p, nullptr);
            return;
        }
        if (directWrite(port, value).result == Result::Written) {
            chosen = Backend::Direct;
            return;
        }
        chosen = Backend::Virtual;
        diagnoseOnce(p.why + "; using the virtual port " + s.virt.file);
    }
    const Backend b = chosen;
    lock.unlock();
    switch (b) {
    case Backend::Ppdev:
        report(ppdevWrite(port, value), nullptr);
        break;
    case Backend::Direct:
        report(directWrite(port, value), nullptr);
        break;
    default:
        report(virtualWrite(s.virt, port, value), nullptr);
        break;
    }
}

void write(uint16_t port, uint8_t value)
{
    const Settings &s = settings();
    if (s.traceFd >= 0)
        trace(s.traceFd, port, value);
    switch (s.backend) {
    case Backend::Auto:
        writeAuto(s, port, value);
        break;
    case Backend::Ppdev:
        report(ppdevWrite(port, value), s.name);
        break;
    case Backend::Direct:
        report(directWrite(port, value), s.name);
        break;
    case Backend::Virtual:
        report(virtualWrite(s.virt, port, value), s.name);
        break;
    }
}

} // namespace
} // namespace inpout32

extern "C" void Out32(short port, short value)
{
    try {
        inpout32::write(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
    } catch (...) {
        // Out of memory or no thread for the ppdev claim: the write is lost,
        // the caller writes again at its next tick.
    }
}
