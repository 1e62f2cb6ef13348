// SPDX-License-Identifier: MIT
// inpout32: shows which backend a call of the port library would use and
// where it writes, writes the lamp's port as Out32 does, and lists the
// ports and chips the library can find.
#include "inpout32/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace inpout32;

namespace {

// Exit codes: 0 done (for a write: the byte reached the port), 1 not
// written, 2 a command line that is not understood.
constexpr int kNotWritten = 1;
constexpr int kUsage = 2;

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// "label: value\n", the value (a setting, a path, a diagnostic that quotes
// them) escaped as the diagnostics are: a newline or an escape sequence in
// a value neither breaks the line nor reaches the terminal.
std::string line(const std::string& label, const std::string& value)
{
    return label + ": " + printable(value, 4096) + "\n";
}

// A byte as a user writes it: decimal (0-255, leading zeros are still
// decimal) or 0x and one or more hex digits; nothing around it, no sign.
bool parseByte(std::string_view text, uint8_t& value)
{
    const bool hexText = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hexText ? text.substr(2) : text;
    if (digits.empty())
        return false;
    unsigned v = 0;
    for (const char c : digits) {
        const int d = c >= '0' && c <= '9'    ? c - '0'
            : hexText && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hexText && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0)
            return false;
        v = v * (hexText ? 16 : 10) + unsigned(d);
        if (v > 255)
            return false;
    }
    value = uint8_t(v);
    return true;
}

std::string keysTable(bool markdown)
{
    std::string out;
    if (markdown)
        out = "| variable | settings key | meaning |\n|---|---|---|\n";
    for (const Key& k : allKeys()) {
        const std::string variable = variableOf(k.name);
        if (markdown)
            out += "| `" + variable + "` | `" + k.name + "` | " + keyMeaning(k) + " |\n";
        else
            out += "  " + variable + "  (" + k.name + ")\n      " + keyMeaning(k) + "\n";
    }
    return out;
}

int usage(FILE* to, int status)
{
    const std::string port = hex(kLampPort);
    std::string text = "Usage: inpout32 COMMAND\n"
                       "The lamp's port "
        + port + " (" + std::to_string(kLampPort)
        + "), written as the port library writes it.\n\n"
          "  show             the backend a call would use, where it writes, the setting that\n"
          "                   chose it and any problem\n"
          "  show --backend   only the backend's name (none: nothing would be written)\n"
          "  show --port-file only the virtual port file\n"
          "  set BYTE         writes BYTE (decimal 0-255, or 0x00-0xff) to port "
        + port
        + "; exit status 0\n"
          "                   only if it was written (mqtt: once the device reported it, within 5 s)\n"
          "  on, off          set 1, set 0: data line D0, the lamp\n"
          "  list             the parallel ports, GPIO chips, relay boards and other outputs the\n"
          "                   library finds\n"
          "  keys [--markdown] the settings, as variables and as keys of the settings files\n"
          "  --help           this text\n\n"
          "Settings: environment variables, then "
        + (userSettingsFile().empty() ? std::string("~/.config/inpout32.conf") : userSettingsFile())
        + ", then /etc/inpout32.conf, key by key:\n" + keysTable(false);
    std::fputs(text.c_str(), to);
    return status;
}

int bad(const std::string& why)
{
    std::fprintf(stderr, "inpout32: %s; see inpout32 --help\n", why.c_str());
    return kUsage;
}

// The backend auto would keep: the first that reaches the port, else the
// last one; the reasons of those passed over go to tried.
const Backend* autoPick(const Choice& c, std::string& tried)
{
    const std::vector<const Backend*> order = autoOrder();
    for (const Backend* b : order) {
        const Outcome o = c.target(*b).probe(kLampPort);
        if (o.result != Result::Unusable || b == order.back())
            return b;
        tried += line("auto passed over " + std::string(b->name), o.why);
    }
    return nullptr;
}

int show(const std::vector<std::string>& args)
{
    const std::string only = args.empty() ? "" : args[0];
    if (args.size() > 1 || (!only.empty() && only != "--backend" && only != "--port-file"))
        return bad("show takes --backend, --port-file or nothing");
    const SettingMap settings = loadSettings();
    if (only == "--port-file") {
        print(virtualTarget(settings).file + "\n");
        return 0;
    }
    const Choice c = choose(settings);
    std::string tried;
    const Backend* b = !c.conflict.empty() ? nullptr : c.forced ? c.forced : autoPick(c, tried);
    if (only == "--backend") {
        print(std::string(b ? b->name : "none") + "\n");
        return 0;
    }
    std::string out = line("backend", std::string(b ? b->name : "none") + (c.forced || !b ? "" : " (auto)"));
    const auto chosen = settings.find("backend");
    if (c.forced)
        out += line("chosen by", c.forcedBy);
    else if (chosen != settings.end() && !chosen->second.value.empty())
        out += line("chosen by", describeSetting("backend", chosen->second));
    else
        out += line("chosen by", "no backend setting, so auto");
    out += tried;
    if (b) {
        out += line("writes to", c.target(*b).where());
        const Outcome o = c.target(*b).probe(kLampPort);
        for (const auto& [label, text] : c.target(*b).details())
            out += line(label, text);
        if (!o.ok())
            out += line("problem", reportLine(o, c.forcedBy));
    } else {
        out += line("problem", c.conflict);
    }
    const std::string trace = settingValue(settings, "trace");
    if (!trace.empty())
        out += line("trace", trace);
    print(out);
    return 0;
}

// How long on, off and set wait for a device that reports its state over
// a network (mqtt) to report the byte.
constexpr auto kConfirmWait = std::chrono::seconds(5);

int write(uint8_t value)
{
    if (!writePort(kLampPort, value).ok())
        return kNotWritten;
    return confirmWrite(kLampPort, value, kConfirmWait).ok() ? 0 : kNotWritten;
}

int set(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return bad("set takes one byte, e.g. inpout32 set 1");
    uint8_t value = 0;
    if (!parseByte(args[0], value))
        return bad("'" + printable(args[0]) + "' is not a byte (0-255, or 0x00-0xff)");
    return write(value);
}

int list(const std::vector<std::string>& args)
{
    if (!args.empty())
        return bad("list takes nothing");
    const SettingMap settings = loadSettings();
    std::string out;
    for (const Backend* b : backends())
        if (b->listTitle)
            out += std::string(out.empty() ? "" : "\n") + b->listTitle + " (" + b->name + "):\n"
                + b->list(settings);
    print(out);
    return 0;
}

int keys(const std::vector<std::string>& args)
{
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--markdown"))
        return bad("keys takes --markdown or nothing");
    print(keysTable(!args.empty()));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    if (command == "--help" || command == "-h" || command == "help")
        return usage(stdout, 0);
    if (command == "show")
        return show(args);
    if (command == "set")
        return set(args);
    if (command == "on" || command == "off")
        return args.empty() ? write(command == "on" ? 1 : 0) : bad(command + " takes nothing");
    if (command == "list")
        return list(args);
    if (command == "keys")
        return keys(args);
    if (command.empty())
        return usage(stderr, kUsage);
    return bad("unknown command '" + printable(command) + "'");
}
