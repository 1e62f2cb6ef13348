// SPDX-License-Identifier: MIT
// A serial relay board (an LCUS board on a CH340) emulated on a
// pseudo-terminal: the port library opens path() as it would /dev/ttyUSB0,
// and the test reads back the exact bytes that reached the board and the
// line settings in force on its tty. Plain C++, no Qt: any test may link it.
#pragma once

#include <termios.h>

#include <string>

namespace testsupport {

// What a tty's termios means for the wire: "9600 8N1", HUPCL, output
// processing (OPOST: a "\n" sent as "\r\n" where ONLCR is on).
struct LineSettings {
    long baud = 0; // output speed; 0 when not a standard speed
    int dataBits = 0;
    char parity = 'N'; // 'N', 'E' or 'O'
    int stopBits = 1;
    bool hupcl = false;
    bool outputProcessing = false;

    static LineSettings of(const termios& t);
    bool operator==(const LineSettings&) const = default;
    // "9600 8N1 -hupcl -opost"
    std::string text() const;
};

class SerialBoard {
public:
    // Opens a new pseudo-terminal pair; error() says why when it failed.
    // The board keeps the master and one descriptor of the tty open, so the
    // tty and its settings stay between a caller's close and its next open.
    // It starts as a new serial tty is set up by the kernel's defaults
    // (38400 baud, HUPCL, output processing on): a caller that sets nothing
    // shows.
    SerialBoard();
    ~SerialBoard();
    SerialBoard(const SerialBoard&) = delete;
    SerialBoard& operator=(const SerialBoard&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The tty's path, /dev/pts/N.
    const std::string& path() const { return path_; }

    // Every byte written to the tty since the last take(), in order and
    // exactly as it reached the board, once all writes that returned before
    // this call have arrived; no timing is involved (a marker written through
    // the board's own descriptor follows them; see serial_board.cpp).
    // Empty, with error() set, when the bytes did not arrive within 10 s.
    std::string take();

    // The tty's line settings in force now (as the last caller left them).
    // Speed, stop bits, HUPCL and the output flags are the caller's; data
    // bits and parity always read 8 and none, as a pty forces CS8 and clears
    // PARENB on every change (the kernel's pty_set_termios): a caller asking
    // for 7E1 shows only on a real UART.
    termios settings() const;
    LineSettings lineSettings() const { return LineSettings::of(settings()); }

private:
    int master_ = -1;
    int slave_ = -1;
    unsigned marks_ = 0;
    std::string path_;
    std::string error_;
};

// Bytes as hex pairs, "a0 01 01 a2", for comparisons that print readably.
std::string hexBytes(const std::string& bytes);

} // namespace testsupport
