// SPDX-License-Identifier: MIT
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
//
// A path that cannot be opened (refused by its rules, or failing) is given
// the same answer, without a look at it, until kRetryAfter has passed: a
// refused path costs a call no more than one that works, and a fix (a
// chmod, a file removed) is seen within that time. The settings are read
// once per process, so they give no other moment to try again.
#include "inpout32/core.h"
#include "inpout32/registry.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace inpout32 {

namespace {

// The guarded folder's rules: a real folder (no symlink), ours, private.
bool privateFolderOfOurs(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && !(st.st_mode & 022);
}

// The port file opened by the last call, the folder it was found in, and
// what the path led to then.
struct OpenPort {
    std::string file; // the target's file; empty while nothing is open
    posix::UniqueFd folderFd; // O_PATH: checks look the name up from here, not from /
    std::string name; // the file's name in that folder
    bool direct = true; // no symlink on the way: the name in the folder is where the path leads
    posix::UniqueFd fd;
    struct stat fileStat { };
    struct stat folderStat { }; // guarded targets only
};

constexpr auto kRetryAfter = std::chrono::seconds(1);

// The last target that could not be opened, and why.
struct Refusal {
    std::string file, folder;
    bool guarded = false;
    Outcome outcome;
    std::chrono::steady_clock::time_point until; // tried again from then on

    bool holds(const VirtualTarget& t, std::chrono::steady_clock::time_point now) const
    {
        return !outcome.ok() && now < until && file == t.file && folder == t.folder && guarded == t.guarded;
    }
};

std::mutex openPortMutex;
OpenPort openPort; // guarded by openPortMutex
Refusal refusal; // guarded by openPortMutex

// Whether port still stands for target: its name in the folder leads to
// the open file, and a guarded folder is still the one that passed its
// rules. The name is looked up from the folder already open: a lookup of
// the whole path costs several times as much.
bool stillValid(const OpenPort& port, const VirtualTarget& t)
{
    // Without its folder open (it could not be opened) the file is opened
    // afresh at every call.
    if (!port.fd.valid() || !port.folderFd.valid() || port.file != t.file)
        return false;
    struct stat st { };
    // Through the links the path went, if any: they passed their rules when
    // the file was opened, and a path that now leads elsewhere is opened afresh.
    const int found = port.direct
        ? ::fstatat(port.folderFd.get(), port.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
        : ::fstatat(AT_FDCWD, t.file.c_str(), &st, 0);
    if (found != 0 || !sameFile(st, port.fileStat))
        return false;
    if (!t.guarded)
        return true;
    if (::fstatat(AT_FDCWD, t.folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return privateFolderOfOurs(st) && sameFile(st, port.folderStat);
}

void closePort(OpenPort& port)
{
    port = OpenPort {};
}

// Opens the target's file with all the path rules, sized to kPortSpace.
Outcome openPortFile(const VirtualTarget& t, OpenPort& port)
{
    closePort(port);
    posix::UniqueFd fd;
    posix::UniqueFd folderFd;
    std::string name = "ports";
    bool direct = true;
    struct stat folderStat { };
    if (!t.guarded) {
        // A file named by the user, or the runtime folder's: a path of the
        // user's, opened under the rules for such paths.
        if (!t.folder.empty() && ::mkdir(t.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return unusable(
                "cannot create the virtual port folder " + printable(t.folder) + ": " + std::strerror(errno));
        UserFile file;
        const Outcome opened = openUserFile(t.file, O_RDWR | O_CREAT, 0600, "virtual port", file);
        if (!opened.ok())
            return opened;
        fd.reset(file.fd);
        folderFd.reset(file.folderFd);
        name = file.name;
        direct = file.direct;
    } else {
        if (::mkdir(t.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return unusable(
                "cannot create the virtual port folder " + t.folder + ": " + std::strerror(errno));
        const int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
        folderFd.reset(posix::retryOnInterrupt([&] { return ::open(t.folder.c_str(), dirFlags); }));
        if (!folderFd.valid()) {
            if (errno == ELOOP || errno == ENOTDIR)
                return unusable("refusing the virtual port folder " + t.folder
                    + ": it is a symlink or not a folder — remove it");
            return unusable("cannot open the virtual port folder " + t.folder + ": " + std::strerror(errno));
        }
        if (::fstat(folderFd.get(), &folderStat) != 0 || !privateFolderOfOurs(folderStat))
            return unusable("refusing the virtual port folder " + t.folder
                + ": it is not owned by this user or others can write to it — remove it");
        fd.reset(posix::retryOnInterrupt([&] {
            return ::openat(
                folderFd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        }));
        if (!fd.valid())
            return unusable("cannot open the virtual port " + t.file + ": " + std::strerror(errno));
    }

    struct stat st { };
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return unusable("the virtual port " + t.file + " is not a regular file");
    if (st.st_size < kPortSpace && ::ftruncate(fd.get(), kPortSpace) != 0)
        return unusable("cannot size the virtual port " + t.file + ": " + std::strerror(errno));
    port.file = t.file;
    port.folderFd = std::move(folderFd);
    port.name = name;
    port.direct = direct;
    port.fd = std::move(fd);
    port.fileStat = st;
    port.folderStat = folderStat;
    return {};
}

class VirtualPort : public PortTarget {
public:
    explicit VirtualPort(VirtualTarget t)
        : target_(std::move(t))
    {
    }
    Outcome write(uint16_t port, uint8_t value) const override { return virtualWrite(target_, port, value); }
    Outcome probe(uint16_t) const override { return {}; }
    std::string where() const override { return "the virtual port " + target_.file; }

private:
    VirtualTarget target_;
};

std::unique_ptr<PortTarget> configure(const SettingMap& settings)
{
    return std::make_unique<VirtualPort>(virtualTarget(settings));
}

std::string list(const SettingMap& settings)
{
    const VirtualTarget t = virtualTarget(settings);
    struct stat st { };
    return "  " + printable(t.file, 4096)
        + (::stat(t.file.c_str(), &st) == 0 ? "" : " (not made yet: the first write makes it)") + "\n";
}

void lockForFork()
{
    openPortMutex.lock();
}

void unlockAfterFork(bool)
{
    openPortMutex.unlock();
}

constexpr Key kKeys[] = {
    { "virtual_file",
        "the virtual port file; default `$XDG_RUNTIME_DIR/inpout32/ports`, or `/tmp/inpout32-<uid>/ports` "
        "when `XDG_RUNTIME_DIR` is unset",
        nullptr },
};

} // namespace

constinit const Backend virtualBackend {
    "virtual",
    "the virtual port file (`virtual_file`).",
    kKeys,
    configure,
    3,
    nullptr,
    "virtual port file",
    list,
    lockForFork,
    unlockAfterFork,
};

VirtualTarget virtualTarget(const SettingMap& settings)
{
    VirtualTarget t;
    const std::string file = settingValue(settings, "virtual_file");
    if (!file.empty()) {
        t.file = file; // an explicit file: no folder of ours to create or guard
        return t;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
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

Outcome virtualWrite(const VirtualTarget& t, uint16_t port, uint8_t value)
{
    std::lock_guard<std::mutex> lock(openPortMutex);
    // A file cut short since it was opened is opened again and sized once.
    for (int attempt = 0;; ++attempt) {
        if (!stillValid(openPort, t)) {
            const auto now = std::chrono::steady_clock::now();
            if (refusal.holds(t, now))
                return refusal.outcome;
            const Outcome opened = openPortFile(t, openPort);
            if (!opened.ok()) {
                refusal = { t.file, t.folder, t.guarded, opened, now + kRetryAfter };
                return opened;
            }
            refusal = Refusal {};
        }
        const int fd = openPort.fd.get();
        uint8_t current = 0;
        const ssize_t n = posix::retryOnInterrupt([&] { return ::pread(fd, &current, 1, off_t(port)); });
        if (n == 1 && current == value)
            return {};
        if (n != 1 && attempt == 0) {
            closePort(openPort);
            continue;
        }
        if (posix::retryOnInterrupt([&] { return ::pwrite(fd, &value, 1, off_t(port)); }) != 1) {
            const Outcome failed
                = unusable("cannot write the virtual port " + t.file + ": " + std::strerror(errno));
            closePort(openPort);
            return failed;
        }
        return {};
    }
}

} // namespace inpout32
