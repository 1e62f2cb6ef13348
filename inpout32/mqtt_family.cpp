// SPDX-License-Identifier: MIT
#include "inpout32/mqtt_family.h"

#include "inpout32/mapping_text.h"
#include "inpout32/mqtt_json.h"

#include <algorithm>
#include <optional>

namespace inpout32::mqtt {

namespace {

// ON / OFF in any case, as Tasmota's default state texts and zigbee2mqtt's
// states are written.
std::optional<bool> onOff(std::string_view text)
{
    // Only text is folded to upper case, so word must be given in upper case. The folding is plain
    // ASCII and no locale changes it; "oN" matches "ON", while "ON " with a blank does not.
    auto same = [&](std::string_view word) {
        return text.size() == word.size()
            && std::equal(text.begin(), text.end(), word.begin(),
                [](char a, char b) { return (a >= 'a' && a <= 'z' ? char(a - 32) : a) == b; });
    };
    if (same("ON"))
        return true;
    if (same("OFF"))
        return false;
    return std::nullopt;
}

// Takes a null pointer or a value that is no string as no state, so a looked-up member can be
// passed on unchecked.
std::optional<bool> onOff(const Json* value)
{
    const std::string* text = value ? value->string() : nullptr;
    return text ? onOff(*text) : std::nullopt;
}

// "POWER" is the first relay, "POWER<n>" relay n (1 to 8); 0 for anything else.
unsigned tasmotaPowerChannel(std::string_view name)
{
    // rfind from position 0 is a test for the prefix.
    if (name.rfind("POWER", 0) != 0)
        return 0;
    const std::string_view digits = name.substr(5);
    if (digits.empty())
        return 1;
    // One digit suffices, as kMaxChannel is below 10: "POWER3" gives 3, while "POWER0" and
    // "POWER12" give 0.
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > char('0' + kMaxChannel))
        return 0;
    return unsigned(digits[0] - '0');
}

std::string tasmotaCommandTopic(const Mapping& m, size_t index)
{
    // Without channels the plain POWER, which every Tasmota takes as its first relay.
    return "cmnd/" + m.name + "/POWER" + (m.channelsGiven ? std::to_string(m.channels[index].number) : "");
}

// zigbee2mqtt names a single relay "state" and the relays of a
// multi-endpoint device "state_l<n>": a mapping of relay 1 alone (or of no
// channel) is taken as a single plug, so that "z2m/plug:!1" inverts a plug.
std::string z2mKey(const Mapping& m, unsigned number)
{
    const bool single = !m.channelsGiven || (m.channels.size() == 1 && m.channels[0].number == 1);
    return single ? "state" : "state_l" + std::to_string(number);
}

// params is the inside of a JSON object, put in unescaped, so the caller must pass valid members.
// The outer id is the request's, the one in params the switch's:
// {"id":7,"src":"x","method":"Switch.Set","params":{"id":0,"on":true}}.
std::string shellyRpc(const Requester& r, const char* method, std::string params)
{
    return "{\"id\":" + std::to_string(r.requestId) + ",\"src\":" + jsonString(r.src) + ",\"method\":\""
        + method + "\",\"params\":{" + params + "}}";
}

// The one filter of the parsers below: a number outside 1 to kMaxChannel, such as the 0 of a key
// that is no relay, or a state that could not be read adds nothing.
void addState(Report& report, unsigned number, std::optional<bool> on)
{
    if (number >= 1 && number <= kMaxChannel && on)
        report.states.emplace_back(number, *on);
}

// Reads three shapes: the plain text of LWT, the JSON of RESULT and STATE, and the plain ON or OFF
// under stat/<name>/POWER<n>.
Report tasmotaReport(const Mapping& m, std::string_view topic, std::string_view payload)
{
    Report r;
    const std::string stat = "stat/" + m.name + "/", tele = "tele/" + m.name + "/";
    if (topic == tele + "LWT") {
        if (payload == "Online")
            r.availability = Availability::Online;
        else if (payload == "Offline")
            r.availability = Availability::Offline;
        return r;
    }
    if (topic == stat + "RESULT" || topic == tele + "STATE") {
        const std::optional<Json> json = parseJson(payload);
        // Each key is tried as a relay name: {"POWER2":"ON","Uptime":"1"} reports relay 2 as on,
        // and Uptime becomes 0 and is dropped.
        if (json)
            for (const auto& [key, value] : json->members())
                addState(r, tasmotaPowerChannel(key), onOff(&value));
        return r;
    }
    // RESULT was dealt with above. What follows the prefix is read as a relay name:
    // "stat/plug/POWER2" with "OFF" reports relay 2 as off.
    if (topic.rfind(stat, 0) == 0)
        addState(r, tasmotaPowerChannel(topic.substr(stat.size())), onOff(payload));
    return r;
}

// {"switch:0":{"output":true,...},...}: switch n is relay n + 1.
void shellySwitches(Report& r, const Json& params)
{
    for (const auto& [key, value] : params.members()) {
        // "switch:" has 7 characters, so the limit of 9 leaves two digits at most and stoul cannot
        // overflow. "switch:0" is relay 1; "switch:12" gets through as 13 and is dropped by
        // addState.
        if (key.rfind("switch:", 0) != 0 || !allDigits(std::string_view(key).substr(7)) || key.size() > 9)
            continue;
        // A notification may carry other fields of a switch without its output, and then says
        // nothing about the relay.
        const Json* output = value.member("output");
        if (output)
            addState(r, unsigned(std::stoul(key.substr(7))) + 1, output->boolean());
    }
}

Report shellyReport(
    const Mapping& m, const Requester& requester, std::string_view topic, std::string_view payload)
{
    Report r;
    if (topic == m.name + "/online") {
        if (payload == "true")
            r.availability = Availability::Online;
        else if (payload == "false")
            r.availability = Availability::Offline;
        return r;
    }
    const bool events = topic == m.name + "/events/rpc";
    // Besides the device's events only the topic on which it answers this client is read; another
    // client's replies go elsewhere.
    if (!events && topic != requester.src + "/rpc")
        return r;
    const std::optional<Json> json = parseJson(payload);
    if (!json)
        return r;
    if (events) {
        const Json* method = json->member("method");
        const Json* params = json->member("params");
        const std::string* name = method ? method->string() : nullptr;
        if (name && (*name == "NotifyStatus" || *name == "NotifyFullStatus") && params)
            shellySwitches(r, *params);
        return r;
    }
    // A reply: Switch.GetStatus's result has the switch's id and output;
    // Switch.Set's ({"was_on":...}) says nothing of the new state.
    const Json* result = json->member("result");
    const Json* id = result ? result->member("id") : nullptr;
    const Json* output = result ? result->member("output") : nullptr;
    // The id is checked before 1 is added, so a huge one cannot wrap round to a valid relay. Id 0
    // is relay 1.
    if (id && output && id->index() && *id->index() < kMaxChannel)
        addState(r, *id->index() + 1, output->boolean());
    return r;
}

// Availability comes as bare text or as JSON with a state; the relay states come as one JSON
// object on the device's own topic.
Report z2mReport(const Mapping& m, std::string_view topic, std::string_view payload)
{
    Report r;
    const std::string base = "zigbee2mqtt/" + m.name;
    if (topic == base + "/availability") {
        const std::optional<Json> json = parseJson(payload);
        const Json* state = json ? json->member("state") : nullptr;
        std::string_view text = payload;
        // A string state in JSON wins, and other JSON says nothing. A bare online is not valid
        // JSON, so json is empty and the payload itself is compared.
        if (state && state->string())
            text = *state->string();
        else if (json)
            return r;
        if (text == "online")
            r.availability = Availability::Online;
        else if (text == "offline")
            r.availability = Availability::Offline;
        return r;
    }
    if (topic != base)
        return r;
    const std::optional<Json> json = parseJson(payload);
    if (!json)
        return r;
    // Here the mapping's channels are looked up by key, rather than the payload's keys being
    // searched: with channels 1 and 2 these are "state_l1" and "state_l2", with channel 1 alone
    // just "state".
    for (const Channel& ch : m.channels)
        addState(r, ch.number, onOff(json->member(z2mKey(m, ch.number))));
    return r;
}

} // namespace

// index counts the mapping's channels and is not the relay number: with relays 3 and 5 mapped,
// index 1 switches relay 5. An index out of range throws from at().
Message commandMessage(const Mapping& m, size_t index, bool on, const Requester& requester)
{
    const Channel& ch = m.channels.at(index);
    switch (m.family) {
    case Family::Tasmota:
        return { tasmotaCommandTopic(m, index), on ? "ON" : "OFF" };
    case Family::Shelly:
        // A Shelly counts its switches from 0, so relay 1 is id 0; shellyReport adds the 1 back.
        return { m.name + "/rpc",
            shellyRpc(requester, "Switch.Set",
                "\"id\":" + std::to_string(ch.number - 1) + ",\"on\":" + (on ? "true" : "false")) };
    case Family::Z2m:
        return { "zigbee2mqtt/" + m.name + "/set",
            "{" + jsonString(z2mKey(m, ch.number)) + ":\"" + (on ? "ON" : "OFF") + "\"}" };
    }
    return {};
}

Message queryMessage(const Mapping& m, size_t index, const Requester& requester)
{
    const Channel& ch = m.channels.at(index);
    switch (m.family) {
    case Family::Tasmota:
        // A Tasmota command with an empty payload changes nothing and makes the device report its
        // present state.
        return { tasmotaCommandTopic(m, index), "" };
    case Family::Shelly:
        return { m.name + "/rpc",
            shellyRpc(requester, "Switch.GetStatus", "\"id\":" + std::to_string(ch.number - 1)) };
    case Family::Z2m:
        // The key stands with an empty value, as in {"state":""}: it names what is to be read.
        return { "zigbee2mqtt/" + m.name + "/get", "{" + jsonString(z2mKey(m, ch.number)) + ":\"\"}" };
    }
    return {};
}

std::vector<std::string> subscriptions(const Mapping& m, const Requester& requester)
{
    switch (m.family) {
    case Family::Tasmota:
        // The + stands for one topic level, so it takes in both RESULT and the POWER topics that
        // tasmotaReport reads.
        return { "stat/" + m.name + "/+", "tele/" + m.name + "/LWT", "tele/" + m.name + "/STATE" };
    case Family::Shelly:
        // The last topic is where answers arrive, as the src sent with each request names it.
        return { m.name + "/events/rpc", m.name + "/online", requester.src + "/rpc" };
    case Family::Z2m:
        return { "zigbee2mqtt/" + m.name, "zigbee2mqtt/" + m.name + "/availability" };
    }
    return {};
}

Report parseReport(
    const Mapping& m, const Requester& requester, std::string_view topic, std::string_view payload)
{
    // Tested before a family's parser sees the payload, so plain text is held to the same limit as
    // JSON.
    if (payload.size() > kMaxPayload)
        return {};
    switch (m.family) {
    case Family::Tasmota:
        return tasmotaReport(m, topic, payload);
    case Family::Shelly:
        return shellyReport(m, requester, topic, payload);
    case Family::Z2m:
        return z2mReport(m, topic, payload);
    }
    return {};
}

} // namespace inpout32::mqtt
