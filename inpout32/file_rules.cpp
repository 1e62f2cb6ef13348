// SPDX-License-Identifier: MIT
// The rules under which a path that a user names (the virtual port file,
// the trace) is opened: no call may hang on it, and no other user may
// steer it.
#include "inpout32/internal.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace inpout32 {

namespace {

bool ownerTrusted(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// Who besides this user and root may add or replace names in a folder.
enum class Folder {
    Private, // nobody: it is ours or root's, and no group or other may write it
    Sticky, // others may write, but a name there is replaced only by its owner or the folder's
    Open, // others may write and replace any name: nothing there is ours to trust
    Foreign, // another user owns it and may replace any name
};

Folder folderKind(const struct stat& folder)
{
    if (folder.st_mode & 022)
        return (folder.st_mode & S_ISVTX) ? Folder::Sticky : Folder::Open;
    return ownerTrusted(folder.st_uid) ? Folder::Private : Folder::Foreign;
}

std::string uidText(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

// "(owner uid 0, mode 1777)"
std::string ownerAndMode(const struct stat& folder)
{
    char bits[8];
    std::snprintf(bits, sizeof bits, "%o", unsigned(folder.st_mode & 07777));
    return "(owner " + uidText(folder.st_uid) + ", mode " + bits + ")";
}

// A user's path on its walk: the folder reached, what is left to walk,
// and the words of the one-line why.
struct Walk {
    std::string what; // "trace file"
    std::string shown; // the path as the message prints it
    std::string rest; // what is left to walk
    std::string folder; // where dir is, for messages
    // Names in / are looked up by their absolute path rather than from an
    // open "/": an emulator with a guest root (qemu-user's -L) maps "/"
    // itself to that root but every other absolute path to the host's.
    bool atRoot = false;
    posix::UniqueFd dir; // the folder reached, unless atRoot
    int links = 0; // symlinks followed
    int raced = 0; // exclusive creates that found the name taken

    Outcome failed(int err) const
    {
        return { Result::Unusable, "cannot open the " + what + " " + shown + ": " + std::strerror(err) };
    }
    Outcome refuse(const std::string& why) const
    {
        return { Result::Unusable, "refusing the " + what + " " + shown + ": " + why };
    }
    int base() const { return atRoot ? AT_FDCWD : dir.get(); }
    // name as looked up from base()
    std::string at(const std::string& name) const { return atRoot ? "/" + name : name; }
    std::string join(const std::string& name) const
    {
        return folder == "/" ? "/" + name : folder + "/" + name;
    }
    bool statFolder(struct stat& f) const { return (atRoot ? ::stat("/", &f) : ::fstat(dir.get(), &f)) == 0; }
    std::string othersWrite(const struct stat& f) const
    {
        return "other users may write into its folder " + printable(folder) + " " + ownerAndMode(f);
    }
    Outcome openFolder(const struct stat& f) const
    {
        return refuse(othersWrite(f)
            + " and replace any name there, so no file there is made or used — set the folder's sticky bit "
              "(chmod +t "
            + printable(folder) + ") or use a folder of your own");
    }
    // The walk's end: fd, found or made as name in the folder reached.
    Outcome done(int fd, const std::string& name, UserFile& out)
    {
        if (atRoot)
            dir = posix::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        out = { fd, dir.release(), name, links == 0 && !atRoot };
        return {};
    }
};

// The next name of the walk, taken from rest; false when only slashes are
// left. last: nothing after it.
bool takeName(Walk& w, std::string& name, bool& last)
{
    const size_t start = w.rest.find_first_not_of('/');
    if (start == std::string::npos)
        return false;
    const size_t end = std::min(w.rest.find('/', start), w.rest.size());
    name = w.rest.substr(start, end - start);
    w.rest.erase(0, end);
    last = w.rest.find_first_not_of('/') == std::string::npos;
    return true;
}

// A link of this user or of root: its target takes its place in the walk.
Outcome followLink(Walk& w, const std::string& name, const struct stat& st)
{
    if (!ownerTrusted(st.st_uid))
        return w.refuse("it goes through the symlink " + printable(w.join(name)) + " of another user ("
            + uidText(st.st_uid)
            + "), which is not followed — name the file the link points to, if it is the right one");
    if (++w.links > 40)
        return w.failed(ELOOP);
    std::string target(size_t(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t n = ::readlinkat(w.base(), w.at(name).c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size())
        return w.failed(n < 0 ? errno : ENOENT);
    target.resize(size_t(n));
    w.rest = target + w.rest;
    if (target.front() == '/') {
        w.folder = "/";
        w.atRoot = true;
        w.dir = posix::UniqueFd(-1);
    }
    return {};
}

Outcome enterFolder(Walk& w, const std::string& name)
{
    posix::UniqueFd next(
        ::openat(w.base(), w.at(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid())
        return w.failed(errno);
    w.dir = std::move(next);
    w.atRoot = false;
    w.folder = w.join(name);
    return {};
}

// A new file: made exclusively (O_EXCL: not even a dangling link is
// followed), so in a sticky folder it is ours alone. lookAgain: another
// process made the name first, and the walk looks at what it made.
Outcome create(Walk& w, const std::string& name, int flags, mode_t mode, UserFile& out, bool& lookAgain)
{
    struct stat f { };
    if (!w.statFolder(f))
        return w.failed(errno);
    const Folder kind = folderKind(f);
    if (kind == Folder::Open)
        return w.openFolder(f);
    if (kind == Folder::Foreign)
        return w.refuse(w.othersWrite(f)
            + ", so it is not created there — create the file yourself or use a folder of your own");
    const int fd = ::openat(
        w.base(), w.at(name).c_str(), flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST && ++w.raced < 10) {
        w.rest = name;
        lookAgain = true;
        return {};
    }
    if (fd < 0)
        return w.failed(errno);
    return w.done(fd, name, out);
}

// Where another user may add names (kind, of folder f), a file is used only
// when it is this user's or the folder owner's and has no second name.
Outcome judgeShared(const Walk& w, Folder kind, const struct stat& f, const struct stat& file)
{
    if (kind == Folder::Private)
        return {};
    const std::string shared = ", and " + w.othersWrite(f) + ", so it is not used — ";
    if (file.st_uid != geteuid() && file.st_uid != f.st_uid)
        return w.refuse(
            "it belongs to another user (" + uidText(file.st_uid) + ")" + shared + "name a file of your own");
    if (file.st_nlink > 1)
        return w.refuse("it has " + std::to_string(file.st_nlink)
            + " hard links, so it may be a file from elsewhere linked in here" + shared
            + "remove it or use a folder of your own");
    return {};
}

// The last name, found as st: only a regular file, judged before it is
// opened (another user's file is not even opened) and again by what was
// opened, as the name may have changed in between.
Outcome openExisting(Walk& w, const std::string& name, const struct stat& st, int flags, UserFile& out)
{
    if (!S_ISREG(st.st_mode))
        return w.refuse(std::string(S_ISFIFO(st.st_mode) ? "it is a FIFO"
                                : S_ISDIR(st.st_mode)    ? "it is a folder"
                                                         : "it is a device or a socket")
            + ", not a regular file; it is not used");
    struct stat f { };
    if (!w.statFolder(f))
        return w.failed(errno);
    const Folder kind = folderKind(f);
    if (kind == Folder::Open)
        return w.openFolder(f);
    if (Outcome o = judgeShared(w, kind, f, st); !o.ok())
        return o;
    posix::UniqueFd fd(::openat(
        w.base(), w.at(name).c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return w.failed(errno);
    struct stat opened { };
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return w.refuse("it is not a regular file; it is not used");
    if (Outcome o = judgeShared(w, kind, f, opened); !o.ok())
        return o;
    return w.done(fd.release(), name, out);
}

} // namespace

// The path is walked one name at a time from an open folder, so that every
// symlink on the way is seen and judged by its owner: the rule of the
// kernel's protected_symlinks made strict, only links of this user or of
// root are followed. The last name is opened with O_NOFOLLOW and
// O_NONBLOCK (a FIFO or a device never blocks the open; anything but a
// regular file is refused). In a folder where another user may add names
// (one that group or others may write, or another user's) the rule of the
// kernel's protected_regular (=2) holds, and more: a sticky folder gets
// new files made exclusively, and keeps an existing file only when it is
// this user's or the folder owner's and has no second name (a hard link
// to someone's file); a folder without the sticky bit lets anyone replace
// any name, so nothing there is made or used; another user's folder gets
// no new file of ours.
Outcome openUserFile(const std::string& path, int flags, mode_t mode, const char* what, UserFile& out)
{
    out = UserFile {};
    Walk w;
    w.what = what;
    w.shown = printable(path);
    if (path.empty())
        return w.failed(ENOENT);
    w.rest = path;
    w.folder = path.front() == '/' ? "/" : ".";
    w.atRoot = w.folder == "/";
    if (!w.atRoot) {
        w.dir = posix::UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!w.dir.valid())
            return w.failed(errno);
    }
    std::string name;
    bool last = false;
    while (takeName(w, name, last)) {
        struct stat st { };
        if (::fstatat(w.base(), w.at(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT || !last || !(flags & O_CREAT))
                return w.failed(err);
            bool lookAgain = false;
            const Outcome made = create(w, name, flags, mode, out, lookAgain);
            if (!lookAgain)
                return made;
        } else if (S_ISLNK(st.st_mode)) {
            if (Outcome o = followLink(w, name, st); !o.ok())
                return o;
        } else if (!last) {
            if (Outcome o = enterFolder(w, name); !o.ok())
                return o;
        } else {
            return openExisting(w, name, st, flags, out);
        }
    }
    return w.refuse("it names a folder, not a file");
}

} // namespace inpout32
