// SPDX-License-Identifier: MIT
// System-call helpers shared by the platform layer and the port library:
// one owner of a file descriptor, and one way to retry a call that a
// signal interrupted.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace posix {

// Owns one open file descriptor (or none, -1) and closes it on every path
// out of its scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held, if any, and takes fd.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and returns close()'s result, so that a failed flush is seen.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_ = -1;
};

// Calls call() again for as long as it fails with EINTR; returns its result.
template <class Call> auto retryOnInterrupt(Call call)
{
    auto result = call();
    while (result == -1 && errno == EINTR)
        result = call();
    return result;
}

} // namespace posix
