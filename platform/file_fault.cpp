// SPDX-License-Identifier: MIT
#include "platform/file_fault.h"

#include "platform/error_report.h"
#include "platform/shared_file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

// The current folder. A folder removed while the program runs has no path
// any more (getcwd fails), but the kernel still knows its last one, marked
// " (deleted)".
struct CurrentFolder {
    std::string path;
    // Set only when the path came from /proc and carried the kernel's mark, which is cut off path.
    bool removed = false;
};

// Tries getcwd first and the /proc link only when that fails; when both fail, path stays empty and
// removed false.
CurrentFolder currentFolder()
{
    CurrentFolder folder;
    // With a null buffer the C library allocates one of the right length, which has to be freed
    // here.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folder.path = cwd;
        std::free(cwd);
        return folder;
    }
    char link[PATH_MAX];
    // readlink writes no terminating null, so the text is taken by the length it returns.
    const ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link - 1);
    if (n > 0) {
        folder.path.assign(link, static_cast<size_t>(n));
        constexpr std::string_view kDeleted { " (deleted)" };
        // Looked for only after getcwd failed, so an existing folder whose own name ends in "
        // (deleted)" is normally shown in full.
        if (folder.path.ends_with(kDeleted)) {
            folder.path.resize(folder.path.size() - kDeleted.size());
            folder.removed = true;
        }
    }
    return folder;
}

// A path as the user is shown it: a relative one from the working folder.
std::string fullPath(const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return name;
    std::string path = currentFolder().path;
    // The root folder already ends in a slash: "/" and "a" give "/a", not "//a".
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + name;
}

// "ann (uid 1000)", or "uid 1000" for an owner without an account.
std::string userText(uid_t uid)
{
    const std::string id = "uid " + std::to_string(uid);
    struct passwd entry { };
    struct passwd* found = nullptr;
    char buffer[4096];
    // pw_name points into buffer, so it is copied into a string before returning. A failed lookup,
    // even for an entry too long for the buffer, falls back to the bare uid.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->pw_name) + " (" + id + ")";
    return id;
}

// Gives the reason without a closing full stop, because failureMessage may append another sentence
// to it.
std::string reasonText(const Fault& fault, const FileRules& rules)
{
    switch (fault.kind) {
    case Fault::NotRegular:
        return "Not a regular file";
    case Fault::TooLarge:
        return rules.tooLarge(fault.size);
    case Fault::Changed:
        return rules.changedMeanwhile;
    case Fault::CannotKeep:
        // This kind carries no errno value of its own, so it borrows the system's words for EPERM.
        return systemErrorText(EPERM);
    case Fault::ForeignLink:
        return systemErrorText(EACCES) + ": the symbolic link \"" + fullPath(fault.link)
            + "\" belongs to another user, " + userText(fault.owner)
            + ", and lies in a folder others may write, so it is not followed; work in a folder of your "
              "own, or make the link yourself";
    case Fault::System:
    case Fault::None:
        break;
    }
    return systemErrorText(fault.error);
}

} // namespace

std::string systemErrorText(int errnoValue)
{
    // strerror may reuse its buffer at the next call; the text is copied into a string here at
    // once.
    return withoutTrailingBlanksAndFullStops(std::strerror(errnoValue));
}

Fault notRegularFault(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return systemFault(EISDIR);
    // error stays 0, so is() matches no errno value for this fault.
    return { Fault::NotRegular };
}

std::string failureMessage(const char* what, const std::string& name, const std::string& reason)
{
    if (!name.empty() && name.front() == '/')
        return std::string(what) + " \"" + name + "\". " + reason;
    // Looked up once, so that the path shown and the note about a removed folder agree. An
    // absolute name needs neither and has returned above.
    const CurrentFolder folder = currentFolder();
    std::string path = folder.path;
    if (path.empty() || path.back() != '/')
        path += '/';
    // In the folder "/srv", what "Cannot read" and name "a" begin the message with: Cannot read
    // "/srv/a".
    std::string message = std::string(what) + " \"" + path + name + "\". " + reason;
    if (folder.removed)
        message += ". The working folder \"" + folder.path
            + "\" has been removed; start the program in an existing folder";
    return message;
}

void throwFault(const char* what, const std::string& name, const Fault& fault, const FileRules& rules)
{
    const std::string message = failureMessage(what, name, reasonText(fault, rules));
    // lockWithBoundedWait reports a lock not had in time as this errno value; the separate type
    // lets a caller tell it from other failures.
    if (fault.is(EWOULDBLOCK))
        throw FileBusy(message);
    throw FileError(message);
}

} // namespace platform
