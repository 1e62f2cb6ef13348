// Text from files and paths made safe for a terminal, and the rules under
// which a path that a user names (the virtual port file, the trace) is
// opened: no call may hang on it, and no other user may steer it.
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

// The length of the valid UTF-8 sequence at s[i], or 0. C1 controls
// (U+0080..U+009F) count as invalid: some terminals act on them.
size_t utf8Length(std::string_view s, size_t i)
{
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    const unsigned char c1 = byte(i + 1);
    if ((c == 0xc2 && c1 < 0xa0) || (c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f)
        || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f))
        return 0; // C1 control, overlong, surrogate or beyond U+10FFFF
    return n;
}

std::string hexByte(unsigned char c)
{
    char s[8];
    std::snprintf(s, sizeof s, "\\x%02x", unsigned(c));
    return s;
}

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

} // namespace

std::string hex(unsigned value)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%x", value);
    return s;
}

std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < text.size();) {
        if (shown >= max)
            return out + "…";
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? utf8Length(text, i) : 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += c == '\t' ? std::string("\\t")
                : c == '\r'  ? std::string("\\r")
                : c == '\n'  ? std::string("\\n")
                             : hexByte(c);
            ++i;
        }
        ++shown;
    }
    return out;
}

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
    const std::string shown = printable(path);
    const std::string fail = "cannot open the " + std::string(what) + " " + shown + ": ";
    const auto failed = [&fail](int err) { return Outcome { Result::Unusable, fail + std::strerror(err) }; };
    const auto refuse = [&](const std::string& why) {
        return Outcome { Result::Unusable, "refusing the " + std::string(what) + " " + shown + ": " + why };
    };
    const auto join = [](const std::string& folder, const std::string& name) {
        return folder == "/" ? "/" + name : folder + "/" + name;
    };
    out = UserFile {};
    if (path.empty())
        return failed(ENOENT);
    std::string rest = path; // what is left to walk
    std::string folder = path.front() == '/' ? "/" : "."; // where dir is, for messages
    // Names in / are looked up by their absolute path rather than from an
    // open "/": an emulator with a guest root (qemu-user's -L) maps "/"
    // itself to that root but every other absolute path to the host's.
    bool atRoot = folder == "/";
    posix::UniqueFd dir(atRoot ? -1 : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!atRoot && dir.get() < 0)
        return failed(errno);
    int links = 0;
    int raced = 0;
    // The folder the walk is in, and the refusals that name it.
    const auto statFolder
        = [&](struct stat& f) { return (atRoot ? ::stat("/", &f) : ::fstat(dir.get(), &f)) == 0; };
    const auto othersWrite = [&](const struct stat& f) {
        return "other users may write into its folder " + printable(folder) + " " + ownerAndMode(f);
    };
    const auto openFolder = [&](const struct stat& f) {
        return refuse(othersWrite(f)
            + " and replace any name there, so no file there is made or used — set the "
              "folder's sticky bit (chmod +t "
            + printable(folder) + ") or use a folder of your own");
    };
    for (;;) {
        const size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos)
            return refuse("it names a folder, not a file");
        const size_t end = std::min(rest.find('/', start), rest.size());
        const std::string name = rest.substr(start, end - start);
        rest.erase(0, end);
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        const int base = atRoot ? AT_FDCWD : dir.get();
        const std::string at = atRoot ? "/" + name : name; // name as looked up from base

        struct stat st { };
        if (::fstatat(base, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT || !last || !(flags & O_CREAT))
                return failed(err);
            // A new file: made exclusively (O_EXCL: not even a dangling
            // link is followed), so in a sticky folder it is ours alone.
            struct stat f { };
            if (!statFolder(f))
                return failed(errno);
            const Folder kind = folderKind(f);
            if (kind == Folder::Open)
                return openFolder(f);
            if (kind == Folder::Foreign)
                return refuse(othersWrite(f)
                    + ", so it is not created there — create the file yourself or use a folder of your own");
            const int fd = ::openat(
                base, at.c_str(), flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
            if (fd < 0 && errno == EEXIST && ++raced < 10) {
                rest = name; // another process made it first: look at what it made
                continue;
            }
            if (fd < 0)
                return failed(errno);
            if (atRoot)
                dir = posix::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            out = { fd, dir.release(), name, links == 0 && !atRoot };
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (!ownerTrusted(st.st_uid))
                return refuse("it goes through the symlink " + printable(join(folder, name))
                    + " of another user (" + uidText(st.st_uid)
                    + "), which is not followed — name the file the link points to, if it is the right one");
            if (++links > 40)
                return failed(ELOOP);
            std::string target(size_t(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
            const ssize_t n = ::readlinkat(base, at.c_str(), target.data(), target.size());
            if (n <= 0 || size_t(n) >= target.size())
                return failed(n < 0 ? errno : ENOENT);
            target.resize(size_t(n));
            rest = target + rest;
            if (target.front() == '/') {
                folder = "/";
                atRoot = true;
                dir = posix::UniqueFd(-1);
            }
            continue;
        }
        if (!last) {
            posix::UniqueFd next(::openat(base, at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid())
                return failed(errno);
            dir = std::move(next);
            atRoot = false;
            folder = join(folder, name);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            return refuse(std::string(S_ISFIFO(st.st_mode) ? "it is a FIFO"
                                  : S_ISDIR(st.st_mode)    ? "it is a folder"
                                                           : "it is a device or a socket")
                + ", not a regular file; it is not used");
        struct stat f { };
        if (!statFolder(f))
            return failed(errno);
        const Folder kind = folderKind(f);
        if (kind == Folder::Open)
            return openFolder(f);
        // Where another user may add names, a file is judged before it is
        // opened (another user's file is not even opened) and again by
        // what was opened: the name may have changed in between.
        const auto notShared = [&](const struct stat& file) -> Outcome {
            if (kind == Folder::Private)
                return {};
            const std::string shared = ", and " + othersWrite(f) + ", so it is not used — ";
            if (file.st_uid != geteuid() && file.st_uid != f.st_uid)
                return refuse("it belongs to another user (" + uidText(file.st_uid) + ")" + shared
                    + "name a file of your own");
            if (file.st_nlink > 1)
                return refuse("it has " + std::to_string(file.st_nlink)
                    + " hard links, so it may be a file from elsewhere linked in here" + shared
                    + "remove it or use a folder of your own");
            return {};
        };
        if (Outcome o = notShared(st); !o.ok())
            return o;
        posix::UniqueFd fd(
            ::openat(base, at.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid())
            return failed(errno);
        struct stat opened { };
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            return refuse("it is not a regular file; it is not used");
        if (Outcome o = notShared(opened); !o.ok())
            return o;
        if (atRoot)
            dir = posix::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        out = { fd.release(), dir.release(), name, links == 0 && !atRoot };
        return {};
    }
}

} // namespace inpout32
