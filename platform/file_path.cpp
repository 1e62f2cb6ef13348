// SPDX-License-Identifier: MIT
#include "platform/file_path.h"

#include <algorithm>
#include <climits>

#include <unistd.h>

namespace platform {
namespace {

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Starts the walk over at "/" for an absolute path or link.
Fault enterRoot(Place& place)
{
    place.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    place.shown.assign(1, '/');
    return place.folder.valid() ? Fault {} : lastSystemFault();
}

// Follows the symbolic link name of place's folder, open as link (O_PATH)
// with status st, if the rule allows: what it holds goes in front of rest.
// links counts the links followed, as the kernel bounds them.
Fault follow(
    Place& place, const std::string& name, int link, const struct stat& st, std::string& rest, int& links)
{
    if (++links > 40)
        return systemFault(ELOOP);
    if (!trustedOwner(st.st_uid)) {
        struct stat folder { };
        if (::fstatat(place.dir(), "", &folder, AT_EMPTY_PATH) != 0 || othersMayWrite(folder))
            return foreignLinkFault(joined(place.shown, name), st.st_uid);
    }
    // A link's text never changes, so its size tells how long it is; some
    // file systems give 0.
    std::string target(st.st_size > 0 ? size_t(st.st_size) + 1 : size_t(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0)
        return lastSystemFault();
    if (n == 0)
        return systemFault(ENOENT);
    if (size_t(n) == target.size())
        return systemFault(ENAMETOOLONG);
    target.resize(size_t(n));
    if (target.front() == '/')
        if (const Fault fault = enterRoot(place))
            return fault;
    rest = target + rest;
    return {};
}

} // namespace

bool othersMayWrite(const struct stat& folder)
{
    return !trustedOwner(folder.st_uid) || (folder.st_mode & 022);
}

Fault openByRule(const std::string& path, int flags, Place& place, posix::UniqueFd& file)
{
    place = Place {};
    file.reset();
    if (path.empty())
        return systemFault(ENOENT);
    if (path.front() == '/')
        if (const Fault fault = enterRoot(place))
            return fault;
    std::string rest = path; // what is left to walk
    int links = 0;
    int raced = 0;
    for (;;) {
        // A path that ends in a slash names its last folder: "." of it.
        const size_t start = rest.find_first_not_of('/');
        const size_t end
            = start == std::string::npos ? rest.size() : std::min(rest.find('/', start), rest.size());
        const std::string name = start == std::string::npos ? "." : rest.substr(start, end - start);
        rest.erase(0, end);
        struct stat st { };
        if (!rest.empty()) { // a folder on the way, or a link to one
            posix::UniqueFd next(::openat(place.dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() || ::fstat(next.get(), &st) != 0)
                return lastSystemFault();
            if (S_ISDIR(st.st_mode)) {
                place.folder = std::move(next);
                place.shown = joined(place.shown, name);
                continue;
            }
            if (!S_ISLNK(st.st_mode))
                return systemFault(ENOTDIR);
            if (const Fault fault = follow(place, name, next.get(), st, rest, links))
                return fault;
            continue;
        }
        place.name = name;
        file.reset(
            ::openat(place.dir(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.valid())
            return {};
        if (errno != ELOOP) // with O_NOFOLLOW: the name is a symbolic link
            return lastSystemFault();
        posix::UniqueFd link(::openat(place.dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link.valid() || ::fstat(link.get(), &st) != 0)
            return lastSystemFault();
        place.name.clear();
        if (!S_ISLNK(st.st_mode)) { // replaced meanwhile: look at it again
            if (++raced > 10)
                return systemFault(ELOOP);
            rest = name;
            continue;
        }
        if (const Fault fault = follow(place, name, link.get(), st, rest, links))
            return fault;
    }
}

} // namespace platform
