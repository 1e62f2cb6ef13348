// gpio: the data register 0x378 on GPIO lines, through the kernel's GPIO
// character device (uAPI v2, linux/gpio.h).
//
// Per call (the default) every write opens the chip, reads the lines' info,
// requests them as outputs with the levels as initial values, releases them
// and closes the chip, as ppdev claims and releases the parallel port: two
// programs can both write. The info comes first because the kernel drives a
// request's lines one by one: asking for a set with a busy line in it would
// glitch the free lines before it.
//
// Held (gpio_hold): the first write requests the lines and the process keeps
// them until it exits; later writes set the values. Needed where a released
// line does not keep its level (gpio-sim, the Raspberry Pi pin controller).
//
// Active-low lines are inverted here (lineLevels) rather than with the
// uAPI's ACTIVE_LOW flag, so the levels are a pure function tested without
// a chip, and the request asks every line for the same plain output.
//
// No call sleeps in the kernel: open and the ioctls return at once, EBUSY
// included, so per call a busy line is retried in this thread until the
// budget ends; held, it is skipped at once.
#include "gpio_mapping.h"
#include "internal.h"
#include "registry.h"

#include "unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace inpout32 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryPause = std::chrono::milliseconds(2);

const char* const kAccessFix
    = "allow a group read/write with a udev rule (SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", "
      "GROUP=\"gpio\", MODE=\"0660\"), add the user to that group and log in again; the lamp package's rule "
      "/usr/lib/udev/rules.d/70-lamp.rules gives the chips to the user at the seat instead, after a replug "
      "or a reboot; the README's GPIO section shows how";

std::string consumerName()
{
    std::string name = std::string("inpout32:") + program_invocation_short_name;
    name.resize(std::min(name.size(), size_t(GPIO_MAX_NAME_SIZE - 1)));
    return name;
}

// Where a chip written as a path is opened: /dev paths go under the test root.
std::string openPath(const std::string& path)
{
    return path.rfind("/dev/", 0) == 0 ? systemPath(path) : path;
}

std::string text(const char* field)
{
    return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE));
}

// The chips under /dev, in the order of their numbers.
std::vector<std::string> chipNames()
{
    std::vector<std::pair<long, std::string>> found;
    DIR* d = ::opendir(systemPath("/dev").c_str());
    if (d) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (chipKind(name) == ChipKind::Name)
                found.push_back({ std::strtol(name.c_str() + 8, nullptr, 10), name });
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& f : found)
        names.push_back(f.second);
    return names;
}

// Opens a chip and reads its info; none open, errno kept, on failure.
posix::UniqueFd openChipAt(const std::string& path, gpiochip_info& info)
{
    posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    info = {};
    if (fd.valid() && ::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

std::string describe(const gpiochip_info& info)
{
    const std::string label = text(info.label);
    return text(info.name) + (label.empty() ? "" : " [" + label + "]");
}

// "gpiochip0 [pinctrl-bcm2711] 58 lines, gpiochip1 (permission denied)".
std::string chipsPresent()
{
    std::string list;
    for (const std::string& name : chipNames()) {
        gpiochip_info info {};
        const posix::UniqueFd fd = openChipAt(systemPath("/dev/" + name), info);
        const std::string entry = fd.valid() ? describe(info) + " " + std::to_string(info.lines) + " lines"
                                             : name + " (" + std::strerror(errno) + ")";
        list += (list.empty() ? "" : ", ") + entry;
    }
    if (list.empty())
        return "no GPIO chip is present: plug in the adapter or load its driver";
    return "chips present: " + list;
}

std::string chipFailure(const std::string& device, int err)
{
    if (adviceFor(err) == ErrnoAdvice::Missing)
        return "no GPIO chip " + device + " — " + chipsPresent();
    if (adviceFor(err) == ErrnoAdvice::Denied)
        return device + ": permission denied — " + kAccessFix;
    if (err == ENOTTY || err == EINVAL)
        return device + " is not a GPIO chip (" + std::strerror(err) + ") — " + chipsPresent();
    return device + ": " + std::strerror(err);
}

struct Chip {
    posix::UniqueFd fd;
    gpiochip_info info {};
};

// Opens the chip as the mapping names it: path, name or label.
Outcome openChip(const std::string& chip, Chip& out)
{
    switch (chipKind(chip)) {
    case ChipKind::Path:
    case ChipKind::Name: {
        const std::string device = chipKind(chip) == ChipKind::Path ? chip : "/dev/" + chip;
        out.fd = openChipAt(openPath(device), out.info);
        if (!out.fd.valid())
            return unusable(chipFailure(device, errno));
        return {};
    }
    case ChipKind::Label:
        break;
    }
    std::string denied; // a chip we may not open could be the one
    for (const std::string& name : chipNames()) {
        posix::UniqueFd fd = openChipAt(systemPath("/dev/" + name), out.info);
        if (!fd.valid()) {
            if (adviceFor(errno) == ErrnoAdvice::Denied)
                denied = "/dev/" + name;
            continue;
        }
        if (text(out.info.label) == chip) {
            out.fd = std::move(fd);
            return {};
        }
    }
    if (!denied.empty())
        return unusable("no GPIO chip labelled '" + chip + "' among those this user may open; " + denied
            + ": permission denied — " + kAccessFix);
    return unusable("no GPIO chip labelled '" + chip + "' — " + chipsPresent());
}

bool lineInfo(int chipFd, uint32_t offset, gpio_v2_line_info& info)
{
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
        const std::string name = lineInfo(chip.fd.get(), i, info) ? text(info.name) : "";
        named = named || !name.empty();
        list += (i ? ", " : "") + std::to_string(i) + " " + (name.empty() ? "(no name)" : name);
    }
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
        if (std::find(offsets.begin(), offsets.end(), offset) != offsets.end())
            return unusable("the GPIO mapping names line " + std::to_string(offset) + " of "
                + describe(chip.info) + " twice");
        offsets.push_back(offset);
    }
    return {};
}

// The first mapped line that is in use, with its consumer; empty when all are free.
std::string busyLine(const Chip& chip, const std::vector<uint32_t>& offsets)
{
    for (uint32_t offset : offsets) {
        gpio_v2_line_info info {};
        if (lineInfo(chip.fd.get(), offset, info) && (info.flags & GPIO_V2_LINE_FLAG_USED)) {
            const std::string consumer = text(info.consumer);
            return describe(chip.info) + " line " + std::to_string(offset) + " is busy, used by "
                + (consumer.empty() ? "a consumer without a name" : "'" + consumer + "'");
        }
    }
    return {};
}

// Opens the chip and finds the mapping's lines on it.
Outcome findLines(const GpioMapping& mapping, Chip& chip, std::vector<uint32_t>& offsets)
{
    const Outcome o = openChip(mapping.chip, chip);
    return o.ok() ? resolveLines(chip, mapping, offsets) : o;
}

// Opens the chip, checks and requests the lines with levels as their initial
// values, into request. A busy line is retried until deadline, then the
// write is skipped.
Outcome requestLines(
    const GpioMapping& mapping, uint64_t levels, Clock::time_point deadline, posix::UniqueFd& request)
{
    for (;;) {
        Chip chip;
        std::vector<uint32_t> offsets;
        if (Outcome o = findLines(mapping, chip, offsets); !o.ok())
            return o;
        std::string busy = busyLine(chip, offsets);
        if (busy.empty()) {
            gpio_v2_line_request req {};
            std::copy(offsets.begin(), offsets.end(), req.offsets);
            req.num_lines = uint32_t(offsets.size());
            const std::string consumer = consumerName();
            std::memcpy(req.consumer, consumer.c_str(), consumer.size() + 1);
            req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
            req.config.num_attrs = 1;
            req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
            req.config.attrs[0].attr.values = levels;
            req.config.attrs[0].mask = (uint64_t(1) << offsets.size()) - 1;
            if (::ioctl(chip.fd.get(), GPIO_V2_GET_LINE_IOCTL, &req) == 0) {
                request.reset(req.fd);
                return {};
            }
            const int err = errno;
            if (err != EBUSY)
                return unusable(describe(chip.info) + ": requesting lines as outputs: " + std::strerror(err));
            busy = busyLine(chip, offsets);
            if (busy.empty())
                busy = describe(chip.info) + ": a mapped line is busy";
        }
        if (Clock::now() + kRetryPause >= deadline)
            return skipped(busy + "; writes are skipped while another program holds it");
        std::this_thread::sleep_for(kRetryPause);
    }
}

Outcome perCallWrite(const GpioMapping& mapping, uint64_t levels, Clock::time_point deadline)
{
    posix::UniqueFd request; // its close releases the lines
    return requestLines(mapping, levels, deadline, request);
}

// The lines this process holds in held mode; the kernel frees them at exit.
struct Held {
    std::timed_mutex mutex;
    posix::UniqueFd request;
};

// Never destroyed: a late Out32 from another thread may still use it. A
// child of a fork writes through the request it inherits.
Held* const held = new Held;

Outcome heldWrite(const GpioMapping& mapping, uint64_t levels, Clock::time_point deadline)
{
    std::unique_lock<std::timed_mutex> lock(held->mutex, deadline);
    if (!lock.owns_lock())
        return skipped("the GPIO lines stayed locked by another thread of this program");
    if (!held->request.valid()) {
        // Lines held by another program stay held for its whole life, so
        // waiting for them would only stall this caller at every write:
        // skip at once, and ask again at the next write.
        return requestLines(mapping, levels, Clock::now(), held->request);
    }
    gpio_v2_line_values values {};
    values.bits = levels;
    values.mask = (uint64_t(1) << mapping.lines.size()) - 1;
    if (::ioctl(held->request.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0)
        return {};
    const int err = errno;
    // The chip has gone (unplugged) or the request broke: ask afresh next time.
    held->request.reset();
    return { Result::Skipped,
        "setting the held GPIO lines of " + mapping.chip + ": " + std::strerror(err)
            + "; the next write requests them again" };
}

// The GPIO lines that carry the data register 0x378.
class GpioLines : public Target {
public:
    GpioMapping mapping;
    bool hold = false; // request once and keep the lines until exit
    std::string problem; // set when there is no usable mapping: every write says this

    Outcome write(uint16_t port, uint8_t value) const override
    {
        const auto deadline = Clock::now() + kCallBudget;
        if (port != kLampPort) {
            // One line for all of them: a program that writes other ports does so often.
            Outcome o = skipped("gpio: port " + hex(port)
                + " is not mapped to GPIO lines; writes to ports other than " + hex(kLampPort)
                + " go nowhere");
            o.once = "gpio: other ports";
            return o;
        }
        if (!problem.empty())
            return unusable(problem);
        const uint64_t levels = lineLevels(mapping, value);
        return hold ? heldWrite(mapping, levels, deadline) : perCallWrite(mapping, levels, deadline);
    }

    Outcome probe(uint16_t port) const override
    {
        if (port != kLampPort)
            return skipped("gpio: port " + hex(port) + " is not mapped to GPIO lines");
        if (!problem.empty())
            return unusable(problem);
        Chip chip;
        std::vector<uint32_t> offsets;
        if (Outcome o = findLines(mapping, chip, offsets); !o.ok())
            return o;
        const std::string busy = busyLine(chip, offsets);
        return busy.empty() ? Outcome {} : skipped(busy);
    }

    std::string where() const override
    {
        std::string lines;
        for (const GpioLineSpec& l : mapping.lines)
            lines += (lines.empty() ? "" : ",") + lineText(l);
        return "the GPIO lines " + lines + " of " + mapping.chip + (hold ? ", held" : ", requested per call");
    }
};

std::unique_ptr<Target> configure(const SettingMap& m)
{
    auto t = std::make_unique<GpioLines>();
    const auto hold = m.find("gpio_hold");
    if (hold != m.end() && !hold->second.value.empty() && !parseSwitch(hold->second.value, t->hold))
        diagnoseOnce("unknown " + hold->second.origin + " '" + hold->second.value + "'"
            + " (use 1 to hold the GPIO lines, 0 not to); the lines are not held");
    const std::string gpio = settingValue(m, "gpio");
    if (gpio.empty()) {
        t->problem = "no GPIO lines are configured — set INPOUT32_GPIO=<chip>:<line>[,<line>...] or 'gpio = "
                     "<chip>:<line>' in ~/.config/inpout32.conf, e.g. cp2112_gpio:0";
        return t;
    }
    const Outcome parse = parseGpioMapping(gpio, t->mapping);
    if (!parse.ok())
        t->problem = "the mapping does not parse: " + parse.why;
    return t;
}

// "  gpiochip0 [pinctrl-bcm2711] 58 lines" per chip.
std::string list(const SettingMap&)
{
    std::string out;
    for (const std::string& name : chipNames()) {
        gpiochip_info info {};
        const posix::UniqueFd fd = openChipAt(systemPath("/dev/" + name), info);
        out += "  /dev/"
            + (fd.valid() ? describe(info) + " " + std::to_string(info.lines) + " lines"
                          : name + " (" + std::strerror(errno) + ")")
            + "\n";
    }
    if (out.empty())
        out = "  none — plug in the adapter or load its driver\n";
    return out;
}

std::string checkMapping(std::string_view value)
{
    GpioMapping m;
    const Outcome o = parseGpioMapping(value, m);
    return o.ok() ? std::string() : "gpio mapping '" + printable(value) + "' does not parse: " + o.why;
}

std::string checkHold(std::string_view value)
{
    bool on = false;
    return parseSwitch(value, on) ? std::string() : "gpio_hold is '" + printable(value) + "' (use 1 or 0)";
}

void lockForFork()
{
    held->mutex.lock();
}

void unlockAfterFork(bool)
{
    held->mutex.unlock();
}

constexpr Key kKeys[] = {
    { "gpio",
        "the GPIO lines that carry port 0x378: `<chip>:<line>[,<line>…]`, D0 first, 1 to 8 lines; the chip a "
        "path (`/dev/gpiochip2`), a name (`gpiochip2`) or its label (`cp2112_gpio`); each line an offset "
        "(`3`) or a line name (`GPIO17`), `!` in front for active-low (`!0`)",
        checkMapping },
    { "gpio_hold",
        "`0` (default): the lines are requested and released at every call; `1`: the first call requests "
        "them and the program holds them until it exits",
        checkHold },
};

} // namespace

constinit const Backend gpioBackend {
    "gpio",
    "the GPIO lines of the `gpio` mapping (see GPIO lines instead of a parallel port).",
    kKeys,
    configure,
    0,
    "gpio",
    "GPIO chips",
    list,
    lockForFork,
    unlockAfterFork,
};

} // namespace inpout32
