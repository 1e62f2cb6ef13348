// SPDX-License-Identifier: MIT
// Runs inside the emulated PC. Calls Out32 and, after each call, prints
//   @@CHECK <label> <call ms> <port>=<value> [<port>=<value> ...]
// with the values the host must read from the port latches, then waits for
// the host's "go" line on the console before the next call. The host reads
// the latches from outside the guest through the QEMU monitor.
//
//   porttest seq LABEL PORT [KEEP=VALUE ...] -- V1 V2 ...
//       Out32(PORT, Vi) in turn; ports given as KEEP=VALUE must hold VALUE.
//   porttest once PORT VALUE
//       one call, no handshake (the caller checks)
//   porttest alternate LABEL PORT V1 V2 V3 V4 ...
//       two processes call Out32 in turn (odd values: the first, even: the second)
//   porttest busy LABEL PORT DEVICE PREVIOUS V1 V2
//       a child process claims DEVICE (PPCLAIM) and keeps it; three calls
//       with V1 must return quickly and PORT keeps PREVIOUS, also once the
//       child has ended; then V2 is written
//   porttest forked LABEL PORT V1 V2 V3
//       two threads call Out32(PORT, V1) without pause while the process
//       forks; once they have stopped, the child writes V2 and ends, then
//       the parent writes V3: Out32 in a child works as in a new process
//   porttest cost LABEL PORT CALLS
//       what one call costs, in counts (time means little in an emulated
//       PC): system calls of the calling thread and of the library's other
//       threads (counted under ptrace), context switches and kernel uevents
//       (counted in a run without ptrace), each per call over CALLS calls
#include "inpout32.h"
#include "tests/qemu/timed_out32.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using guest::nowMs;
using guest::number;
using guest::timedOut32;

void waitForGo()
{
    char line[64];
    for (;;) {
        if (!std::fgets(line, sizeof line, stdin)) {
            std::printf("@@FAIL console closed\n");
            std::exit(1);
        }
        if (std::strncmp(line, "go", 2) == 0)
            return;
    }
}

void check(const std::string& label, double ms, const std::string& expect)
{
    std::printf("@@CHECK %s %.1f %s\n", label.c_str(), ms, expect.c_str());
    std::fflush(stdout);
    waitForGo();
}

std::string pair(long port, long value)
{
    char s[32];
    std::snprintf(s, sizeof s, "0x%lx=0x%02lx", port, value & 0xff);
    return s;
}

int seq(int argc, char** argv)
{
    const std::string label = argv[2];
    const long port = number(argv[3]);
    std::string keep;
    int i = 4;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        keep += std::string(" ") + argv[i];
    for (++i; i < argc; ++i) {
        const long v = number(argv[i]);
        const double ms = timedOut32(port, v);
        check(label + ":" + argv[i], ms, pair(port, v) + keep);
    }
    return 0;
}

// Two processes take turns through two pipes; neither may be held up by the
// other between turns.
int alternate(int argc, char** argv)
{
    const std::string label = argv[2];
    const long port = number(argv[3]);
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0)
        return 1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    const bool first = child > 0;
    const int in = first ? toParent[0] : toChild[0];
    const int out = first ? toChild[1] : toParent[1];
    char token = 't';
    for (int i = 4; i < argc; ++i) {
        const bool mine = ((i - 4) % 2 == 0) == first;
        if (!mine)
            continue;
        if (i > 4 && read(in, &token, 1) != 1)
            return 1;
        const long v = number(argv[i]);
        const double ms = timedOut32(port, v);
        check(label + (first ? ":first:" : ":second:") + argv[i], ms, pair(port, v));
        if (i + 1 < argc && write(out, &token, 1) != 1)
            return 1;
    }
    if (first) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 0;
}

// A fork while other threads are inside Out32. The child's call waits
// until the parent's threads have stopped, so that the latch the host reads
// is the child's.
int forked(char** argv)
{
    const std::string label = argv[2];
    const long port = number(argv[3]);
    const long v1 = number(argv[4]), v2 = number(argv[5]), v3 = number(argv[6]);
    int stopped[2];
    if (pipe(stopped) != 0)
        return 1;
    std::atomic<bool> stop { false };
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t)
        pool.emplace_back([&] {
            while (!stop)
                Out32(short(port), short(v1));
        });
    usleep(50000);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        char token = 0;
        if (read(stopped[0], &token, 1) != 1)
            _exit(1);
        const double ms = timedOut32(port, v2);
        check(label + ":child", ms, pair(port, v2));
        std::fflush(stdout);
        _exit(0);
    }
    stop = true;
    for (auto& t : pool)
        t.join();
    const char token = 's';
    if (write(stopped[1], &token, 1) != 1)
        return 1;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("@@FAIL %s: the child ended with status %d\n", label.c_str(), status);
        return 1;
    }
    const double ms = timedOut32(port, v3);
    check(label + ":parent", ms, pair(port, v3));
    return 0;
}

// Claims DEVICE and keeps the claim until killed; says so on ready.
[[noreturn]] void hold(const char* device, int ready)
{
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::printf("@@FAIL hold %s: %s\n", device, std::strerror(errno));
        _exit(1);
    }
    const char ok = 'h';
    if (write(ready, &ok, 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

int busy(char** argv)
{
    const std::string label = argv[2];
    const long port = number(argv[3]);
    const char* device = argv[4];
    const long previous = number(argv[5]);
    const long held = number(argv[6]), after = number(argv[7]);
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    std::fflush(stdout);
    const pid_t holder = fork();
    if (holder < 0)
        return 1;
    if (holder == 0)
        hold(device, ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        std::printf("@@FAIL the holder did not claim %s\n", device);
        return 1;
    }
    for (int k = 1; k <= 3; ++k) {
        const double ms = timedOut32(port, held);
        check(label + ":held:" + std::to_string(k), ms, pair(port, previous));
    }
    // Ending the holder releases its claim. The library's late claim from
    // the calls above must give the port back without writing, so that
    // this write goes through.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The late claim gets the port as the holder's claim ends; give it
    // time to run, then the latch must still hold the previous value.
    usleep(100000);
    check(label + ":holder-gone", 0, pair(port, previous));
    const double ms = timedOut32(port, after);
    check(label + ":released", ms, pair(port, after));
    return 0;
}

// The calls counted: Out32(PORT, 0) and Out32(PORT, 1) in turn, after one
// call that starts whatever the library starts on its first call. Each
// side of them is marked by a sched_yield, which the library never makes.
void countedCalls(long port, int calls)
{
    Out32(short(port), 1);
    sched_yield();
    for (int i = 0; i < calls; ++i)
        Out32(short(port), short(i % 2));
    sched_yield();
}

long ueventSeqnum()
{
    std::ifstream in("/sys/kernel/uevent_seqnum");
    long n = -1;
    in >> n;
    return n;
}

long contextSwitches()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_nvcsw + use.ru_nivcsw;
}

// System calls made between the two marks, by the thread that calls Out32
// and by all other threads together. -1 when tracing fails.
std::pair<long, long> tracedSyscalls(long port, int calls)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return { -1, -1 };
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        countedCalls(port, calls);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return { -1, -1 };
    ptrace(
        PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    bool counting = false;
    long caller = 0, others = 0;
    for (;;) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0)
            return { -1, -1 };
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child)
                break;
            continue;
        }
        int deliver = 0;
        const int sig = WSTOPSIG(status);
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0
                && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                if (tid == child && info.entry.nr == SYS_sched_yield)
                    counting = !counting;
                else if (counting)
                    ++(tid == child ? caller : others);
            }
        } else if (sig != SIGTRAP && sig != SIGSTOP) {
            deliver = sig; // the program's own signals go on to it
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(long(deliver)));
    }
    return { caller, others };
}

int cost(char** argv)
{
    const std::string label = argv[2];
    const long port = number(argv[3]);
    const int calls = int(number(argv[4]));
    const std::pair<long, long> traced = tracedSyscalls(port, calls);
    if (traced.first < 0) {
        std::printf("@@FAIL cost %s: cannot trace the calls\n", label.c_str());
        return 1;
    }

    // Without ptrace, which is a context switch at every system call.
    Out32(short(port), 1);
    const long switches = contextSwitches(), uevents = ueventSeqnum();
    const double t0 = nowMs();
    for (int i = 0; i < calls; ++i)
        Out32(short(port), short(i % 2));
    const double ms = nowMs() - t0;
    const long switched = contextSwitches() - switches, raised = ueventSeqnum() - uevents;

    std::printf("@@INFO cost %s per call over %d calls: %.1f system calls (%.1f by the caller, %.1f by the "
                "library's thread), %.1f context switches, %.1f uevents; %.2f ms emulated\n",
        label.c_str(), calls, double(traced.first + traced.second) / calls, double(traced.first) / calls,
        double(traced.second) / calls, double(switched) / calls, double(raised) / calls, ms / calls);
    check(label, 0, pair(port, (calls - 1) % 2));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seq" && argc >= 5)
        return seq(argc, argv);
    if (mode == "once" && argc == 4) {
        Out32(short(number(argv[2])), short(number(argv[3])));
        return 0;
    }
    if (mode == "alternate" && argc >= 6)
        return alternate(argc, argv);
    if (mode == "busy" && argc == 8)
        return busy(argv);
    if (mode == "forked" && argc == 7)
        return forked(argv);
    if (mode == "cost" && argc == 5)
        return cost(argv);
    std::fprintf(stderr, "porttest: bad arguments\n");
    return 2;
}
