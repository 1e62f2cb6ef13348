// SPDX-License-Identifier: MIT
// The library's settings file and its precedence against the environment.
#include "inpout32/settings.h"
#include "inpout32/internal.h"
#include "inpout32/registry.h"
#include "inpout32/system_paths.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace inpout32 {

namespace {

const char* lookupEnvironment(const char* name)
{
    return std::getenv(name);
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// What is wrong with a value of key, or empty when it is fine.
std::string checkValue(const Key& key, const std::string& value)
{
    if (value.empty() || !key.check)
        return {};
    return key.check(value);
}

// The value after a key's '=': a '#' after a blank starts a comment, and
// quotes around the whole value are dropped (a quoted value may hold " #").
// Unusable, with why, when a quote is not closed or text follows it.
Outcome valueOf(std::string_view text, std::string& value)
{
    std::string_view v = trimmed(text);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        const size_t close = v.find(v.front(), 1);
        if (close == std::string_view::npos)
            return unusable(std::string("the quote ") + v.front() + " is not closed");
        const std::string_view after = trimmed(v.substr(close + 1));
        if (!after.empty() && after.front() != '#')
            return unusable("text after the quoted value: '" + printable(after) + "'");
        value = v.substr(1, close - 1);
        return {};
    }
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] == '#' && blank(text[i - 1])) {
            text = text.substr(0, i);
            break;
        }
    value = trimmed(text);
    return {};
}

// "backend, virtual_file, gpio, gpio_hold, trace".
std::string keyNames()
{
    std::string names;
    for (const Key& k : allKeys())
        names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

// A settings file is small; a bigger one is not read at all rather than in part.
constexpr size_t kMaxSettingsBytes = 65536;
// Keys whose values are secrets: a file that holds one must be private.
constexpr const char* kSecretKeys[] = { "mqtt_password" };
// Problems named one by one per file; a file of garbage gets one more line.
constexpr size_t kMaxProblemLines = 10;

// The file's text, or Unusable when it is not used (why is empty for a
// missing file, which is no problem). Anything but a regular file is never
// read (a FIFO would block).
Outcome readFile(const std::string& path, std::string& text, mode_t& mode)
{
    const std::string shown = printable(path);
    const posix::UniqueFd fd(posix::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid()) {
        // A folder we may not search hides whether there is a file at all
        // (a HOME of another user): only a file seen to be there is reported.
        struct stat st { };
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && ::stat(path.c_str(), &st) == 0)
            return unusable("cannot read the settings file " + shown + ": " + std::strerror(err));
        return unusable({});
    }
    struct stat st { };
    const bool statted = ::fstat(fd.get(), &st) == 0;
    mode = st.st_mode;
    if (!statted || !S_ISREG(st.st_mode))
        return unusable("the settings file " + shown + " is "
            + (S_ISFIFO(st.st_mode)       ? "a FIFO"
                    : S_ISDIR(st.st_mode) ? "a folder"
                                          : "not a regular file")
            + ", not a file of settings; it is not used");
    const std::string tooLarge = "the settings file " + shown + " is larger than the "
        + std::to_string(kMaxSettingsBytes) + " bytes a settings file may hold; it is not used — shorten it";
    if (size_t(st.st_size) > kMaxSettingsBytes)
        return unusable(tooLarge);
    // One byte more than the bound tells a file that has grown since.
    text.resize(kMaxSettingsBytes + 1);
    size_t got = 0;
    ssize_t n = 0;
    while (got < text.size() && (n = posix::retryOnInterrupt([&] {
        return ::read(fd.get(), text.data() + got, text.size() - got);
    })) > 0)
        got += size_t(n);
    const int err = errno;
    text.resize(got);
    if (n < 0)
        return unusable("cannot read the settings file " + shown + ": " + std::strerror(err));
    if (got > kMaxSettingsBytes)
        return unusable(tooLarge);
    return {};
}

SettingMap readSettingsFile(const std::string& path)
{
    if (path.empty())
        return {};
    std::string text;
    mode_t mode = 0;
    const Outcome read = readFile(path, text, mode);
    if (!read.ok()) {
        if (!read.why.empty())
            diagnoseOnce(read.why);
        return {};
    }
    const ParsedSettings parsed = parseSettings(text, path);
    for (const std::string& p : parsed.problems)
        diagnoseOnce(p);
    // As ssh refuses a key others may read: the whole file, so that nothing
    // half-configured from it is used.
    for (const char* secret : kSecretKeys)
        if (parsed.values.count(secret) && (mode & (S_IRGRP | S_IROTH))) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", unsigned(mode & 07777));
            diagnoseOnce("the settings file " + printable(path) + " holds " + secret
                + " but others may read it (mode " + octal + "); it is not used — chmod 600 "
                + printable(path));
            return {};
        }
    return parsed.values;
}

} // namespace

bool parseSwitch(std::string_view text, bool& on)
{
    for (const char* t : { "1", "yes", "true", "on" })
        if (text == t)
            return on = true;
    for (const char* f : { "0", "no", "false", "off" })
        if (text == f) {
            on = false;
            return true;
        }
    return false;
}

ParsedSettings parseSettings(std::string_view text, const std::string& file)
{
    ParsedSettings out;
    const std::string shownFile = printable(file);
    size_t unnamed = 0; // problems past kMaxProblemLines
    const auto problem = [&](const std::string& line) {
        if (out.problems.size() < kMaxProblemLines)
            out.problems.push_back(line);
        else
            ++unnamed;
    };
    std::map<std::string, int> lineOf; // where each key got its value
    if (text.substr(0, 3) == "\xef\xbb\xbf") // a BOM, as some editors write
        text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = shownFile + ":" + std::to_string(number);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            problem(where + ": expected 'key = value', got '" + printable(line) + "'; the line is ignored");
            continue;
        }
        const std::string key(trimmed(line.substr(0, eq)));
        const Key* known = keyNamed(key);
        if (!known) {
            problem(where + ": unknown key '" + printable(key, 40) + "' (known: " + keyNames()
                + "); the line is ignored");
            continue;
        }
        std::string value, why;
        const Outcome parsed = valueOf(line.substr(eq + 1), value);
        if (!parsed.ok())
            why = key + ": " + parsed.why;
        else
            why = checkValue(*known, value);
        if (!why.empty()) {
            problem(where + ": " + why + "; the line is ignored");
            continue;
        }
        const auto earlier = lineOf.find(key);
        if (earlier != lineOf.end())
            problem(where + ": " + key + " is set again (also on line " + std::to_string(earlier->second)
                + "); the last one counts");
        lineOf[key] = number;
        out.values[key] = { value, file + ":" + std::to_string(number) };
    }
    if (unnamed > 0)
        out.problems.push_back(shownFile + ": " + std::to_string(unnamed)
            + " more problems, not named one by one; their lines are ignored");
    return out;
}

SettingMap environmentSettings(const char* (*lookup)(const char*))
{
    SettingMap out;
    for (const Key& k : allKeys()) {
        const std::string variable = variableOf(k.name);
        if (const char* v = lookup(variable.c_str()))
            out[k.name] = { v, variable };
    }
    return out;
}

SettingMap mergeSettings(const std::vector<SettingMap>& layers)
{
    SettingMap out;
    for (const SettingMap& layer : layers)
        for (const auto& [key, setting] : layer)
            out.emplace(key, setting); // keeps an earlier layer's value
    return out;
}

std::string userSettingsFile()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as XDG prescribes.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/inpout32.conf";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/inpout32.conf";
    return {};
}

SettingMap loadSettings()
{
    return mergeSettings({ environmentSettings(lookupEnvironment), readSettingsFile(userSettingsFile()),
        readSettingsFile(systemPath("/etc/inpout32.conf")) });
}

} // namespace inpout32
