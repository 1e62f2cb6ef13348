// SPDX-License-Identifier: MIT
// Runs inside the emulated PC next to relayboards: talks to a board's
// hidraw node itself, as a relay backend will, and prints what each request
// gave, for the host to judge against relayboards' log and state:
//   @@RAW <label> <hidrawN> <step>=<result>/<ms>,...
//       result: "ok", the bytes a get returned (hex, report id first), or
//       "e<errno>" for a request the kernel failed
//   @@COST <label> <hidrawN> <count> <ms of the sets> <ms of the gets>
//
//   relaytest raw LABEL NODE STEP...
//       opens /dev/NODE once and does each STEP in turn (a node it may not
//       open gives the one step "open=e<errno>"):
//       set:HEX    HIDIOCSFEATURE with HEX's bytes (the report id first)
//       get        HIDIOCGFEATURE of report 0, 9 bytes
//       write:HEX  write() of HEX's bytes (an output report, its id first)
//   relaytest race LABEL NODE N
//       two processes at once, each on its own descriptor: N sets of
//       channel 1 on, and N of channel 2 on
//       @@RACE <label> <hidrawN> <N>
//   relaytest as UID PROGRAM ARG...
//       runs PROGRAM as user and group UID with no other groups (busybox's
//       setpriv cannot change the user)
//   relaytest cost LABEL NODE N
//       N sets (channel 1 off), then N gets, on one open node
//
// Through the port library (its relay backend, with the mapping in
// INPOUT32_RELAY or a settings file, as the caller sets it):
//   @@CALLS <label> <pid> <slowest call ms> <mapping> <v1,v2,...|->
//       the values of this process's calls that must reach the mapped
//       board, in order ("-": nothing may be sent to any board)
//   @@INFO <label>: <n> calls, <mean> ms each, the slowest <ms>
//
//   relaytest calls LABEL MAPPING [--none] [--port P] [--may-hold] V...
//       Out32(888, V) for each V in turn (P instead of 888 with --port);
//       then fails if this process still has a hidraw node open, as the
//       kernel's /proc/self/fd shows it, unless --may-hold (a request
//       abandoned to a board that does not answer)
//   relaytest racecalls LABEL MAPPING N
//       two processes at once, N calls each: one writes 1, 3, 5, ..., the
//       other 2, 4, 6, ... (labels LABEL:odd and LABEL:even)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/qemu/timed_out32.h"

namespace {

using guest::nowMs;

[[noreturn]] void fail(const std::string& why)
{
    std::printf("@@FAIL relaytest: %s\n", why.c_str());
    std::exit(1);
}

std::vector<unsigned char> bytes(const std::string& hex)
{
    if (hex.size() % 2 != 0 || hex.empty())
        fail("'" + hex + "' is not an even number of hex digits");
    std::vector<unsigned char> v;
    for (size_t i = 0; i < hex.size(); i += 2)
        v.push_back((unsigned char)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

std::string hex(const unsigned char* data, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        s += b;
    }
    return s;
}

int openNode(const std::string& node)
{
    const std::string path = "/dev/" + node;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail(path + ": " + std::strerror(errno));
    return fd;
}

// One step on an open node; returns its result.
std::string step(int fd, const std::string& s)
{
    const auto colon = s.find(':');
    const std::string what = s.substr(0, colon);
    int r = -1;
    if (what == "set") {
        auto b = bytes(s.substr(colon + 1));
        r = ioctl(fd, HIDIOCSFEATURE(b.size()), b.data());
    } else if (what == "write") {
        auto b = bytes(s.substr(colon + 1));
        r = int(write(fd, b.data(), b.size()));
    } else if (what == "get") {
        unsigned char buf[9] = { 0 };
        r = ioctl(fd, HIDIOCGFEATURE(sizeof buf), buf);
        if (r >= 0)
            return hex(buf, size_t(r));
    } else {
        fail("unknown step '" + s + "': set:HEX, get or write:HEX");
    }
    return r < 0 ? "e" + std::to_string(errno) : "ok";
}

int raw(int argc, char** argv)
{
    const std::string label = argv[2], node = argv[3];
    const int fd = open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("@@RAW %s %s open=e%d/0\n", label.c_str(), node.c_str(), errno);
        return 0;
    }
    std::string out;
    for (int i = 4; i < argc; ++i) {
        const double t0 = nowMs();
        const std::string result = step(fd, argv[i]);
        char ms[32];
        std::snprintf(ms, sizeof ms, "/%.2f", nowMs() - t0);
        out += (out.empty() ? "" : ",") + std::string(argv[i]) + "=" + result + ms;
    }
    close(fd);
    std::printf("@@RAW %s %s %s\n", label.c_str(), node.c_str(), out.c_str());
    return 0;
}

int race(char** argv)
{
    const std::string label = argv[2], node = argv[3];
    const long n = std::strtol(argv[4], nullptr, 0);
    const pid_t child = fork();
    if (child < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    const int fd = openNode(node);
    unsigned char set[9] = { 0, 0xff, (unsigned char)(child == 0 ? 1 : 2) };
    for (long i = 0; i < n; ++i)
        if (ioctl(fd, HIDIOCSFEATURE(sizeof set), set) < 0)
            fail("/dev/" + node + ": set " + std::to_string(i) + ": " + std::strerror(errno));
    close(fd);
    if (child == 0)
        std::exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the second writer failed");
    std::printf("@@RACE %s %s %ld\n", label.c_str(), node.c_str(), n);
    return 0;
}

int runAs(char** argv)
{
    const auto id = unsigned(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        fail(std::string("cannot become user ") + argv[2] + ": " + std::strerror(errno));
    execvp(argv[3], argv + 3);
    fail(std::string(argv[3]) + ": " + std::strerror(errno));
}

int cost(char** argv)
{
    const std::string label = argv[2], node = argv[3];
    const long n = std::strtol(argv[4], nullptr, 0);
    const int fd = openNode(node);
    const double t0 = nowMs();
    for (long i = 0; i < n; ++i) {
        unsigned char set[9] = { 0, 0xfd, 1 };
        if (ioctl(fd, HIDIOCSFEATURE(sizeof set), set) < 0)
            fail("/dev/" + node + ": set " + std::to_string(i) + ": " + std::strerror(errno));
    }
    const double t1 = nowMs();
    for (long i = 0; i < n; ++i) {
        unsigned char get[9] = { 0 };
        if (ioctl(fd, HIDIOCGFEATURE(sizeof get), get) < 0)
            fail("/dev/" + node + ": get " + std::to_string(i) + ": " + std::strerror(errno));
    }
    const double t2 = nowMs();
    close(fd);
    std::printf("@@COST %s %s %ld %.1f %.1f\n", label.c_str(), node.c_str(), n, t1 - t0, t2 - t1);
    return 0;
}

constexpr long lampPort = 0x378;

// No board's node open in this process between calls.
void checkNoneHeld(const std::string& label)
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        fail("/proc/self/fd: " + std::string(std::strerror(errno)));
    std::string held;
    while (dirent* e = readdir(d)) {
        char target[256] = { 0 };
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0
            && std::strncmp(target, "/dev/hidraw", 11) == 0)
            held += std::string(held.empty() ? "" : ", ") + target;
    }
    closedir(d);
    if (!held.empty())
        fail(label + ": after its calls the process still holds " + held + " open");
}

void reportCalls(const std::string& label, double slowest, double total, size_t n, const std::string& mapping,
    const std::vector<long>& landed)
{
    std::string list;
    for (long v : landed)
        list += (list.empty() ? "" : ",") + std::to_string(v & 0xff);
    std::printf("@@CALLS %s %d %.1f %s %s\n", label.c_str(), int(getpid()), slowest, mapping.c_str(),
        list.empty() ? "-" : list.c_str());
    std::printf("@@INFO %s: %zu calls, %.3f ms each, the slowest %.3f ms\n", label.c_str(), n,
        n ? total / double(n) : 0.0, slowest);
}

int calls(int argc, char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    long port = lampPort;
    bool none = false, mayHold = false;
    int i = 4;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--none") == 0)
            none = true;
        else if (std::strcmp(argv[i], "--may-hold") == 0)
            mayHold = true;
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = guest::number(argv[++i]);
        else
            fail(std::string("unknown option ") + argv[i]);
    }
    std::vector<long> landed;
    double slowest = 0, total = 0;
    size_t n = 0;
    for (; i < argc; ++i, ++n) {
        const long v = guest::number(argv[i]);
        const double ms = guest::timedOut32(port, v);
        slowest = std::max(slowest, ms);
        total += ms;
        if (!none)
            landed.push_back(v);
    }
    if (!mayHold)
        checkNoneHeld(label);
    reportCalls(label, slowest, total, n, mapping, landed);
    return 0;
}

int raceCalls(char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    const int n = int(guest::number(argv[4]));
    int start[2];
    if (pipe(start) != 0)
        fail("pipe");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    const bool first = child > 0;
    // Both begin when the parent closes the pipe.
    close(start[first ? 0 : 1]);
    if (first) {
        close(start[1]);
    } else {
        char c;
        while (read(start[0], &c, 1) > 0) { }
    }
    std::vector<long> values;
    double slowest = 0, total = 0;
    for (int k = 0; k < n; ++k) {
        const long v = (2 * k + (first ? 1 : 2)) & 0xff;
        const double ms = guest::timedOut32(lampPort, v);
        slowest = std::max(slowest, ms);
        total += ms;
        values.push_back(v);
    }
    checkNoneHeld(label);
    reportCalls(label + (first ? ":odd" : ":even"), slowest, total, size_t(n), mapping, values);
    if (!first)
        _exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the second writer failed");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "raw" && argc >= 5)
        return raw(argc, argv);
    if (cmd == "race" && argc == 5)
        return race(argv);
    if (cmd == "as" && argc >= 4)
        return runAs(argv);
    if (cmd == "cost" && argc == 5)
        return cost(argv);
    if (cmd == "calls" && argc >= 5)
        return calls(argc, argv);
    if (cmd == "racecalls" && argc == 5)
        return raceCalls(argv);
    fail("usage: relaytest raw LABEL NODE STEP... | race LABEL NODE N | as UID PROGRAM ARG... | cost LABEL "
         "NODE N | calls LABEL MAPPING [--none] [--port P] V... | racecalls LABEL MAPPING N");
}
