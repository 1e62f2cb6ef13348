// Calls Out32 as told on the command line, so that the tests can run the
// real library in a child process with an environment of their choosing.
//
//   out32_call PORT VALUE [PORT VALUE ...]   one call per pair, in order
//   out32_call --repeat N [--threads T] PORT VALUE
//                                           N calls in each of T threads
//   out32_call --stdin                      reads "PORT VALUE" lines, calls
//                                           Out32 and answers "done" per line
//
// PORT and VALUE are ints, truncated to short as a C caller would pass them.
#include "inpout32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

static short arg(const char *s)
{
    return static_cast<short>(std::strtol(s, nullptr, 0));
}

int main(int argc, char **argv)
{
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
        for (auto &t : pool)
            t.join();
        return 0;
    }
    if (argc % 2 != 1)
        return 2;
    for (int i = 1; i + 1 < argc; i += 2)
        Out32(arg(argv[i]), arg(argv[i + 1]));
    return 0;
}
