// Virtual port: a 65,536-byte file whose byte at offset A is the last value
// written to I/O port A. The file is opened at every write, so that writers in
// several processes and outside edits (od, dd, a replaced file) all meet in
// the same file.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace inpout32 {

namespace {
constexpr off_t kPortFileSize = 65536;

Outcome unusable(const std::string &why)
{
    return {Result::Unusable, why};
}
} // namespace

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
    int fd;
    if (t.folder.empty()) {
        fd = ::open(t.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else {
        if (::mkdir(t.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return unusable("cannot create the virtual port folder " + t.folder + ": " +
                            std::strerror(errno));
        const int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (t.guarded ? O_NOFOLLOW : 0);
        const int dfd = ::open(t.folder.c_str(), dirFlags);
        if (dfd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return unusable("refusing the virtual port folder " + t.folder +
                                ": it is a symlink or not a folder — remove it");
            return unusable("cannot open the virtual port folder " + t.folder + ": " +
                            std::strerror(errno));
        }
        if (t.guarded) {
            struct stat st {};
            if (::fstat(dfd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 022)) {
                ::close(dfd);
                return unusable("refusing the virtual port folder " + t.folder +
                                ": it is not owned by this user or others can write to it — remove it");
            }
        }
        fd = ::openat(dfd, "ports", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ::close(dfd);
    }
    if (fd < 0)
        return unusable("cannot open the virtual port " + t.file + ": " + std::strerror(errno));

    Outcome out {Result::Written, {}};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out = unusable("the virtual port " + t.file + " is not a regular file");
    } else if (st.st_size < kPortFileSize && ::ftruncate(fd, kPortFileSize) != 0) {
        out = unusable("cannot size the virtual port " + t.file + ": " + std::strerror(errno));
    } else if (::pwrite(fd, &value, 1, off_t(port)) != 1) {
        out = unusable("cannot write the virtual port " + t.file + ": " + std::strerror(errno));
    }
    ::close(fd);
    return out;
}

} // namespace inpout32
