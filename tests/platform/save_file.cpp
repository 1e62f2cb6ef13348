// SPDX-License-Identifier: MIT
// Saves a state file from a process of its own, so that tests can kill it
// in the middle of a save or run it as another user.
//   save_file NAME SIZE:CHAR...   saves SIZE bytes of CHAR, for each in turn
//   save_file --forever NAME SIZE:CHAR...   the same, round and round
// Prints "saving" before the first save; a failure goes to stderr, exit 1.
#include "common/state_file.h"
#include "platform/shared_file.h"

#include <QByteArray>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char* argv[])
{
    // The messages are the system's, in the user's language, as in the programs.
    std::setlocale(LC_ALL, "");
    int arg = 1;
    const bool roundAndRound = argc > arg && std::strcmp(argv[arg], "--forever") == 0;
    if (roundAndRound)
        ++arg;
    if (argc < arg + 2) {
        std::fprintf(stderr, "usage: save_file [--forever] NAME SIZE:CHAR...\n");
        return 2;
    }
    const char* name = argv[arg++];
    std::vector<QByteArray> contents;
    for (; arg < argc; ++arg) {
        const char* colon = std::strchr(argv[arg], ':');
        if (!colon || !colon[1])
            return 2;
        contents.emplace_back(std::atoll(argv[arg]), colon[1]);
    }
    std::printf("saving\n");
    std::fflush(stdout);
    do {
        for (const QByteArray& bytes : contents) {
            try {
                platform::writeFileExclusive(name, bytes, lamp::kStateFileRules);
            } catch (const platform::FileError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 1;
            }
        }
    } while (roundAndRound);
    return 0;
}
