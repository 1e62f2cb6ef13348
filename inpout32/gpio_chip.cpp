// SPDX-License-Identifier: MIT
// A GPIO chip and its lines, as the gpio backend finds them.
#include "inpout32/gpio_chip.h"
#include "inpout32/system_paths.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace inpout32 {

// Turns a parsed GPIO mapping into an open chip and the offsets of its lines, without requesting a
// line. findLines() opens the chip and, only if that worked, resolves the lines; each step reports
// a failure as an Outcome whose text lists what could have been named instead. Each open goes
// through openChipAt(), whose errno picks the advice, so it has to be read before another call can
// change it. The Chip filled here then serves busyLine() and the messages.
const char* const kGpioAccessFix
    = "allow a group read/write with a udev rule (SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", "
      "GROUP=\"gpio\", MODE=\"0660\"), add the user to that group and log in again; the lamp package's rule "
      "/usr/lib/udev/rules.d/70-lamp.rules gives every chip to the gpio group (adduser $USER gpio) and the "
      "chips of USB adapters also to the user at the seat, after a replug or a reboot; the README's GPIO "
      "section shows how";

// An open that succeeds is not enough: the chip info ioctl must answer too, which sorts out device
// nodes that are no GPIO chip. info is zeroed first, so a failed open leaves no data of an earlier
// chip in it.
posix::UniqueFd openChipAt(const std::string& path, gpiochip_info& info)
{
    posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    info = {};
    if (fd.valid() && ::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
        // Closing the descriptor may change errno, and callers choose their message by it, so the
        // ioctl's value is saved across the reset.
        const int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

namespace {

// "gpiochip0 [pinctrl-bcm2711] 58 lines, gpiochip1 (permission denied)".
std::string chipsPresent()
{
    std::string list;
    for (const std::string& name : chipNames()) {
        gpiochip_info info {};
        // Chips that cannot be opened stay in the list with their reason, so a permission problem
        // does not look like a missing chip.
        const posix::UniqueFd fd = openChipAt(systemPath("/dev/" + name), info);
        const std::string entry = fd.valid() ? describe(info) + " " + std::to_string(info.lines) + " lines"
                                             : name + " (" + std::strerror(errno) + ")";
        list += (list.empty() ? "" : ", ") + entry;
    }
    if (list.empty())
        return "no GPIO chip is present: plug in the adapter or load its driver";
    return "chips present: " + list;
}

// err is passed by value because chipsPresent() opens chips itself and would overwrite errno.
std::string chipFailure(const std::string& device, int err)
{
    if (adviceFor(err) == ErrnoAdvice::Missing)
        return "no GPIO chip " + device + " — " + chipsPresent();
    if (adviceFor(err) == ErrnoAdvice::Denied)
        return device + ": permission denied — " + kGpioAccessFix;
    // The open worked but the ioctl was refused: the path leads to some other kind of device.
    if (err == ENOTTY || err == EINVAL)
        return device + " is not a GPIO chip (" + std::strerror(err) + ") — " + chipsPresent();
    return device + ": " + std::strerror(err);
}

// Opens the chip as the mapping names it: path, name or label.
Outcome openChip(const std::string& chip, Chip& out)
{
    switch (chipKind(chip)) {
    case ChipKind::Path:
    case ChipKind::Name: {
        const std::string device = chipKind(chip) == ChipKind::Path ? chip : "/dev/" + chip;
        out.fd = openChipAt(devicePath(device), out.info);
        if (!out.fd.valid())
            return unusable(chipFailure(device, errno));
        return {};
    }
    case ChipKind::Label:
        break;
    }
    // A label can only be read from an opened chip, so each one is tried in turn and the first
    // match wins. Other failures to open are passed over without a note.
    std::string denied; // a chip we may not open could be the one
    for (const std::string& name : chipNames()) {
        posix::UniqueFd fd = openChipAt(systemPath("/dev/" + name), out.info);
        if (!fd.valid()) {
            if (adviceFor(errno) == ErrnoAdvice::Denied)
                denied = "/dev/" + name;
            continue;
        }
        // out.info already describes this chip, as openChipAt() wrote into it; only the descriptor
        // is still to be handed over. Without a match, out.info holds whatever the last attempt
        // left and out.fd is not set.
        if (text(out.info.label) == chip) {
            out.fd = std::move(fd);
            return {};
        }
    }
    if (!denied.empty())
        return unusable("no GPIO chip labelled '" + chip + "' among those this user may open; " + denied
            + ": permission denied — " + kGpioAccessFix);
    return unusable("no GPIO chip labelled '" + chip + "' — " + chipsPresent());
}

bool lineInfo(int chipFd, uint32_t offset, gpio_v2_line_info& info)
{
    // offset is the request's input; the rest must be zero because the kernel refuses a request
    // with stray bytes in the reserved padding.
    info = {};
    info.offset = offset;
    return ::ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0;
}

// "0 D0, 1 D1, ..." or a note that the lines have no names.
std::string lineNames(const Chip& chip)
{
    std::string list;
    bool named = false;
    for (uint32_t i = 0; i < chip.info.lines; ++i) {
        gpio_v2_line_info info {};
        // A line whose info cannot be read counts as one without a name.
        const std::string name = lineInfo(chip.fd.get(), i, info) ? text(info.name) : "";
        named = named || !name.empty();
        list += (i ? ", " : "") + std::to_string(i) + " " + (name.empty() ? "(no name)" : name);
    }
    // A list of nothing but "(no name)" would not help, so the range is given: 58 lines yield
    // "offsets 0 to 57".
    if (!named)
        return "its " + std::to_string(chip.info.lines) + " lines have no names; use offsets 0 to "
            + std::to_string(int(chip.info.lines) - 1);
    return "its lines: " + list;
}

// The offsets of the mapping's lines on this chip.
Outcome resolveLines(const Chip& chip, const GpioMapping& mapping, std::vector<uint32_t>& offsets)
{
    offsets.clear();
    std::vector<std::string> names; // read once, on the first named line
    for (const GpioLineSpec& line : mapping.lines) {
        uint32_t offset = line.offset;
        if (!line.name.empty()) {
            // The index in names is the line's offset, so an unreadable line still adds an empty
            // entry; leaving it out would shift all later offsets. If two lines share a name, the
            // lower offset is taken.
            if (names.empty())
                for (uint32_t i = 0; i < chip.info.lines; ++i) {
                    gpio_v2_line_info info {};
                    names.push_back(lineInfo(chip.fd.get(), i, info) ? text(info.name) : "");
                }
            const auto it = std::find(names.begin(), names.end(), line.name);
            if (it == names.end())
                return unusable(
                    describe(chip.info) + " has no line '" + line.name + "' — " + lineNames(chip));
            offset = uint32_t(it - names.begin());
        } else if (offset >= chip.info.lines) {
            return unusable(
                describe(chip.info) + " has no line " + std::to_string(offset) + " — " + lineNames(chip));
        }
        // The parser compares spellings only. "GPIO17,17" passes there, but if GPIO17 sits at
        // offset 17 both end up as 17 and the second is refused here.
        if (std::find(offsets.begin(), offsets.end(), offset) != offsets.end())
            return unusable("the GPIO mapping names line " + std::to_string(offset) + " of "
                + describe(chip.info) + " twice");
        offsets.push_back(offset);
    }
    return {};
}

} // namespace

std::string text(const char* field)
{
    // The length is bounded by the field's size, so a name that fills it without a NUL is not read
    // past its end.
    return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE));
}

// Bare names without the folder; callers put "/dev/" in front.
std::vector<std::string> chipNames()
{
    std::vector<std::string> names;
    for (const NumberedEntry& e : numberedEntries("/dev", "gpiochip"))
        names.push_back(e.name);
    return names;
}

std::string describe(const gpiochip_info& info)
{
    const std::string label = text(info.label);
    return text(info.name) + (label.empty() ? "" : " [" + label + "]");
}

std::string busyLine(const Chip& chip, const std::vector<uint32_t>& offsets)
{
    for (uint32_t offset : offsets) {
        gpio_v2_line_info info {};
        // A line whose info cannot be read is passed over, so an empty result means that no line
        // was seen in use at that moment, not that a request must succeed.
        if (lineInfo(chip.fd.get(), offset, info) && (info.flags & GPIO_V2_LINE_FLAG_USED)) {
            const std::string consumer = text(info.consumer);
            return describe(chip.info) + " line " + std::to_string(offset) + " is busy, used by "
                + (consumer.empty() ? "a consumer without a name" : "'" + consumer + "'");
        }
    }
    return {};
}

// If a line is not found, chip stays open and offsets may hold the lines resolved before it, so
// both count only when the outcome is ok.
Outcome findLines(const GpioMapping& mapping, Chip& chip, std::vector<uint32_t>& offsets)
{
    const Outcome o = openChip(mapping.chip, chip);
    return o.ok() ? resolveLines(chip, mapping, offsets) : o;
}

} // namespace inpout32
