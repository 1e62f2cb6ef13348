// SPDX-License-Identifier: MIT
#include "platform/file_attributes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

// The extended attributes of an open file, by name and value, sorted by
// name; POSIX ACLs are among them (system.posix_acl_access). A file system
// that keeps none reads as having none.
using Attributes = std::vector<std::pair<std::string, std::string>>;

Fault readAttributes(int fd, Attributes& attributes)
{
    attributes.clear();
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP || errno == ENOSYS ? Fault {} : lastSystemFault();
        names.resize(static_cast<size_t>(size));
        const ssize_t n = ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) // ERANGE: one was added meanwhile
            return lastSystemFault();
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0 && errno == ENODATA) // removed meanwhile
                break;
            if (size < 0)
                return lastSystemFault();
            value.resize(static_cast<size_t>(size));
            const ssize_t n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<size_t>(n));
                attributes.emplace_back(name, value);
                break;
            }
            if (errno != ERANGE)
                return lastSystemFault();
        }
    }
    std::sort(attributes.begin(), attributes.end());
    return {};
}

const std::string* valueOf(const Attributes& attributes, const std::string& name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

} // namespace

Fault keepWhatTheFileCarries(int fd, int oldFd, const struct stat& old)
{
    const Fault cannotKeep { Fault::CannotKeep };
    struct stat own { };
    if (::fstat(fd, &own) != 0)
        return lastSystemFault();
    if ((own.st_uid != old.st_uid || own.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return cannotKeep;
    Attributes wanted, have;
    if (readAttributes(oldFd, wanted) || readAttributes(fd, have))
        return cannotKeep;
    for (const auto& [name, value] : have)
        if (!valueOf(wanted, name) && ::fremovexattr(fd, name.c_str()) != 0)
            return cannotKeep;
    // Mode before the ACL, which sets the mode's group bits as its mask: the
    // old file's mode and ACL agree, so the order changes neither.
    if (::fstat(fd, &own) != 0)
        return lastSystemFault();
    if ((own.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd, old.st_mode & 07777) != 0)
        return cannotKeep;
    for (const auto& [name, value] : wanted) {
        const std::string* now = valueOf(have, name);
        if ((!now || *now != value) && ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return cannotKeep;
    }
    // What the kernel made of it: a setgid bit it dropped, a label it chose.
    if (::fstat(fd, &own) != 0)
        return lastSystemFault();
    if (readAttributes(fd, have))
        return cannotKeep;
    if ((own.st_mode & 07777) != (old.st_mode & 07777) || own.st_uid != old.st_uid || own.st_gid != old.st_gid
        || have != wanted)
        return cannotKeep;
    return {};
}

} // namespace platform
