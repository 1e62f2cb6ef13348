// SPDX-License-Identifier: MIT
// What the mqtt client needs beside its thread: a client id of its own,
// close-on-exec for libmosquitto's descriptors, and the lines it says.
#include "inpout32/mqtt_support.h"

#include "inpout32/mqtt_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace inpout32::mqtt {

std::string clientId(const char* prefix)
{
    // GRND_NONBLOCK makes getrandom fail instead of waiting while the kernel's random pool is not
    // ready; the low 32 bits of the clock then stand in. The pid in the id still tells two
    // processes running side by side on one system apart.
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
        r = uint32_t(Clock::now().time_since_epoch().count());
    char text[16];
    std::snprintf(text, sizeof text, "%08x", r);
    return prefix + ("-" + std::to_string(::getpid())) + "-" + text;
}

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            fds.insert(std::atoi(e->d_name));
    // The listing includes the directory's own descriptor, which closedir frees; left in, the set
    // would name a number no longer open. dirfd needs an open dir, so this comes before closedir.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

void closeOnExecSince(const std::set<int>& before)
{
    for (const int fd : openDescriptors())
        if (!before.count(fd)) {
            // Another thread may have closed the descriptor since the listing; F_GETFD then gives
            // -1 and it is skipped.
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
}

std::string userText(const Login& s)
{
    return s.user.empty() ? "anonymous login" : "user '" + printable(s.user) + "'";
}

std::string deviceText(const Mapping& m)
{
    return "the device " + printable(mappingText(m));
}

std::string offlineLine(const Mapping& m)
{
    return "mqtt: " + deviceText(m) + " is offline; nothing is sent to it until it is back";
}

std::string noReportLine(const Mapping& m, const Requester& r, const char* within)
{
    // Topics a and b are joined as "a, b".
    std::string topics;
    for (const std::string& t : subscriptions(m, r))
        topics += (topics.empty() ? "" : ", ") + printable(t);
    return "mqtt: no report from " + deviceText(m) + " on " + topics + " within " + within
        + " (check the name)";
}

} // namespace inpout32::mqtt
