// SPDX-License-Identifier: MIT
// Parsing the mqtt mapping and the broker's address; nothing here connects.
#include "inpout32/mqtt_mapping.h"

#include "inpout32/mapping_text.h"

#include <cstdlib>

namespace inpout32::mqtt {

namespace {

// Every refusal of a mapping ends with the same description of the expected form, so why gives
// only the particular fault.
Outcome mappingFailure(std::string why)
{
    return unusable(std::move(why)
        + "; expected <family>/<name>[:<channel>[,<channel>...]], the family tasmota, shelly or z2m, "
          "the name the device's topic, prefix or friendly name, 1 to 8 channels from 1, D0 first, "
          "'!' to invert (e.g. tasmota/tasmota_A1B2C3 or shelly/shellyplus2pm-a8032ab12345:1,!2)");
}

Outcome brokerFailure(std::string why)
{
    return unusable(std::move(why)
        + "; expected mqtt://<host>[:<port>], mqtts://<host>[:<port>] or unix:<path> "
          "(e.g. mqtt://localhost:1883)");
}

// Plain ranges keep the answer independent of the locale. ':' is not among them, so an IPv6
// address must be written in brackets.
bool hostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

} // namespace

// The same words parseMapping() accepts, so mappingText() gives text that can be parsed again.
const char* familyName(Family family)
{
    switch (family) {
    case Family::Tasmota:
        return "tasmota";
    case Family::Shelly:
        return "shelly";
    case Family::Z2m:
        return "z2m";
    }
    return "?";
}

// Builds the result in m and moves it out at the end, so after a refusal out holds a default
// Mapping and never half of one. "shelly/abc:1,!2" gives the family Shelly, the name "abc",
// channel 1 and channel 2 inverted.
Outcome parseMapping(std::string_view text, Mapping& out)
{
    out = {};
    text = trimmed(text);
    if (text.find('\0') != std::string_view::npos)
        return mappingFailure("the mapping holds a NUL byte");
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return mappingFailure("no '/' between the family and the device's name");
    Mapping m;
    const std::string_view family = trimmed(text.substr(0, slash));
    if (family == "tasmota")
        m.family = Family::Tasmota;
    else if (family == "shelly")
        m.family = Family::Shelly;
    else if (family == "z2m")
        m.family = Family::Z2m;
    else
        return mappingFailure("the family '" + printable(family) + "' is none of tasmota, shelly, z2m");

    // A name holds no ':', so the first one starts the channels; a second
    // one is the name's and refused.
    std::string_view rest = text.substr(slash + 1);
    const size_t colon = rest.find(':');
    // Without a colon, substr(0, npos) takes the whole rest as the name.
    m.name = std::string(trimmed(rest.substr(0, colon)));
    if (m.name.empty())
        return mappingFailure("no device name after the family");
    for (char c : m.name)
        if (c == '+' || c == '#')
            return mappingFailure(
                "the name '" + printable(m.name) + "' holds '" + c + "', a wildcard in MQTT topics");
    // No list means one default Channel. channelsGiven stays false, which lets mappingText() leave
    // the channels out again.
    if (colon == std::string_view::npos) {
        m.channels.push_back({});
        out = std::move(m);
        return {};
    }
    if (rest.find(':', colon + 1) != std::string_view::npos)
        return mappingFailure("a ':' in the channels, or in the name, which cannot hold one");

    MappingText parts;
    splitMapping(rest, parts);
    m.channelsGiven = true;
    for (const MappingItem& item : parts.items) {
        Channel ch;
        ch.inverted = item.inverted;
        if (item.text.empty())
            return mappingFailure("an empty channel in the list");
        if (!allDigits(item.text))
            return mappingFailure("channel '" + printable(item.text) + "' is not a number");
        // The text is all digits here. More than three of them become 1000 without conversion, so
        // no length can overflow, and the range test below turns it down; "008" is read as 8.
        const unsigned long number
            = item.text.size() > 3 ? 1000 : std::strtoul(std::string(item.text).c_str(), nullptr, 10);
        if (number == 0 || number > kMaxChannel)
            return mappingFailure("channel " + printable(item.text)
                + " is no device's: a device's relays are numbered from 1 to 8");
        ch.number = unsigned(number);
        // Only the numbers are compared, so "1,!1" is refused too: one relay cannot follow two
        // bits.
        for (const Channel& earlier : m.channels)
            if (earlier.number == ch.number)
                return mappingFailure("channel " + std::to_string(ch.number) + " is given twice");
        m.channels.push_back(ch);
        if (m.channels.size() > kMaxChannels)
            return mappingFailure("more than 8 channels");
    }
    out = std::move(m);
    return {};
}

// Bit i of value belongs to the i-th channel as listed, whatever its number, and inversion flips
// it. With "1,!2", value 1 gives on, on: bit 0 is set, and bit 1 is clear but inverted. Value 2
// gives off, off.
std::vector<bool> relayStates(const Mapping& mapping, uint8_t value)
{
    std::vector<bool> on;
    for (size_t i = 0; i < mapping.channels.size(); ++i)
        on.push_back(bool((value >> i) & 1) != mapping.channels[i].inverted);
    return on;
}

std::string mappingText(const Mapping& mapping)
{
    std::string text = std::string(familyName(mapping.family)) + "/" + mapping.name;
    if (!mapping.channelsGiven)
        return text;
    // The first channel is preceded by ':' and the later ones by ',', as in ":1,!2".
    char sep = ':';
    for (const Channel& ch : mapping.channels) {
        text += sep + std::string(ch.inverted ? "!" : "") + std::to_string(ch.number);
        sep = ',';
    }
    return text;
}

// As in parseMapping(), out is reset first and filled only on success. Empty text is no error: it
// leaves the default Broker.
Outcome parseBroker(std::string_view text, Broker& out)
{
    out = {};
    text = trimmed(text);
    if (text.empty())
        return {};
    if (text.find('\0') != std::string_view::npos)
        return brokerFailure("the broker's address holds a NUL byte");
    Broker b;
    if (text.rfind("unix:", 0) == 0) {
        b.kind = Broker::Unix;
        b.host.clear();
        b.port = 0;
        b.path = std::string(text.substr(5));
        // A relative path would depend on the directory the program was started in.
        if (b.path.empty() || b.path.front() != '/')
            return brokerFailure("the socket's path '" + printable(b.path) + "' is not absolute");
        out = std::move(b);
        return {};
    }
    std::string_view rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        b.kind = Broker::Tls;
        // The usual port for MQTT over TLS, kept unless the address names another.
        b.port = 8883;
        rest = text.substr(8);
    } else {
        return brokerFailure("'" + printable(text) + "' starts with none of mqtt://, mqtts://, unix:");
    }
    // Refused before the host is read, so that the hint about the two settings is given instead of
    // a complaint about the host. This message does not repeat the address, which may hold a
    // password.
    if (rest.find('@') != std::string_view::npos)
        return brokerFailure("a user in the broker's address; give it as mqtt_user and mqtt_password");

    std::string_view host, port;
    // In "[::1]:1883" the ']' is at 4, so host is substr(1, 3), "::1", and ":1883" remains for the
    // port. The brackets are needed because the address itself has colons.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return brokerFailure("no ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        for (char c : host)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':'
                    || c == '.'))
                return brokerFailure("'" + printable(host) + "' is not an IPv6 address");
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return brokerFailure("'" + printable(rest) + "' after the host");
    } else {
        // Up to the first ':' or the end. An address such as "fe80::1" without brackets therefore
        // splits into "fe80" and the port ":1", which is refused below.
        host = rest.substr(0, rest.find(':'));
        for (char c : host)
            if (!hostCharacter(c))
                return brokerFailure("the host '" + printable(host) + "' is not a host name or address");
        rest.remove_prefix(host.size());
    }
    if (host.empty())
        return brokerFailure("no host after the scheme");
    if (!rest.empty()) {
        // Both branches above leave either nothing or text that starts with ':', so dropping one
        // character gives the port.
        port = rest.substr(1);
        // Five digits are enough for 65535 and cannot overflow. 0 stands for text that is no
        // number, so it shares the refusal of port 0; "host:" with nothing after the colon ends
        // there too.
        const unsigned long number
            = allDigits(port) && port.size() <= 5 ? std::strtoul(std::string(port).c_str(), nullptr, 10) : 0;
        if (number == 0 || number > 65535)
            return brokerFailure("the port '" + printable(port) + "' is not a number from 1 to 65535");
        b.port = unsigned(number);
    }
    b.host = std::string(host);
    out = std::move(b);
    return {};
}

// Writes the address in a form parseBroker() reads, with the port spelled out even when it was the
// default.
std::string brokerText(const Broker& broker)
{
    if (broker.kind == Broker::Unix)
        return "unix:" + broker.path;
    // Only an IPv6 address has a ':' in the host, and it gets back the brackets that parsing
    // removed.
    const bool v6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.kind == Broker::Tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + broker.host
        + (v6 ? "]" : "") + ":" + std::to_string(broker.port);
}

} // namespace inpout32::mqtt
