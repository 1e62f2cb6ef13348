// SPDX-License-Identifier: MIT
// How a step of a read or a save fails inside the file layer, and the one
// place where such a failure becomes the FileError the user is shown.
#pragma once

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

struct FileRules;

// Why a step failed; a default Fault means it did not. Every step of the
// layer returns one; only the functions of shared_file.h throw.
struct [[nodiscard]] Fault {
    enum Kind {
        None,
        System, // error is the errno value
        NotRegular, // a FIFO, a device, a socket
        TooLarge, // size bytes, over the caller's bound
        Changed, // changed by another program since it was read
        CannotKeep, // a new file cannot carry all that the old one does
        ForeignLink, // another user's symbolic link, in a folder others may write
    };
    Kind kind = None;
    int error = 0;
    long long size = 0;
    std::string link {}; // ForeignLink: the link, as the path led to it
    uid_t owner = 0; // ForeignLink: the link's owner

    explicit operator bool() const { return kind != None; }
    bool is(int errnoValue) const { return kind == System && error == errnoValue; }
};

inline Fault systemFault(int errnoValue)
{
    return { Fault::System, errnoValue };
}
// The errno value the failed call just left.
inline Fault lastSystemFault()
{
    return systemFault(errno);
}
inline Fault tooLargeFault(long long size)
{
    return { Fault::TooLarge, 0, size };
}
inline Fault foreignLinkFault(const std::string& link, uid_t owner)
{
    return { Fault::ForeignLink, EACCES, 0, link, owner };
}

// A file opened that is no regular file: a folder says so in the system's
// words.
Fault notRegularFault(const struct stat& st);

// "<what> "<full path>". <reason>": a relative name is shown with the
// working folder, and a folder removed meanwhile is named with the fix.
std::string failureMessage(const char* what, const std::string& name, const std::string& reason);

// Throws fault as a FileError with failureMessage(what, name, <its reason
// in the words of rules>); as FileBusy when it is another's lock not had in
// time.
[[noreturn]] void throwFault(
    const char* what, const std::string& name, const Fault& fault, const FileRules& rules);

} // namespace platform
