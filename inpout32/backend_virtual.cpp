// Virtual port: a 65,536-byte file whose byte at offset A is the last value
// written to I/O port A. Writers in several processes and outside edits (od,
// dd, a replaced file) all meet in the file at the target's path.
//
// The file and its folder stay open between calls: a keeper writes twenty
// times a second. Every call first checks, with one lstat of the file's name
// in the open folder (and one of the folder's path for the guarded /tmp
// folder), that the name still leads to the open file and that the folder
// still passes its rules; a deleted, replaced or cut-short file, or a
// guarded folder that changed, is opened afresh with all the checks. A byte
// that already holds the value is not written again, so that a keeper's
// every tick does not dirty the file's inode.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace inpout32 {

namespace {
constexpr off_t kPortFileSize = 65536;

Outcome unusable(const std::string &why)
{
    return {Result::Unusable, why};
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The guarded folder's rules: a real folder (no symlink), ours, private.
bool privateFolderOfOurs(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && !(st.st_mode & 022);
}

// The port file opened by the last call, the folder it was found in, and
// what the path led to then.
struct OpenPort {
    std::string file; // the target's file; empty while nothing is open
    int folderFd = -1; // O_PATH: checks look the name up from here, not from /
    std::string name;  // the file's name in that folder
    bool direct = true; // no symlink on the way: the name in the folder is where the path leads
    int fd = -1;
    struct stat fileStat {};
    struct stat folderStat {}; // guarded targets only
};

std::mutex openPortMutex;
OpenPort openPort;

// Whether port still stands for target: its name in the folder leads to
// the open file, and a guarded folder is still the one that passed its
// rules. The name is looked up from the folder already open: a lookup of
// the whole path costs several times as much.
bool stillValid(const OpenPort &port, const VirtualTarget &t)
{
    // Without its folder open (it could not be opened) the file is opened
    // afresh at every call.
    if (port.fd < 0 || port.folderFd < 0 || port.file != t.file)
        return false;
    struct stat st {};
    // Through the links the path went, if any: they passed their rules when
    // the file was opened, and a path that now leads elsewhere is opened afresh.
    const int found = port.direct ? ::fstatat(port.folderFd, port.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                  : ::fstatat(AT_FDCWD, t.file.c_str(), &st, 0);
    if (found != 0 || !sameFile(st, port.fileStat))
        return false;
    if (!t.guarded)
        return true;
    if (::fstatat(AT_FDCWD, t.folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return privateFolderOfOurs(st) && sameFile(st, port.folderStat);
}

void closePort(OpenPort &port)
{
    if (port.fd >= 0)
        ::close(port.fd);
    if (port.folderFd >= 0)
        ::close(port.folderFd);
    port = OpenPort {};
}

// Opens the target's file with all the path rules, sized to kPortFileSize.
Outcome openPortFile(const VirtualTarget &t, OpenPort &port)
{
    closePort(port);
    int fd;
    int folderFd;
    std::string name = "ports";
    bool direct = true;
    struct stat folderStat {};
    if (!t.guarded) {
        // A file named by the user, or the runtime folder's: a path of the
        // user's, opened under the rules for such paths.
        if (!t.folder.empty() && ::mkdir(t.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return unusable("cannot create the virtual port folder " + printable(t.folder) + ": " +
                            std::strerror(errno));
        UserFile file;
        const Outcome opened = openUserFile(t.file, O_RDWR | O_CREAT, 0600, "virtual port", file);
        if (opened.result != Result::Written)
            return opened;
        fd = file.fd;
        folderFd = file.folderFd;
        name = file.name;
        direct = file.direct;
    } else {
        if (::mkdir(t.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return unusable("cannot create the virtual port folder " + t.folder + ": " +
                            std::strerror(errno));
        const int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
        folderFd = ::open(t.folder.c_str(), dirFlags);
        if (folderFd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return unusable("refusing the virtual port folder " + t.folder +
                                ": it is a symlink or not a folder — remove it");
            return unusable("cannot open the virtual port folder " + t.folder + ": " +
                            std::strerror(errno));
        }
        if (::fstat(folderFd, &folderStat) != 0 || !privateFolderOfOurs(folderStat)) {
            ::close(folderFd);
            return unusable("refusing the virtual port folder " + t.folder +
                            ": it is not owned by this user or others can write to it — remove it");
        }
        fd = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            ::close(folderFd);
            return unusable("cannot open the virtual port " + t.file + ": " + std::strerror(error));
        }
    }

    struct stat st {};
    Outcome out {Result::Written, {}};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        out = unusable("the virtual port " + t.file + " is not a regular file");
    else if (st.st_size < kPortFileSize && ::ftruncate(fd, kPortFileSize) != 0)
        out = unusable("cannot size the virtual port " + t.file + ": " + std::strerror(errno));
    if (out.result != Result::Written) {
        ::close(fd);
        if (folderFd >= 0)
            ::close(folderFd);
        return out;
    }
    port.file = t.file;
    port.folderFd = folderFd;
    port.name = name;
    port.direct = direct;
    port.fd = fd;
    port.fileStat = st;
    port.folderStat = folderStat;
    return out;
}

} // namespace

void virtualLockForFork()
{
    openPortMutex.lock();
}

void virtualUnlockAfterFork()
{
    openPortMutex.unlock();
}

VirtualTarget virtualTarget()
{
    VirtualTarget t;
    const char *file = std::getenv("INPOUT32_VIRTUAL_FILE");
    if (file && *file) {
        t.file = file;
        return t;
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        t.folder = std::string(runtime) + "/inpout32";
    } else {
        // /tmp is shared: the folder name is predictable, so it is only used
        // when it is a real folder of ours that nobody else can write into.
        t.folder = "/tmp/inpout32-" + std::to_string(getuid());
        t.guarded = true;
    }
    t.file = t.folder + "/ports";
    return t;
}

Outcome virtualWrite(const VirtualTarget &t, uint16_t port, uint8_t value)
{
    std::lock_guard<std::mutex> lock(openPortMutex);
    // Twice at most: a file cut short since it was opened is opened again
    // and sized.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!stillValid(openPort, t)) {
            const Outcome opened = openPortFile(t, openPort);
            if (opened.result != Result::Written)
                return opened;
        }
        uint8_t current = 0;
        const ssize_t n = ::pread(openPort.fd, &current, 1, off_t(port));
        if (n == 1 && current == value)
            return {Result::Written, {}};
        if (n == 1 || attempt == 1) {
            if (::pwrite(openPort.fd, &value, 1, off_t(port)) != 1) {
                const Outcome failed = unusable("cannot write the virtual port " + t.file + ": " + std::strerror(errno));
                closePort(openPort);
                return failed;
            }
            return {Result::Written, {}};
        }
        closePort(openPort);
    }
    return {Result::Written, {}};
}

} // namespace inpout32
