// Out32: settings, the table of backends, backend choice and the call trace.
#include "inpout32.h"
#include "internal.h"
#include "settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace inpout32 {

namespace {
std::mutex diagnoseMutex;
std::set<std::string> said;
} // namespace

void diagnoseOnce(const std::string &line)
{
    {
        std::lock_guard<std::mutex> lock(diagnoseMutex);
        if (!said.insert(line).second)
            return;
    }
    // One write per line so that lines from several threads stay whole;
    // a value from the environment reaches the terminal escaped.
    const std::string text = "inpout32: " + printable(line, 4096) + "\n";
    ssize_t r = ::write(STDERR_FILENO, text.data(), text.size());
    (void)r;
}

namespace {
// Read at load, not at a first call that a fork could cut in two.
const std::string testRoot = [] {
    const char *v = std::getenv("INPOUT32_TEST_ROOT");
    return std::string(v ? v : "");
}();
} // namespace

std::string systemPath(const std::string &path)
{
    return testRoot + path;
}

namespace {

struct Backend;

struct Settings {
    const Backend *forced = nullptr; // null: auto
    std::string forcedBy;            // names the setting that chose it, for its diagnostics
    VirtualTarget virt;
    GpioTarget gpio;
    std::string gpioBy; // the configured mapping and its origin; empty when there is none
    int traceFd = -1;
};

struct Backend {
    const char *name;
    Outcome (*write)(const Settings &, uint16_t port, uint8_t value);
    bool triedByAuto; // in table order; the last one tried is the fallback
};

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kPortIo = true;
#else
constexpr bool kPortIo = false; // no I/O port instructions: auto leaves direct out
#endif

const Backend kBackends[] = {
    {"ppdev", [](const Settings &, uint16_t p, uint8_t v) { return ppdevWrite(p, v); }, true},
    {"direct", [](const Settings &, uint16_t p, uint8_t v) { return directWrite(p, v); }, kPortIo},
    {"virtual", [](const Settings &s, uint16_t p, uint8_t v) { return virtualWrite(s.virt, p, v); }, true},
    {"gpio", [](const Settings &s, uint16_t p, uint8_t v) { return gpioWrite(s.gpio, p, v); }, false},
};

const Backend *backendNamed(const std::string &name)
{
    for (const Backend &b : kBackends)
        if (name == b.name)
            return &b;
    return nullptr;
}

// "INPOUT32_BACKEND=ppdev" or "backend = ppdev (/etc/inpout32.conf:3)".
std::string describeSetting(const std::string &key, const Setting &s)
{
    if (s.origin.rfind("INPOUT32_", 0) == 0)
        return s.origin + "=" + s.value;
    return key + " = " + s.value + " (" + s.origin + ")";
}

GpioTarget gpioTarget(const SettingMap &m)
{
    GpioTarget t;
    const auto hold = m.find("gpio_hold");
    if (hold != m.end() && !hold->second.value.empty() && !parseSwitch(hold->second.value, t.hold))
        diagnoseOnce("unknown " + hold->second.origin + " '" + hold->second.value + "'" +
                     " (use 1 to hold the GPIO lines, 0 not to); the lines are not held");
    const auto gpio = m.find("gpio");
    if (gpio == m.end() || gpio->second.value.empty()) {
        t.problem = "no GPIO lines are configured — set INPOUT32_GPIO=<chip>:<line>[,<line>...] "
                    "or 'gpio = <chip>:<line>' in ~/.config/inpout32.conf, e.g. cp2112_gpio:0";
        return t;
    }
    const MappingParse parse = parseGpioMapping(gpio->second.value);
    if (parse.ok)
        t.mapping = parse.mapping;
    else
        t.problem = "the mapping does not parse: " + parse.error;
    return t;
}

Settings readSettings()
{
    const SettingMap m = loadSettings();
    const auto value = [&m](const char *key) {
        const auto it = m.find(key);
        return it == m.end() ? std::string() : it->second.value;
    };
    Settings s;
    s.gpio = gpioTarget(m);
    if (!value("gpio").empty())
        s.gpioBy = describeSetting("gpio", m.at("gpio"));
    const std::string b = value("backend");
    if (!b.empty() && b != "auto") {
        s.forced = backendNamed(b);
        s.forcedBy = describeSetting("backend", m.at("backend"));
        if (!s.forced) // files are checked as they are read: this came from the environment
            diagnoseOnce("unknown " + m.at("backend").origin + " '" + printable(b) +
                         "' (use auto, ppdev, direct, virtual or gpio); using auto");
    }
    // Under auto a configured mapping is what the user asked for: no
    // fallback. Its diagnostics name the mapping, the thing to fix.
    const Backend *gpio = backendNamed("gpio");
    if (!s.gpioBy.empty() && (!s.forced || s.forced == gpio)) {
        s.forced = gpio;
        s.forcedBy = s.gpioBy;
    }
    const std::string file = value("virtual_file");
    if (file.empty())
        s.virt = virtualTarget();
    else
        s.virt.file = file; // an explicit file: no folder of ours to create or guard
    const std::string t = value("trace");
    if (!t.empty()) {
        UserFile trace;
        const Outcome o = openUserFile(t, O_WRONLY | O_APPEND | O_CREAT, 0644, "trace file", trace);
        if (o.result == Result::Written) {
            s.traceFd = trace.fd;
            ::close(trace.folderFd);
        } else {
            diagnoseOnce(o.why + "; calls are not traced");
        }
    }
    return s;
}

// Read once, by the first call. Not a function's static: a fork while
// another thread is reading them must not leave the child waiting for it.
std::mutex settingsMutex;
std::atomic<const Settings *> settingsRead {nullptr};

const Settings &settings()
{
    if (const Settings *s = settingsRead.load(std::memory_order_acquire))
        return *s;
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (!settingsRead.load(std::memory_order_relaxed))
        settingsRead.store(new Settings(readSettings()), std::memory_order_release); // kept to the end
    return *settingsRead.load(std::memory_order_relaxed);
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

// forcedBy: the setting that chose a backend that must not fall back.
void report(const Outcome &o, const std::string &forcedBy)
{
    if (o.result == Result::Written || o.why.empty())
        return;
    if (o.result == Result::Unusable && !forcedBy.empty())
        diagnoseOnce(forcedBy + ": " + o.why + "; nothing is written");
    else
        diagnoseOnce(o.why);
}

std::mutex autoMutex;
const Backend *autoChosen = nullptr; // guarded by autoMutex

// Auto: the first call tries the backends auto may use, in table order, and
// the process keeps the first one that can reach the port; the last one,
// the virtual port, is the fallback and is announced with the first reason.
void writeAuto(const Settings &s, uint16_t port, uint8_t value)
{
    std::unique_lock<std::mutex> lock(autoMutex);
    const Backend *&chosen = autoChosen;
    if (!chosen) {
        const Backend *last = nullptr;
        for (const Backend &b : kBackends)
            if (b.triedByAuto)
                last = &b;
        std::string firstWhy;
        for (const Backend &b : kBackends) {
            if (!b.triedByAuto)
                continue;
            const Outcome o = b.write(s, port, value);
            if (firstWhy.empty())
                firstWhy = o.why;
            if (o.result == Result::Unusable && &b != last)
                continue;
            chosen = &b;
            lock.unlock();
            if (&b == last && &b != &kBackends[0])
                diagnoseOnce(firstWhy + "; using the virtual port " + s.virt.file);
            report(o, {});
            return;
        }
    }
    const Backend *b = chosen;
    lock.unlock();
    report(b->write(s, port, value), {});
}

void write(uint16_t port, uint8_t value)
{
    const Settings &s = settings();
    if (s.traceFd >= 0)
        trace(s.traceFd, port, value);
    if (s.forced)
        report(s.forced->write(s, port, value), s.forcedBy);
    else
        writeAuto(s, port, value);
}

// The locks in the order the code takes them: a thread that holds one
// may wait for a later one only.
void lockForFork()
{
    settingsMutex.lock();
    autoMutex.lock();
    virtualLockForFork();
    ppdevLockForFork();
    gpioLockForFork();
    diagnoseMutex.lock();
}

void unlockAfterFork(bool child)
{
    diagnoseMutex.unlock();
    gpioUnlockAfterFork();
    ppdevUnlockAfterFork(child);
    virtualUnlockAfterFork();
    autoMutex.unlock();
    settingsMutex.unlock();
}

// Registered when the library is loaded, before any thread of it exists.
const int forkHandlers = pthread_atfork(
    lockForFork, [] { unlockAfterFork(false); }, [] { unlockAfterFork(true); });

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
