// SPDX-License-Identifier: MIT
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
#include "inpout32/gpio_chip.h"
#include "inpout32/gpio_mapping.h"
#include "inpout32/internal.h"
#include "inpout32/registry.h"
#include "inpout32/system_paths.h"

#include "posix/unique_fd.h"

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

constexpr auto kRetryPause = std::chrono::milliseconds(2);

std::string consumerName()
{
    std::string name = std::string("inpout32:") + program_invocation_short_name;
    name.resize(std::min(name.size(), size_t(GPIO_MAX_NAME_SIZE - 1)));
    return name;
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
class GpioLines : public PortTarget {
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

std::unique_ptr<PortTarget> configure(const SettingMap& m)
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
