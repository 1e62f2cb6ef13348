// SPDX-License-Identifier: MIT
// Calls Out32 as told on the command line, so that the tests can run the
// real library in a child process with an environment of their choosing.
//
//   out32_call PORT VALUE [PORT VALUE ...]   one call per pair, in order
//   out32_call --repeat N [--threads T] PORT VALUE
//                                           N calls in each of T threads
//   out32_call --stdin                      reads "PORT VALUE" lines, calls
//                                           Out32 and answers "done" per line
//   out32_call --fork N PORT VALUE [CHILDPORT]
//                                           one call, then four threads call
//                                           Out32(PORT, VALUE) without pause
//                                           while N children are forked; child
//                                           i calls Out32(CHILDPORT, VALUE), or
//                                           Out32(PORT + 1 + i, VALUE), and
//                                           exits; the children's stderr is
//                                           stdout. A child not done within 20 s
//                                           is named and killed, no more are
//                                           forked, and the exit is 1.
//
// PORT and VALUE are ints, truncated to short as a C caller would pass them.
#include "inpout32.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

static short arg(const char* s)
{
    return static_cast<short>(std::strtol(s, nullptr, 0));
}

// Children forked while other threads are inside Out32.
static int forkWhileCalling(int children, short port, short value, int childPort)
{
    Out32(port, value); // the library is set up before the threads start
    std::atomic<bool> stop { false };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&] {
            while (!stop)
                Out32(port, value);
        });
    int failed = 0;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(STDOUT_FILENO, STDERR_FILENO); // the children's lines apart from the parent's
            Out32(static_cast<short>(childPort >= 0 ? childPort : port + 1 + i), value);
            _exit(0);
        }
        if (pid < 0) {
            std::perror("fork");
            failed = 1;
            break;
        }
        int status = 0;
        pid_t done = 0;
        for (int wait = 0; wait < 2000 && done == 0; ++wait) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) {
                const timespec pause { 0, 10 * 1000 * 1000 };
                nanosleep(&pause, nullptr);
            }
        }
        if (done == 0) {
            std::fprintf(stderr, "child %d of %d hangs in Out32\n", i + 1, children);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            failed = 1;
            break;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "child %d of %d ended with status %d\n", i + 1, children, status);
            failed = 1;
        }
    }
    stop = true;
    for (auto& t : pool)
        t.join();
    return failed;
}

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--fork") == 0)
        return forkWhileCalling(
            std::atoi(argv[2]), arg(argv[3]), arg(argv[4]), argc == 6 ? arg(argv[5]) : -1);
    if (argc == 2 && std::strcmp(argv[1], "--stdin") == 0) {
        long port = 0, value = 0;
        while (std::scanf("%li %li", &port, &value) == 2) {
            Out32(static_cast<short>(port), static_cast<short>(value));
            std::printf("done\n");
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--repeat") == 0) {
        const long n = std::strtol(argv[2], nullptr, 10);
        int threads = 1;
        int i = 3;
        if (argc == 7 && std::strcmp(argv[3], "--threads") == 0) {
            threads = std::atoi(argv[4]);
            i = 5;
        }
        if (argc != i + 2)
            return 2;
        const short port = arg(argv[i]), value = arg(argv[i + 1]);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([=] {
                for (long k = 0; k < n; ++k)
                    Out32(port, value);
            });
        for (auto& t : pool)
            t.join();
        return 0;
    }
    if (argc % 2 != 1)
        return 2;
    for (int i = 1; i + 1 < argc; i += 2)
        Out32(arg(argv[i]), arg(argv[i + 1]));
    return 0;
}
