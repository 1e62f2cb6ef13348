// SPDX-License-Identifier: MIT
// Out32: the settings read once, auto's choice, the call trace and fork.
#include "inpout32/core.h"
#include "inpout32/internal.h"
#include "inpout32/registry.h"
#include "inpout32/settings.h"

#include "posix/unique_fd.h"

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

void diagnoseOnce(const std::string& line, const char* topic)
{
    {
        std::lock_guard<std::mutex> lock(diagnoseMutex);
        if (!said.insert(topic ? std::string("\0", 1) + topic : line).second)
            return;
    }
    // One write per line so that lines from several threads stay whole;
    // a value from the environment reaches the terminal escaped.
    const std::string text = "inpout32: " + printable(line, 4096) + "\n";
    posix::retryOnInterrupt([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
}

std::string reportLine(const Outcome& o, const std::string& forcedBy)
{
    if (o.result == Result::Unusable && !forcedBy.empty())
        return forcedBy + ": " + o.why + "; nothing is written";
    return o.why;
}

namespace {

struct Settings {
    Choice choice;
    int traceFd = -1;
};

Settings readSettings()
{
    const SettingMap m = loadSettings();
    Settings s { choose(m), -1 };
    const std::string t = settingValue(m, "trace");
    if (!t.empty()) {
        UserFile trace;
        const Outcome o = openUserFile(t, O_WRONLY | O_APPEND | O_CREAT, 0644, "trace file", trace);
        if (o.ok()) {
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
std::atomic<const Settings*> settingsRead { nullptr };

const Settings& settings()
{
    if (const Settings* s = settingsRead.load(std::memory_order_acquire))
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
    const int n
        = std::snprintf(line, sizeof line, "%" PRId64 " %u %u\n", ns, unsigned(port), unsigned(value));
    posix::retryOnInterrupt([&] { return ::write(fd, line, size_t(n)); });
}

// Says the outcome's line, once, and passes the outcome on.
Outcome report(Outcome o, const std::string& forcedBy)
{
    if (!o.ok() && !o.why.empty())
        diagnoseOnce(reportLine(o, forcedBy), o.once);
    return o;
}

std::mutex autoMutex;
const Backend* autoChosen = nullptr; // guarded by autoMutex

// Auto: the first call tries the backends auto may use, in their order,
// and the process keeps the first one that can reach the port; the last
// one is the fallback and is announced with the first reason.
Outcome writeAuto(const Choice& c, uint16_t port, uint8_t value)
{
    std::unique_lock<std::mutex> lock(autoMutex);
    if (!autoChosen) {
        const std::vector<const Backend*> order = autoOrder();
        std::string firstWhy;
        for (const Backend* b : order) {
            const PortTarget& target = c.target(*b);
            const Outcome o = target.write(port, value);
            if (firstWhy.empty())
                firstWhy = o.why;
            if (o.result == Result::Unusable && b != order.back())
                continue;
            autoChosen = b;
            lock.unlock();
            if (b == order.back() && b != order.front()) // the fallback, after a reason
                diagnoseOnce(firstWhy + "; using " + target.where());
            return report(o, {});
        }
    }
    const Backend* b = autoChosen;
    lock.unlock();
    return report(c.target(*b).write(port, value), {});
}

// The locks in the order the code takes them: a thread that holds one
// may wait for a later one only.
void lockForFork()
{
    settingsMutex.lock();
    autoMutex.lock();
    for (const Backend* b : backends())
        if (b->lockForFork)
            b->lockForFork();
    diagnoseMutex.lock();
}

void unlockAfterFork(bool child)
{
    diagnoseMutex.unlock();
    const auto rows = backends();
    for (auto b = rows.rbegin(); b != rows.rend(); ++b)
        if ((*b)->unlockAfterFork)
            (*b)->unlockAfterFork(child);
    autoMutex.unlock();
    settingsMutex.unlock();
}

// Registered when the library is loaded, before any thread of it exists.
const int forkHandlers = pthread_atfork(
    lockForFork, [] { unlockAfterFork(false); }, [] { unlockAfterFork(true); });

} // namespace

Outcome writePort(uint16_t port, uint8_t value)
{
    const Settings& s = settings();
    if (s.traceFd >= 0)
        trace(s.traceFd, port, value);
    const Choice& c = s.choice;
    if (!c.conflict.empty())
        return report(unusable(c.conflict), {});
    if (c.forced)
        return report(c.target(*c.forced).write(port, value), c.forcedBy);
    return writeAuto(c, port, value);
}

Outcome confirmWrite(uint16_t port, uint8_t value, std::chrono::milliseconds within)
{
    const Choice& c = settings().choice;
    if (!c.conflict.empty())
        return report(unusable(c.conflict), {});
    const Backend* b = c.forced;
    if (!b) {
        std::lock_guard<std::mutex> lock(autoMutex);
        b = autoChosen;
    }
    if (!b)
        return {};
    return report(c.target(*b).confirm(port, value, within), c.forced ? c.forcedBy : std::string());
}

} // namespace inpout32
