// The library's settings file and its precedence against the environment.
#include "settings.h"
#include "gpio_mapping.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace inpout32 {

namespace {

std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

const char *lookupEnvironment(const char *name)
{
    return std::getenv(name);
}

// What is wrong with a value of key, or empty when it is fine.
std::string checkValue(const std::string &key, const std::string &value)
{
    if (value.empty())
        return {};
    bool on = false;
    if (key == "backend" && !isBackendName(value))
        return "unknown backend '" + value + "' (use auto, ppdev, direct, virtual or gpio)";
    if (key == "gpio_hold" && !parseSwitch(value, on))
        return "gpio_hold is '" + value + "' (use 1 or 0)";
    if (key == "gpio") {
        const MappingParse m = parseGpioMapping(value);
        if (!m.ok)
            return "gpio mapping '" + value + "' does not parse: " + m.error;
    }
    return {};
}

// The file's first 64 KiB, or false when it cannot be read (missing is not a problem).
bool readFile(const std::string &path, std::string &text, std::string &problem)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A folder we may not search hides whether there is a file at all
        // (a HOME of another user): only a file seen to be there is reported.
        struct stat st {};
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && ::stat(path.c_str(), &st) == 0)
            problem = "cannot read the settings file " + path + ": " + std::strerror(err);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, size_t(n));
    if (n < 0)
        problem = "cannot read the settings file " + path + ": " + std::strerror(errno);
    ::close(fd);
    return n >= 0;
}

SettingMap readSettingsFile(const std::string &path)
{
    if (path.empty())
        return {};
    std::string text, problem;
    const bool read = readFile(path, text, problem);
    if (!problem.empty())
        diagnoseOnce(problem);
    if (!read)
        return {};
    const ParsedSettings parsed = parseSettings(text, path);
    for (const std::string &p : parsed.problems)
        diagnoseOnce(p + "; the line is ignored");
    return parsed.values;
}

} // namespace

const std::vector<SettingKey> &settingKeys()
{
    static const std::vector<SettingKey> keys {
        {"backend", "INPOUT32_BACKEND"},
        {"gpio", "INPOUT32_GPIO"},
        {"gpio_hold", "INPOUT32_GPIO_HOLD"},
        {"virtual_file", "INPOUT32_VIRTUAL_FILE"},
        {"trace", "INPOUT32_TRACE"},
    };
    return keys;
}

bool isBackendName(std::string_view name)
{
    for (const char *n : {"auto", "ppdev", "direct", "virtual", "gpio"})
        if (name == n)
            return true;
    return false;
}

bool parseSwitch(std::string_view text, bool &on)
{
    for (const char *t : {"1", "yes", "true", "on"})
        if (text == t)
            return on = true;
    for (const char *f : {"0", "no", "false", "off"})
        if (text == f) {
            on = false;
            return true;
        }
    return false;
}

ParsedSettings parseSettings(std::string_view text, const std::string &file)
{
    ParsedSettings out;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = file + ":" + std::to_string(number);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            out.problems.push_back(where + ": expected 'key = value', got '" + std::string(line) + "'");
            continue;
        }
        const std::string key(trimmed(line.substr(0, eq)));
        const std::string value(trimmed(line.substr(eq + 1)));
        bool known = false;
        for (const SettingKey &k : settingKeys())
            known = known || key == k.key;
        if (!known) {
            out.problems.push_back(where + ": unknown key '" + key +
                                   "' (known: backend, gpio, gpio_hold, virtual_file, trace)");
            continue;
        }
        const std::string wrong = checkValue(key, value);
        if (!wrong.empty()) {
            out.problems.push_back(where + ": " + wrong);
            continue;
        }
        out.values[key] = {value, where};
    }
    return out;
}

SettingMap environmentSettings(const char *(*lookup)(const char *))
{
    SettingMap out;
    for (const SettingKey &k : settingKeys())
        if (const char *v = lookup(k.variable))
            out[k.key] = {v, k.variable};
    return out;
}

SettingMap mergeSettings(const std::vector<SettingMap> &layers)
{
    SettingMap out;
    for (const SettingMap &layer : layers)
        for (const auto &[key, setting] : layer)
            out.emplace(key, setting); // keeps an earlier layer's value
    return out;
}

std::string userSettingsFile()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as XDG prescribes.
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/inpout32.conf";
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/inpout32.conf";
    return {};
}

SettingMap loadSettings()
{
    return mergeSettings({environmentSettings(lookupEnvironment), readSettingsFile(userSettingsFile()),
                          readSettingsFile(systemPath("/etc/inpout32.conf"))});
}

} // namespace inpout32
