// SPDX-License-Identifier: MIT
// inpout32 list's MQTT section: the devices a broker announces within a
// short wait, on the tool's own thread with a client of its own.
#include "inpout32/mqtt_list.h"

#include "inpout32/mqtt_json.h"
#include "inpout32/mqtt_support.h"

#include <map>

namespace inpout32::mqtt {

namespace {

// What the callbacks collect during one listDevices() call. The map sorts the output by name and
// keeps one line per device, the latest message deciding its state.
struct Listing {
    std::map<std::string, std::string> devices; // "tasmota/<topic>" -> "online"
    bool connected = false;
    int refused = -1; // CONNACK's code when not 0
};

// Sorts a message by its topic; one that fits none of the three forms, or is larger than
// kMaxPayload, is ignored.
void onMessage(Listing& l, const mosquitto_message& m)
{
    if (!m.topic || m.payloadlen < 0 || size_t(m.payloadlen) > kMaxPayload)
        return;
    const std::string topic = m.topic;
    const std::string payload(static_cast<const char*>(m.payload), size_t(m.payloadlen));
    // The topic without its first from and last cut characters: part(5, 4) of "tele/abc/LWT", 12
    // characters long, is substr(5, 3), "abc".
    const auto part = [&](size_t from, size_t cut) { return topic.substr(from, topic.size() - from - cut); };
    // "tele/" and "/LWT" take 9 characters, so a longer topic has a name of at least one between
    // them. The size test comes first because the subtraction in compare() would wrap around on a
    // topic shorter than 4.
    if (topic.rfind("tele/", 0) == 0 && topic.size() > 9 && topic.compare(topic.size() - 4, 4, "/LWT") == 0)
        l.devices["tasmota/" + part(5, 4)] = payload == "Online" ? "online" : "offline";
    else if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/online") == 0)
        l.devices["shelly/" + part(0, 7)] = payload == "true" ? "online" : "offline";
    else if (topic == "zigbee2mqtt/bridge/devices")
        if (const std::optional<Json> json = parseJson(payload))
            for (const Json& d : json->elements()) {
                // member() gives null for an element that is not an object, so such entries are
                // skipped; a payload that is not an array has no elements at all.
                const Json* name = d.member("friendly_name");
                const Json* type = d.member("type");
                // The coordinator is zigbee2mqtt's own radio adapter, not a device to switch. An
                // entry without a type is still listed.
                if (name && name->string() && !(type && type->string() && *type->string() == "Coordinator"))
                    l.devices["z2m/" + *name->string()] = "known to zigbee2mqtt";
            }
}

} // namespace

// Connects once and runs the library's loop here until the deadline, a refusal or an error. The
// callbacks write into the local Listing, so the client is destroyed before it goes out of scope.
std::string listDevices(const Mosquitto& lib, const ClientSettings& s, std::chrono::milliseconds within)
{
    Listing l;
    const std::set<int> before = openDescriptors();
    mosquitto* mosq = lib.mosquitto_new(clientId("inpout32").c_str(), true, &l);
    closeOnExecSince(before);
    setUpLogin(lib, mosq, s);
    lib.mosquitto_connect_callback_set(mosq, [](mosquitto*, void* p, int rc) {
        Listing& listing = *static_cast<Listing*>(p);
        if (rc == 0)
            listing.connected = true;
        else
            listing.refused = rc;
    });
    lib.mosquitto_message_callback_set(mosq,
        [](mosquitto*, void* p, const mosquitto_message* m) { onMessage(*static_cast<Listing*>(p), *m); });
    const std::string broker = brokerText(s.broker);
    std::string reason;
    const int rc = connectToBroker(lib, mosq, s.broker, 10, reason);
    std::string out;
    if (rc != MOSQ_ERR_SUCCESS) {
        out = "  the broker " + broker + " is not reached: " + reason + "\n";
    } else {
        char* filters[] = { const_cast<char*>("tele/+/LWT"), const_cast<char*>("+/online"),
            const_cast<char*>("zigbee2mqtt/bridge/devices") };
        // Subscribing has to wait for CONNACK, and is tried again on the next pass if the library
        // did not take it.
        bool asked = false;
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline && l.refused < 0) {
            if (l.connected && !asked)
                asked = lib.mosquitto_subscribe_multiple(mosq, nullptr, 3, filters, 0, 0, nullptr)
                    == MOSQ_ERR_SUCCESS;
            // Each pass waits 50 ms at most, so the deadline and a refusal are noticed soon. An
            // error ends the wait, but devices heard until then are still printed.
            if (lib.mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
        if (l.refused >= 0)
            out = "  the broker " + broker + " refused the " + userText(s) + " ("
                + lib.mosquitto_connack_string(l.refused) + "); check mqtt_user and mqtt_password\n";
        // The device's name comes from the broker and goes through printable(); the state is one
        // of the fixed words set in onMessage().
        for (const auto& [device, state] : l.devices)
            out += "  " + printable(device) + "  " + state + "\n";
        // Reached with nothing refused and no device heard, which includes a broker that never
        // answered the login.
        if (out.empty())
            out = "  none announced on " + broker + " within " + std::to_string(within.count() / 1000)
                + " s (Tasmota's tele/+/LWT, Shelly's +/online, zigbee2mqtt's bridge/devices)\n";
    }
    lib.mosquitto_destroy(mosq);
    return out;
}

} // namespace inpout32::mqtt
