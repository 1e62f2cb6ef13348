// SPDX-License-Identifier: MIT
// A click's save in a folder crowded with names: the panel's update of
// config.lamp (lock, read, save), timed and printed; nothing is asserted.
//   crowded_save [COUNT [SAVES]]     (100000 names, 20 saves)
// Two folders of their own under $TMPDIR (or /tmp):
//   own     the saving user's folder (0700), with COUNT files of theirs
//   shared  a sticky 1777 folder where another user (root) has put COUNT
//           files named as temporary files are, this build's shape and an
//           older one's, which the saver may not open; root only, and the
//           saves then run as nobody
#include "common/state_file.h"
#include "platform/shared_file.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string randomLetters(std::mt19937& random, int count)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string letters;
    for (int i = 0; i < count; ++i)
        letters += kLetters[random() % (sizeof kLetters - 1)];
    return letters;
}

void plant(const std::string& path, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// Clicks SAVES times in folder, alternating the state, and prints the
// first click's time and the median and slowest of the others.
void clicks(const char* label, const std::string& folder, int saves)
{
    if (::chdir(folder.c_str()) != 0) {
        std::perror(folder.c_str());
        std::exit(1);
    }
    std::vector<double> ms;
    for (int i = 0; i < saves; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            platform::FileUpdate update("config.lamp", lamp::kStateFileRules);
            platform::FileContent now = update.read();
            now.bytes = (i % 2 ? "1" : "0") + now.bytes.mid(1);
            update.write(now.bytes);
        } catch (const platform::FileError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::exit(1);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double first = ms.front();
    ms.erase(ms.begin());
    std::sort(ms.begin(), ms.end());
    std::printf("%-8s first click %8.2f ms; the next %zu: median %8.2f ms, max %8.2f ms\n", label, first,
        ms.size(), ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back());
    if (::chdir("/") != 0)
        std::exit(1);
}

} // namespace

int main(int argc, char* argv[])
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int saves = argc > 2 ? std::atoi(argv[2]) : 20;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/crowded_save.XXXXXX";
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::chmod(root.c_str(), 0755);
    std::mt19937 random(1);
    std::printf("%d names in the folder, %d clicks each\n", count, saves);

    const std::string own = root + "/own";
    ::mkdir(own.c_str(), 0700);
    for (int i = 0; i < count; ++i)
        plant(own + "/note-" + std::to_string(i), 0644);
    plant(own + "/config.lamp", 0644);
    clicks("own", own, saves);

    if (::geteuid() == 0) {
        const std::string shared = root + "/shared";
        ::mkdir(shared.c_str(), 0755);
        ::chmod(shared.c_str(), 01777);
        for (int i = 0; i < count; ++i)
            plant(shared + "/.config.lamp."
                    + (i % 2 ? randomLetters(random, 6) : "partial-save-" + randomLetters(random, 8)),
                0600);
        if (::setegid(kNogroup) != 0 || ::seteuid(kNobody) != 0) {
            std::perror("seteuid");
            return 1;
        }
        plant(shared + "/config.lamp", 0644);
        clicks("shared", shared, saves);
        if (::seteuid(0) != 0 || ::setegid(0) != 0)
            return 1;
    } else {
        std::printf("shared   not measured: another user's files are planted by root only\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
