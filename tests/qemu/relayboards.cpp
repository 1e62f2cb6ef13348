// SPDX-License-Identifier: MIT
// Runs inside the emulated PC: USB relay boards made with /dev/uhid, so that
// hid-generic binds each one and a /dev/hidrawN appears. It answers the
// boards' reports as the boards do and keeps, outside any program that
// talks to them, each board's relays and a log of every request.
//
//   relayboards DIR BOARD...
//     usbrelay:SERIAL:N  16c0:05df "www.dcttech.com USBRelay<N>": feature
//                        reports; a get returns SERIAL (5 characters) in
//                        bytes 0-4 and the relays' mask in byte 7; a set
//                        takes FF ch (on), FD ch (off), FE (all on), FC (all off)
//     hidrelay           0519:2018 "HIDRelay", 8 relays: output reports,
//                        F0+ch on, 00+ch off, F9 all on, 09 all off
//     decoy:SERIAL       1209:0001, named and answering as a 4-relay
//                        USBRelay: a board found by its name rather than by
//                        its USB id shows up in its log
//
// Files in DIR, each board named by its id (the serial, or "hidrelay"):
//   boards      written once every board's /dev/hidrawN exists, one line per
//               board: "<id> <kind> <vid>:<pid> <hidrawN> <channels>"
//   log         one line per event: "<id> open|close" (the node's first
//               open and last close), "<id> get <type>:<report>", "<id> set
//               <type>:<report> <bytes>", "<id> out <type>:<report> <bytes>"
//               (type feature, output or input; bytes in hex as the kernel
//               passed them, the report id first); " unanswered" is added
//               to a get or set while the board is muted
//   <id>.state  "<mask> <open>": the relays (bit 0 = channel 1) and whether
//               a program has the node open, rewritten on every change
//   <id>.mute   while this file exists the board answers no get or set, and
//               its caller waits for the kernel's timeout (5 s)
//   control     a FIFO: a line "sync" is answered with a line "ok" on the
//               FIFO "ack" once every event queued before it is logged
// SIGTERM or SIGINT destroys the boards and ends the program.
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

std::string dir;

[[noreturn]] void fail(const std::string& why)
{
    std::printf("@@FAIL relayboards: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

// The report descriptors: one vendor-defined report of 8 bytes, no report
// ids, as the boards' firmware declares it (feature for USBRelay, output
// for HIDRelay); hid-generic binds both and gives them a hidraw node.
const unsigned char featureDescriptor[] = {
    0x06, 0x00, 0xff, // usage page (vendor defined)
    0x09, 0x01, // usage (vendor 1)
    0xa1, 0x01, // collection (application)
    0x15, 0x00, //   logical minimum (0)
    0x26, 0xff, 0x00, //   logical maximum (255)
    0x75, 0x08, //   report size (8)
    0x95, 0x08, //   report count (8)
    0x09, 0x00, //   usage (undefined)
    0xb2, 0x02, 0x01, //   feature (data, variable, absolute, buffered bytes)
    0xc0, // end collection
};
const unsigned char outputDescriptor[] = {
    0x06,
    0x00,
    0xff,
    0x09,
    0x01,
    0xa1,
    0x01,
    0x15,
    0x00,
    0x26,
    0xff,
    0x00,
    0x75,
    0x08,
    0x95,
    0x08,
    0x09,
    0x00,
    0x91,
    0x02, // output (data, variable, absolute)
    0xc0,
};

enum class Kind { feature, output };

struct Board {
    std::string id, kind;
    Kind protocol = Kind::feature;
    unsigned vendor = 0, product = 0;
    std::string name, serial;
    int channels = 0;
    int fd = -1;
    unsigned mask = 0;
    bool open = false;
    std::string node; // hidrawN, once found
};

std::string hex(const unsigned char* data, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        s += b;
    }
    return s;
}

void writeAll(int fd, const std::string& s, const std::string& what)
{
    if (write(fd, s.data(), s.size()) != ssize_t(s.size()))
        fail(what + ": " + std::strerror(errno));
}

void putFile(const std::string& name, const std::string& text)
{
    const std::string path = dir + "/" + name, part = path + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(part + ": " + std::strerror(errno));
    writeAll(fd, text, part);
    close(fd);
    if (rename(part.c_str(), path.c_str()) != 0)
        fail(path + ": " + std::strerror(errno));
}

int logFd = -1;

void logLine(const Board& b, const std::string& event)
{
    writeAll(logFd, b.id + " " + event + "\n", dir + "/log");
}

void saveState(const Board& b)
{
    char s[32];
    std::snprintf(s, sizeof s, "0x%02x %d\n", b.mask, b.open ? 1 : 0);
    putFile(b.id + ".state", s);
}

bool muted(const Board& b)
{
    return access((dir + "/" + b.id + ".mute").c_str(), F_OK) == 0;
}

const char* typeName(int rtype)
{
    switch (rtype) {
    case UHID_FEATURE_REPORT:
        return "feature";
    case UHID_OUTPUT_REPORT:
        return "output";
    case UHID_INPUT_REPORT:
        return "input";
    }
    return "unknown";
}

void send(const Board& b, const uhid_event& ev)
{
    if (write(b.fd, &ev, sizeof ev) != ssize_t(sizeof ev))
        fail(b.id + ": writing to /dev/uhid: " + std::strerror(errno));
}

// One command byte sequence (the bytes after the report id) of a board.
void apply(Board& b, const unsigned char* cmd, size_t n)
{
    const unsigned all = b.channels >= 32 ? ~0u : (1u << b.channels) - 1;
    const auto channel = [&](unsigned ch, bool on) {
        if (ch >= 1 && int(ch) <= b.channels)
            b.mask = on ? b.mask | 1u << (ch - 1) : b.mask & ~(1u << (ch - 1));
    };
    if (n == 0)
        return;
    if (b.protocol == Kind::feature) {
        if (cmd[0] == 0xff && n >= 2)
            channel(cmd[1], true);
        else if (cmd[0] == 0xfd && n >= 2)
            channel(cmd[1], false);
        else if (cmd[0] == 0xfe)
            b.mask = all;
        else if (cmd[0] == 0xfc)
            b.mask = 0;
    } else if (cmd[0] == 0xf9) {
        b.mask = all;
    } else if (cmd[0] == 0x09) {
        b.mask = 0;
    } else if (cmd[0] > 0xf0 && cmd[0] < 0xf9) {
        channel(cmd[0] - 0xf0u, true);
    } else if (cmd[0] > 0x00 && cmd[0] < 0x09) {
        channel(cmd[0], false);
    }
}

void handle(Board& b)
{
    uhid_event ev {};
    const ssize_t n = read(b.fd, &ev, sizeof ev);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        fail(b.id + ": reading /dev/uhid: " + (n < 0 ? std::strerror(errno) : "end of file"));
    switch (ev.type) {
    case UHID_OPEN:
    case UHID_CLOSE:
        b.open = ev.type == UHID_OPEN;
        logLine(b, b.open ? "open" : "close");
        saveState(b);
        break;
    case UHID_OUTPUT: {
        const auto& o = ev.u.output;
        logLine(b,
            std::string("out ") + typeName(o.rtype) + ":" + std::to_string(o.size ? o.data[0] : 0) + " "
                + hex(o.data, o.size));
        // hidraw passes the report id first.
        if (o.rtype == UHID_OUTPUT_REPORT && b.protocol == Kind::output && o.size >= 2) {
            apply(b, o.data + 1, o.size - 1u);
            saveState(b);
        }
        break;
    }
    case UHID_GET_REPORT: {
        const auto req = ev.u.get_report;
        const bool mute = muted(b);
        logLine(b,
            std::string("get ") + typeName(req.rtype) + ":" + std::to_string(req.rnum)
                + (mute ? " unanswered" : ""));
        if (mute)
            break;
        uhid_event r {};
        r.type = UHID_GET_REPORT_REPLY;
        r.u.get_report_reply.id = req.id;
        if (b.protocol == Kind::feature && req.rtype == UHID_FEATURE_REPORT && req.rnum == 0) {
            // The report id, then the 8 bytes: serial, two unused, the mask.
            unsigned char* d = r.u.get_report_reply.data;
            std::memcpy(d + 1, b.serial.data(), 5);
            d[8] = (unsigned char)b.mask;
            r.u.get_report_reply.size = 9;
        } else {
            r.u.get_report_reply.err = EIO;
        }
        send(b, r);
        break;
    }
    case UHID_SET_REPORT: {
        const auto& req = ev.u.set_report;
        const bool mute = muted(b);
        logLine(b,
            std::string("set ") + typeName(req.rtype) + ":" + std::to_string(req.rnum) + " "
                + hex(req.data, req.size) + (mute ? " unanswered" : ""));
        if (mute)
            break;
        const bool ours = b.protocol == Kind::feature && req.rtype == UHID_FEATURE_REPORT && req.rnum == 0;
        if (ours && req.size >= 2) {
            apply(b, req.data + 1, req.size - 1u);
            saveState(b);
        }
        uhid_event r {};
        r.type = UHID_SET_REPORT_REPLY;
        r.u.set_report_reply.id = req.id;
        r.u.set_report_reply.err = ours ? 0 : EIO;
        send(b, r);
        break;
    }
    default: // start, stop: nothing to keep
        break;
    }
}

Board parseBoard(const std::string& arg)
{
    Board b;
    const auto colon = arg.find(':');
    const std::string kind = arg.substr(0, colon),
                      rest = colon == std::string::npos ? "" : arg.substr(colon + 1);
    b.kind = kind;
    if (kind == "usbrelay") {
        const auto c2 = rest.find(':');
        b.serial = rest.substr(0, c2);
        b.channels = c2 == std::string::npos ? 0 : std::atoi(rest.c_str() + c2 + 1);
        b.vendor = 0x16c0;
        b.product = 0x05df;
        b.name = "www.dcttech.com USBRelay" + std::to_string(b.channels);
    } else if (kind == "decoy") {
        b.serial = rest;
        b.channels = 4;
        b.vendor = 0x1209;
        b.product = 0x0001;
        b.name = "www.dcttech.com USBRelay4";
    } else if (kind == "hidrelay") {
        b.protocol = Kind::output;
        b.channels = 8;
        b.vendor = 0x0519;
        b.product = 0x2018;
        b.name = "HIDRelay";
        b.serial = "-";
    } else {
        fail("unknown board '" + arg + "': usbrelay:SERIAL:N, hidrelay or decoy:SERIAL");
    }
    if (b.protocol == Kind::feature && (b.serial.size() != 5 || b.channels < 1 || b.channels > 8))
        fail("board '" + arg + "': the serial has 5 characters and a board 1 to 8 relays");
    b.id = b.protocol == Kind::output ? "hidrelay" : b.serial;
    return b;
}

void create(Board& b)
{
    b.fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (b.fd < 0)
        fail(std::string("/dev/uhid: ") + std::strerror(errno) + " (insmod uhid.ko)");
    uhid_event ev {};
    ev.type = UHID_CREATE2;
    auto& c = ev.u.create2;
    std::snprintf((char*)c.name, sizeof c.name, "%s", b.name.c_str());
    // The phys names the board, so that its hidraw node can be found.
    std::snprintf((char*)c.phys, sizeof c.phys, "relayboards/%s", b.id.c_str());
    const auto& rd = b.protocol == Kind::feature ? featureDescriptor : outputDescriptor;
    const size_t rdSize = b.protocol == Kind::feature ? sizeof featureDescriptor : sizeof outputDescriptor;
    std::memcpy(c.rd_data, rd, rdSize);
    c.rd_size = __u16(rdSize);
    c.bus = 0x03; // BUS_USB
    c.vendor = b.vendor;
    c.product = b.product;
    c.version = 0x0100;
    send(b, ev);
    saveState(b);
}

std::string readSmall(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Looks up the boards' hidraw nodes by their phys; true once all have one.
bool findNodes(std::vector<Board>& boards)
{
    DIR* d = opendir("/sys/class/hidraw");
    if (!d)
        return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string uevent
            = readSmall(std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent");
        for (auto& b : boards)
            if (uevent.find("HID_PHYS=relayboards/" + b.id + "\n") != std::string::npos)
                b.node = e->d_name;
    }
    closedir(d);
    for (const auto& b : boards)
        if (b.node.empty() || access(("/dev/" + b.node).c_str(), F_OK) != 0)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        fail("usage: relayboards DIR BOARD...");
    dir = argv[1];
    std::vector<Board> boards;
    for (int i = 2; i < argc; ++i)
        boards.push_back(parseBoard(argv[i]));
    logFd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        fail(dir + "/log: " + std::strerror(errno));
    const std::string control = dir + "/control", ack = dir + "/ack";
    if ((mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST)
        || (mkfifo(ack.c_str(), 0600) != 0 && errno != EEXIST))
        fail(dir + ": mkfifo: " + std::strerror(errno));
    // Read and write, so that a writer closing the FIFO never ends it.
    const int controlFd = ::open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (controlFd < 0)
        fail(control + ": " + std::strerror(errno));
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int sigFd = signalfd(-1, &stop, SFD_CLOEXEC);

    for (auto& b : boards)
        create(b);
    bool ready = false;
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        std::vector<pollfd> fds;
        for (const auto& b : boards)
            fds.push_back({ b.fd, POLLIN, 0 });
        fds.push_back({ controlFd, POLLIN, 0 });
        fds.push_back({ sigFd, POLLIN, 0 });
        if (poll(fds.data(), fds.size(), ready ? -1 : 20) < 0 && errno != EINTR)
            fail(std::string("poll: ") + std::strerror(errno));
        for (size_t i = 0; i < boards.size(); ++i)
            if (fds[i].revents & POLLIN)
                handle(boards[i]);
        if (fds[boards.size()].revents & POLLIN) {
            char buf[256];
            const ssize_t n = read(controlFd, buf, sizeof buf);
            for (ssize_t k = 0; k + 4 <= n; ++k) {
                if (std::memcmp(buf + k, "sync", 4) != 0)
                    continue;
                // Everything the kernel queued before the request is read now.
                for (auto& b : boards) {
                    pollfd p { b.fd, POLLIN, 0 };
                    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN))
                        handle(b);
                }
                const int a = ::open(ack.c_str(), O_WRONLY | O_CLOEXEC);
                if (a >= 0) {
                    writeAll(a, "ok\n", ack);
                    close(a);
                }
            }
        }
        if (fds[boards.size() + 1].revents & POLLIN)
            break;
        if (!ready) {
            ready = findNodes(boards);
            if (ready) {
                std::string list;
                for (const auto& b : boards) {
                    char line[160];
                    std::snprintf(line, sizeof line, "%s %s %04x:%04x %s %d\n", b.id.c_str(), b.kind.c_str(),
                        b.vendor, b.product, b.node.c_str(), b.channels);
                    list += line;
                }
                putFile("boards", list);
            } else if (timespec now {};
                       clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec - start.tv_sec > 10) {
                fail("no hidraw node after 10 s for every board (is hid-generic loaded?)");
            }
        }
    }
    for (auto& b : boards) {
        uhid_event ev {};
        ev.type = UHID_DESTROY;
        send(b, ev);
        close(b.fd);
    }
    return 0;
}
