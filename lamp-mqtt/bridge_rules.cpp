// SPDX-License-Identifier: MIT
#include "lamp-mqtt/bridge_rules.h"

#include "common/lamp_state.h"

#include "inpout32/core.h"

#include <algorithm>
#include <cctype>

namespace bridge {

namespace {

// Only text is folded to upper case, so word must already be upper case. The size test comes first
// because std::equal reads as many characters from word as text has.
bool sameWord(std::string_view text, std::string_view word)
{
    return text.size() == word.size()
        && std::equal(text.begin(), text.end(), word.begin(),
            [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

std::string field(const char* name, const std::string& value)
{
    return inpout32::jsonText(name) + ":" + inpout32::jsonText(value);
}

} // namespace

std::optional<bool> parseCommand(std::string_view payload)
{
    // The whole payload must match: "on" passes, while "ON " with a trailing space or an empty
    // payload falls through to nullopt.
    if (payload == "1" || sameWord(payload, "ON"))
        return true;
    if (payload == "0" || sameWord(payload, "OFF"))
        return false;
    return std::nullopt;
}

const char* stateText(QByteArrayView firstLine)
{
    return lamp::recordsOn(firstLine) ? "ON" : lamp::recordsOff(firstLine) ? "OFF" : "UNKNOWN";
}

Topics topicsFor(const std::string& root, const std::string& discovery)
{
    Topics t;
    t.set = root + "/set";
    t.state = root + "/state";
    t.availability = root + "/availability";
    t.error = root + "/error";
    // Works byte by byte, so "home/lamp 1" becomes "home_lamp_1". It must run before
    // discoveryConfig is built, which contains the id.
    for (const char c : root)
        t.nodeId += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    if (!discovery.empty()) {
        t.discoveryStatus = discovery + "/status";
        t.discoveryConfig = discovery + "/switch/" + t.nodeId + "/lamp/config";
    }
    return t;
}

// The on and off payloads must stay words parseCommand accepts, and the state values must match
// what stateText returns; its "UNKNOWN" equals neither.
std::string discoveryConfig(const Topics& t, const std::string& hostName, const char* version)
{
    // Built from the root alone, so a new host name changes the device's displayed name but not
    // its identity.
    const std::string id = "lamp-mqtt_" + t.nodeId;
    // Commands are never retained: the broker would deliver one again at
    // every reconnect of the bridge, which ignores them.
    return "{" + field("name", "Lamp") + "," + field("unique_id", id) + "," + field("command_topic", t.set)
        + "," + field("state_topic", t.state) + "," + field("availability_topic", t.availability) + ","
        + field("payload_on", "ON") + "," + field("payload_off", "OFF") + "," + field("state_on", "ON") + ","
        + field("state_off", "OFF") + "," + field("payload_available", "online") + ","
        + field("payload_not_available", "offline")
        + ",\"qos\":1,\"retain\":false,\"optimistic\":false,\"device\":{\"identifiers\":["
        + inpout32::jsonText(id) + "]," + field("name", "Lamp on " + hostName) + ","
        + field("model", "lamp-mqtt") + "," + field("sw_version", version) + "}}";
}

} // namespace bridge
