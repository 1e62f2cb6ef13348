// SPDX-License-Identifier: MIT
#include "tests/support/serial_board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

long baudOf(speed_t s)
{
    static const struct {
        speed_t code;
        long baud;
    } table[] = { { B1200, 1200 }, { B2400, 2400 }, { B4800, 4800 }, { B9600, 9600 }, { B19200, 19200 },
        { B38400, 38400 }, { B57600, 57600 }, { B115200, 115200 } };
    for (const auto& row : table)
        if (row.code == s)
            return row.baud;
    return 0;
}

} // namespace

LineSettings LineSettings::of(const termios& t)
{
    LineSettings s;
    s.baud = baudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        s.dataBits = 5;
        break;
    case CS6:
        s.dataBits = 6;
        break;
    case CS7:
        s.dataBits = 7;
        break;
    default:
        s.dataBits = 8;
        break;
    }
    s.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s.hupcl = (t.c_cflag & HUPCL) != 0;
    s.outputProcessing = (t.c_oflag & OPOST) != 0;
    return s;
}

std::string LineSettings::text() const
{
    return std::to_string(baud) + " " + std::to_string(dataBits) + parity + std::to_string(stopBits)
        + (hupcl ? " hupcl" : " -hupcl") + (outputProcessing ? " opost" : " -opost");
}

SerialBoard::SerialBoard()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("posix_openpt: ") + std::strerror(errno);
        return;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error_ = std::string("ptsname: ") + std::strerror(errno);
        return;
    }
    path_ = name;
    // Held for the board's life: a tty whose last descriptor closes loses
    // what the master has not read yet, and a reopened one its settings.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = path_ + ": " + std::strerror(errno);
        return;
    }
    // A pty starts without HUPCL, which a serial port has: set it, so that
    // a caller that does not clear it shows, as one that sets no speed does.
    termios t {};
    if (tcgetattr(slave_, &t) == 0) {
        t.c_cflag |= HUPCL;
        cfsetspeed(&t, B38400);
        tcsetattr(slave_, TCSANOW, &t);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

SerialBoard::~SerialBoard()
{
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

std::string SerialBoard::take()
{
    if (master_ < 0 || slave_ < 0)
        return {};
    // The tty hands written bytes to the master through a queue of its own,
    // in the order they were written: a marker written now comes after
    // every byte of a write that has returned. Upper case and punctuation
    // only, so that no output setting (OLCUC, ONLCR) changes it.
    const std::string marker = "@@SERIAL-BOARD-MARK-" + std::to_string(++marks_) + "@@";
    if (write(slave_, marker.data(), marker.size()) != ssize_t(marker.size())) {
        error_ = path_ + ": writing the marker: " + std::strerror(errno);
        return {};
    }
    std::string got;
    for (int waited = 0;
         got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0;) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error_ = path_ + ": reading the board: " + std::strerror(errno);
            return {};
        }
        pollfd p { master_, POLLIN, 0 };
        if (poll(&p, 1, 100) == 0 && ++waited > 100) {
            error_ = path_ + ": the written bytes did not arrive within 10 s";
            return {};
        }
    }
    got.resize(got.size() - marker.size());
    return got;
}

termios SerialBoard::settings() const
{
    termios t {};
    // On the master, TCGETS reads the settings of its tty.
    if (tcgetattr(master_, &t) != 0)
        std::memset(&t, 0, sizeof t);
    return t;
}

std::string hexBytes(const std::string& bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, s.empty() ? "%02x" : " %02x", c);
        s += b;
    }
    return s;
}

} // namespace testsupport
