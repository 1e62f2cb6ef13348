// SPDX-License-Identifier: MIT
// A serial relay board, written from the caller's thread.
#include "inpout32/relay_serial.h"
#include "inpout32/relay_boards.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace inpout32 {

namespace {

// The tty as the LCUS boards need it: raw 9600 8N1, no flow control, and
// HUPCL cleared so that a close does not drop DTR and RTS. A line already
// so is left alone: the tty keeps its settings from one call to the next,
// and a clock calls twenty times a second. Without send, only whether it
// is a tty: a look (inpout32 show) leaves the line as it is.
Outcome setLine(int fd, const std::string& path, bool send)
{
    termios now {};
    if (::tcgetattr(fd, &now) != 0)
        return unusable(path + " is not a serial port (" + std::strerror(errno) + ")");
    if (!send)
        return {};
    termios t = now;
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (t.c_iflag == now.c_iflag && t.c_oflag == now.c_oflag && t.c_cflag == now.c_cflag
        && t.c_lflag == now.c_lflag && t.c_cc[VMIN] == now.c_cc[VMIN] && t.c_cc[VTIME] == now.c_cc[VTIME]
        && ::cfgetispeed(&t) == ::cfgetispeed(&now) && ::cfgetospeed(&t) == ::cfgetospeed(&now))
        return {};
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return unusable(path + ": setting 9600 8N1: " + std::strerror(errno));
    return {};
}

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// The bytes not taken are flushed and the descriptor goes to closer.
Outcome drainFailure(posix::UniqueFd& fd, const std::string& path, DeadlineWorker& closer)
{
    ::tcflush(fd.get(), TCOFLUSH);
    closer.closeLater(fd.release());
    return skipped(path + ": the board takes no bytes (its output did not drain within "
        + std::to_string(kCallBudget.count()) + " ms); this write is skipped and the next one tries again");
}

std::string commands(const RelayMapping& m, uint8_t value)
{
    std::string bytes;
    const std::vector<bool> closed = relayStates(m, value);
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const auto cmd = lcusCommand(m.channels[i].number, closed[i]);
        bytes.append(reinterpret_cast<const char*>(cmd.data()), cmd.size());
    }
    return bytes;
}

} // namespace

Outcome serialCall(
    const RelayMapping& m, uint8_t value, bool send, Clock::time_point deadline, DeadlineWorker& closer)
{
    if (Outcome o
        = checkChannels(m, kMaxRelayChannel, [] { return std::string("the largest LCUS serial board"); });
        !o.ok())
        return o;
    posix::UniqueFd fd = openBoard(m.board, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!fd.valid())
        return unusable(adviceFor(errno) == ErrnoAdvice::Missing
                ? "no relay board " + m.board + " (" + std::strerror(errno) + ") — " + boardsPresent()
                : openFailure(m.board, errno, false));
    if (Outcome o = setLine(fd.get(), m.board, send); !o.ok() || !send)
        return o;
    if (Outcome o = lockBoard(fd.get(), m.board, deadline); !o.ok())
        return o;
    const std::string bytes = commands(m, value);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return unusable(m.board + ": writing: " + std::strerror(errno));
        pollfd p { fd.get(), POLLOUT, 0 };
        if (::poll(&p, 1, msLeft(deadline)) == 0)
            return drainFailure(fd, m.board, closer);
    }
    for (;;) {
        int queued = 0;
        if (::ioctl(fd.get(), TIOCOUTQ, &queued) != 0 || queued == 0)
            break;
        if (Clock::now() >= deadline)
            return drainFailure(fd, m.board, closer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

} // namespace inpout32
