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
          "  set BYTE         writes BYTE (0-255, or 0x00-0xff) to port "
        + port
        + "; exit status 0\n"
          "                   only if it was written\n"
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
        tried += "auto passed over " + std::string(b->name) + ": " + o.why + "\n";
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
    std::string out
        = "backend: " + std::string(b ? b->name : "none") + (c.forced || !b ? "" : " (auto)") + "\n";
    const auto chosen = settings.find("backend");
    if (c.forced)
        out += "chosen by: " + c.forcedBy + "\n";
    else if (chosen != settings.end() && !chosen->second.value.empty())
        out += "chosen by: " + describeSetting("backend", chosen->second) + "\n";
    else
        out += "chosen by: no backend setting, so auto\n";
    out += tried;
    if (b) {
        out += "writes to: " + c.target(*b).where() + "\n";
        const Outcome o = c.target(*b).probe(kLampPort);
        if (!o.ok())
            out += "problem: " + reportLine(o, c.forcedBy) + "\n";
    } else {
        out += "problem: " + c.conflict + "\n";
    }
    const std::string trace = settingValue(settings, "trace");
    if (!trace.empty())
        out += "trace: " + trace + "\n";
    print(out);
    return 0;
}

int write(uint8_t value)
{
    return writePort(kLampPort, value).ok() ? 0 : kNotWritten;
}

int set(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return bad("set takes one byte, e.g. inpout32 set 1");
    const std::string& text = args[0];
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 || value > 255)
        return bad("'" + printable(text) + "' is not a byte (0-255, or 0x00-0xff)");
    return write(uint8_t(value));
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
    if ((command == "on" || command == "off") && args.empty())
        return write(command == "on" ? 1 : 0);
    if (command == "list")
        return list(args);
    if (command == "keys")
        return keys(args);
    if (command.empty())
        return usage(stderr, kUsage);
    return bad("unknown command '" + printable(command) + "'");
}
