// SPDX-License-Identifier: MIT
// Runs inside the emulated PC, next to two simulated GPIO chips (gpio-sim,
// set up by guest-gpio.sh under /sys/kernel/config/gpio-sim/lamp and
// .../decoy). Calls Out32 and prints what the chips show, for the host to
// judge against the mapping:
//   @@LINES <label> <call ms> <mapping> <value> <lamp lines> <decoy lines>
//       after the call the lamp chip's lines (bit N = offset N, as the
//       simulator's sim_gpioN/value show them) must be what <mapping> makes
//       of <value>, and the decoy chip's lines all low
//   @@CALLS <label> <pid> <slowest call ms> <mapping> <v1,v2,...|->
//       the values of this process's calls that must reach the lamp chip,
//       in order ("-": none); the kernel's gpio_value trace events show
//       what did
//
//   gpiotest raw LABEL OFFSETS VALUE
//       requests OFFSETS (a,b,...) of the lamp chip as outputs through the
//       GPIO character device, VALUE's bits as their values, and reports
//       the lines while holding them: proves the chip and the observation
//       without the library
//   gpiotest held LABEL MAPPING V1 V2 ...
//       Out32(888, Vi) in turn, the lines reported after each call
//   gpiotest calls LABEL MAPPING [--port P] [--none] V1 V2 ...
//       Out32(P or 888, Vi) in turn; with --none no write may reach a chip
//   gpiotest race LABEL MAPPING N
//       two processes start together and make N calls each
//   gpiotest busy LABEL MAPPING OFFSET HELD AFTER
//       a child holds OFFSET of the lamp chip (consumer "lamp-holder");
//       three calls with HELD must return and write nothing; once the
//       child has ended, AFTER is written
//   gpiotest heldbusy LABEL MAPPING FIRST SECOND
//       a child writes FIRST and keeps the lines (held mode); three calls
//       with SECOND must return and leave the lines at FIRST; once the
//       child has ended, SECOND is written
#include "inpout32.h"
#include "tests/qemu/timed_out32.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using guest::nowMs;
using guest::number;
using guest::timedOut32;

constexpr short lampPort = 0x378;
const char* const configRoot = "/sys/kernel/config/gpio-sim/";

[[noreturn]] void fail(const std::string& why)
{
    std::printf("@@FAIL gpiotest: %s\n", why.c_str());
    std::exit(1);
}

std::string firstLine(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        fail(path + ": " + std::strerror(errno));
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, f))
        buf[0] = 0;
    std::fclose(f);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A simulated chip as configured in configfs: its device and chip names.
struct SimChip {
    std::string chipName; // gpiochipN
    std::string simDir; // /sys/devices/platform/<dev>/<chip>
    int lines = 0;
};

SimChip simChip(const std::string& device)
{
    const std::string dir = configRoot + device;
    SimChip c;
    c.chipName = firstLine(dir + "/gpio-bank0/chip_name");
    c.simDir = "/sys/devices/platform/" + firstLine(dir + "/dev_name") + "/" + c.chipName;
    c.lines = int(number(firstLine(dir + "/gpio-bank0/num_lines").c_str()));
    return c;
}

// The chip's line values as the simulator shows them, bit N = offset N.
unsigned readLines(const SimChip& c)
{
    unsigned v = 0;
    for (int n = 0; n < c.lines; ++n) {
        const std::string s = firstLine(c.simDir + "/sim_gpio" + std::to_string(n) + "/value");
        if (s == "1")
            v |= 1u << n;
        else if (s != "0")
            fail(c.simDir + "/sim_gpio" + std::to_string(n) + "/value reads '" + s + "'");
    }
    return v;
}

void reportLines(const std::string& label, double ms, const std::string& mapping, long value)
{
    std::printf("@@LINES %s %.1f %s 0x%02lx 0x%02x 0x%02x\n", label.c_str(), ms, mapping.c_str(),
        value & 0xff, readLines(simChip("lamp")), readLines(simChip("decoy")));
}

void reportCalls(
    const std::string& label, double slowest, const std::string& mapping, const std::vector<long>& landed)
{
    std::string list;
    for (long v : landed)
        list += (list.empty() ? "" : ",") + std::to_string(v & 0xff);
    std::printf("@@CALLS %s %d %.1f %s %s\n", label.c_str(), int(getpid()), slowest, mapping.c_str(),
        list.empty() ? "-" : list.c_str());
}

// Requests OFFSETS of the lamp chip through the GPIO character device;
// returns the request's fd. Outputs get VALUE's bits in order; inputs none.
int requestLines(const std::vector<unsigned>& offsets, bool output, long value, const char* consumer)
{
    const std::string dev = "/dev/" + simChip("lamp").chipName;
    const int chip = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (chip < 0)
        fail(dev + ": " + std::strerror(errno));
    gpio_v2_line_request req {};
    for (size_t i = 0; i < offsets.size(); ++i)
        req.offsets[i] = offsets[i];
    req.num_lines = unsigned(offsets.size());
    std::snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
    req.config.flags = output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (output) {
        req.config.num_attrs = 1;
        auto& a = req.config.attrs[0];
        a.attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        a.mask = (1ull << offsets.size()) - 1;
        a.attr.values = __u64(value) & a.mask;
    }
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0)
        fail(dev + ": GPIO_V2_GET_LINE_IOCTL: " + std::strerror(errno));
    close(chip);
    return req.fd;
}

// "0,3,5" -> {0, 3, 5}; a bad list ends the test (std::stoul throws).
std::vector<unsigned> offsetList(const std::string& s)
{
    std::vector<unsigned> v;
    for (size_t start = 0;;) {
        const size_t comma = s.find(',', start);
        v.push_back(unsigned(std::stoul(s.substr(start, comma - start))));
        if (comma == std::string::npos)
            return v;
        start = comma + 1;
    }
}

int raw(char** argv)
{
    const std::string label = argv[2];
    const auto offsets = offsetList(argv[3]);
    const long value = number(argv[4]);
    const int fd = requestLines(offsets, true, value, "gpiotest");
    const std::string mapping = std::string("lamp:") + argv[3];
    reportLines(label, 0, mapping, value);
    close(fd);
    reportCalls(label, 0, mapping, { value });
    return 0;
}

int held(int argc, char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    for (int i = 4; i < argc; ++i) {
        const long v = number(argv[i]);
        const double ms = timedOut32(lampPort, v);
        reportLines(label + ":" + argv[i], ms, mapping, v);
    }
    return 0;
}

int calls(int argc, char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    long port = lampPort;
    bool none = false;
    int i = 4;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--none") == 0)
            none = true;
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = number(argv[++i]);
        else
            fail(std::string("unknown option ") + argv[i]);
    }
    std::vector<long> landed;
    double slowest = 0;
    for (; i < argc; ++i) {
        const long v = number(argv[i]);
        slowest = std::max(slowest, timedOut32(port, v));
        if (!none)
            landed.push_back(v);
    }
    reportCalls(label, slowest, mapping, landed);
    return 0;
}

int race(char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    const int n = int(number(argv[4]));
    int start[2];
    if (pipe(start) != 0)
        fail("pipe");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    const bool first = child > 0;
    if (first) {
        close(start[0]);
        close(start[1]); // both go
    } else {
        close(start[1]);
        char c;
        while (read(start[0], &c, 1) > 0) { }
    }
    std::vector<long> values;
    double slowest = 0;
    for (int k = 0; k < n; ++k) {
        const long v = (2 * k + (first ? 1 : 2)) & 0xff;
        slowest = std::max(slowest, timedOut32(lampPort, v));
        values.push_back(v);
    }
    reportCalls(label + (first ? ":odd" : ":even"), slowest, mapping, values);
    if (!first)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Forks a child that runs HOLD, which writes one byte to READY once it
// holds the lines and then waits to be killed.
template <typename Hold> pid_t startHolder(Hold hold)
{
    int ready[2];
    if (pipe(ready) != 0)
        fail("pipe");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        hold();
        const char ok = 'h';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1)
        fail("the holder did not take the lines");
    close(ready[0]);
    return pid;
}

void stopHolder(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int busy(char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    const unsigned offset = unsigned(number(argv[4]));
    const long heldValue = number(argv[5]), after = number(argv[6]);
    const pid_t holder = startHolder([&] { requestLines({ offset }, false, 0, "lamp-holder"); });
    double slowest = 0;
    for (int k = 0; k < 3; ++k)
        slowest = std::max(slowest, timedOut32(lampPort, heldValue));
    std::printf("@@INFO %s: calls on a held line took up to %.1f ms\n", label.c_str(), slowest);
    stopHolder(holder);
    slowest = std::max(slowest, timedOut32(lampPort, after));
    reportCalls(label, slowest, mapping, { after });
    return 0;
}

int heldBusy(char** argv)
{
    const std::string label = argv[2], mapping = argv[3];
    const long firstValue = number(argv[4]), second = number(argv[5]);
    const pid_t holder = startHolder([&] { Out32(lampPort, short(firstValue)); });
    for (int k = 1; k <= 3; ++k) {
        const double ms = timedOut32(lampPort, second);
        reportLines(label + ":" + std::to_string(k), ms, mapping, firstValue);
    }
    // Once the holder has exited, this process takes the lines over.
    stopHolder(holder);
    const double ms = timedOut32(lampPort, second);
    reportLines(label + ":holder-gone", ms, mapping, second);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "raw" && argc == 5)
        return raw(argv);
    if (mode == "held" && argc >= 5)
        return held(argc, argv);
    if (mode == "calls" && argc >= 5)
        return calls(argc, argv);
    if (mode == "race" && argc == 5)
        return race(argv);
    if (mode == "busy" && argc == 7)
        return busy(argv);
    if (mode == "heldbusy" && argc == 6)
        return heldBusy(argv);
    std::fprintf(stderr, "gpiotest: bad arguments\n");
    return 2;
}
