// SPDX-License-Identifier: MIT
// mqtt: the data register 0x378 on the relays of a smart plug (Tasmota,
// Shelly Gen2, zigbee2mqtt) through an MQTT broker; the mapping and the
// broker's address in mqtt_mapping, each family's messages in
// mqtt_family, the keeper's rules in mqtt_reconciler, the thread that
// talks to the broker in mqtt_client.
//
// Nothing of it is loaded until the backend is used: configure() only
// parses, and libmosquitto is opened at the first call. A call records the
// byte and returns; the client thread delivers it and keeps the plug as
// recorded. The first call of a process waits, within the call budget,
// for the connection and the command's acknowledgement, so that a program
// that calls once and exits still switches the plug.
#include "inpout32/mqtt_client.h"
#include "inpout32/mqtt_list.h"
#include "inpout32/registry.h"

#include <unistd.h>

namespace inpout32 {

namespace {

using namespace mqtt;

// How long inpout32 show waits for the broker and the device.
constexpr auto kShowWait = std::chrono::seconds(2);
// How long inpout32 list listens for the devices' announcements.
constexpr auto kListWait = std::chrono::seconds(2);

std::mutex clientMutex;
Client* current = nullptr; // guarded by clientMutex; a forked child's is its parent's, abandoned

bool refused(const Status& s)
{
    return s.link == Status::NotAuthorised || s.link == Status::CertificateRefused;
}

bool matches(const Status& s, const std::vector<bool>& states, bool orAcknowledged)
{
    for (size_t i = 0; i < states.size(); ++i)
        if (s.reported[i] != states[i] && !(orAcknowledged && s.acknowledged[i] == states[i]))
            return false;
    return true;
}

std::string onOff(std::optional<bool> on)
{
    return !on ? "not reported" : *on ? "on" : "off";
}

class MqttTarget : public PortTarget {
public:
    ClientSettings settings;
    std::string problem; // set when the settings are unusable: every call says this

    Outcome write(uint16_t port, uint8_t value) const override
    {
        if (port != kLampPort) {
            Outcome o
                = skipped("mqtt: port " + hex(port) + " is not mapped to the device's relays; writes to "
                    + "ports other than " + hex(kLampPort) + " go nowhere");
            o.once = "mqtt: other ports";
            return o;
        }
        Client* c = nullptr;
        bool fresh = false;
        if (Outcome o = client(c, fresh); !o.ok())
            return o;
        c->want(value);
        if (fresh) {
            // A one-shot program's single call: delivered before it returns
            // unless the broker or the device is not there.
            const std::vector<bool> states = relayStates(settings.mapping, value);
            c->waitFor([&](const Status& s) { return matches(s, states, true) || failed(s); },
                Clock::now() + kCallBudget);
        }
        return {};
    }

    Outcome probe(uint16_t port) const override
    {
        if (port != kLampPort)
            return skipped("mqtt: port " + hex(port) + " is not mapped to the device's relays");
        Client* c = nullptr;
        bool fresh = false;
        if (Outcome o = client(c, fresh); !o.ok())
            return o;
        const Status s = c->waitFor(
            [](const Status& st) {
                return failed(st)
                    || (st.link == Status::Up
                        && std::all_of(
                            st.reported.begin(), st.reported.end(), [](auto r) { return r.has_value(); }));
            },
            Clock::now() + kShowWait);
        return stepFailed(s, "2 s");
    }

    Outcome confirm(uint16_t port, uint8_t value, std::chrono::milliseconds within) const override
    {
        if (port != kLampPort)
            return {};
        Client* c = nullptr;
        bool fresh = false;
        if (Outcome o = client(c, fresh); !o.ok())
            return o;
        const std::vector<bool> states = relayStates(settings.mapping, value);
        const Status s
            = c->waitFor([&](const Status& st) { return matches(st, states, false) || failed(st); },
                Clock::now() + within);
        if (matches(s, states, false))
            return {};
        return stepFailed(s, (std::to_string(within.count() / 1000) + " s").c_str());
    }

    std::string where() const override
    {
        if (!problem.empty())
            return "no mqtt device (the settings are unusable)";
        return (settings.mapping.channels.size() == 1 ? "relay " : "relays ") + channelsText() + " of "
            + deviceText(settings.mapping) + " through the broker " + brokerText(settings.broker);
    }

    std::vector<std::pair<std::string, std::string>> details() const override
    {
        if (!problem.empty())
            return {};
        const Mapping& m = settings.mapping;
        const Requester r { "<client id>", 1 };
        std::vector<std::pair<std::string, std::string>> out;
        out.emplace_back("broker",
            brokerText(settings.broker)
                + (settings.user.empty() ? ", anonymous" : ", user " + printable(settings.user))
                + (settings.password.empty() ? "" : " with a password"));
        std::string commands, reports;
        for (size_t i = 0; i < m.channels.size(); ++i)
            commands += (i ? ", " : "") + commandMessage(m, i, true, r).topic;
        for (const std::string& t : subscriptions(m, r))
            reports += (reports.empty() ? "" : ", ") + t;
        out.emplace_back("commands to", commands);
        out.emplace_back("reports from", reports);
        std::lock_guard<std::mutex> lock(clientMutex);
        if (!current || current->pid() != ::getpid())
            return out;
        const Status s = current->waitFor([](const Status&) { return true; }, Clock::now());
        out.emplace_back("broker reached", s.link == Status::Up ? "yes" : "no");
        out.emplace_back("device",
            s.link != Status::Up                          ? "unknown (no broker)"
                : s.availability == Availability::Offline ? "offline"
                : s.availability == Availability::Online  ? "online"
                : std::all_of(s.reported.begin(), s.reported.end(), [](auto v) { return !v; }) ? "no report"
                                                                                               : "reporting");
        std::string state;
        for (size_t i = 0; i < m.channels.size(); ++i)
            state += (i ? ", " : "") + ("relay " + std::to_string(m.channels[i].number)) + " "
                + onOff(s.reported[i]);
        out.emplace_back("reported state", state);
        return out;
    }

private:
    std::string channelsText() const
    {
        std::string text;
        for (const Channel& ch : settings.mapping.channels)
            text += (text.empty() ? "" : ",") + std::string(ch.inverted ? "!" : "")
                + std::to_string(ch.number);
        return text;
    }

    static bool failed(const Status& s)
    {
        return s.link == Status::Down || refused(s) || s.availability == Availability::Offline;
    }

    // The step that failed, as the client says it.
    Outcome stepFailed(const Status& s, const char* within) const
    {
        if (s.link == Status::Up && s.availability != Availability::Offline
            && std::all_of(s.reported.begin(), s.reported.end(), [](auto r) { return r.has_value(); }))
            return {};
        std::string why;
        if (s.link == Status::Connecting)
            why = "mqtt: the broker " + brokerText(settings.broker) + " is not reached: no answer within "
                + within;
        else if (s.link != Status::Up)
            why = s.why;
        else if (s.availability == Availability::Offline)
            why = offlineLine(settings.mapping);
        else
            why = noReportLine(settings.mapping, { "<client id>", 1 }, within);
        return skipped(why);
    }

    // This process's client, made at its first call (and again in a
    // forked child, which must not touch its parent's).
    Outcome client(Client*& out, bool& fresh) const
    {
        if (!problem.empty())
            return unusable(problem);
        const Mosquitto* lib = nullptr;
        if (Outcome o = loadMosquitto(lib); !o.ok())
            return o;
        std::lock_guard<std::mutex> lock(clientMutex);
        fresh = !current || current->pid() != ::getpid();
        if (fresh)
            current = new Client(*lib, settings); // kept to the end, as its thread is
        out = current;
        return {};
    }
};

std::unique_ptr<PortTarget> configure(const SettingMap& m)
{
    auto t = std::make_unique<MqttTarget>();
    const std::string mapping = settingValue(m, "mqtt");
    if (mapping.empty()) {
        t->problem = "no mqtt device is configured — set INPOUT32_MQTT=<family>/<name>[:<channel>...] or "
                     "'mqtt = <family>/<name>' in ~/.config/inpout32.conf, e.g. tasmota/tasmota_A1B2C3";
        return t;
    }
    if (Outcome o = parseMapping(mapping, t->settings.mapping); !o.ok())
        t->problem = "the mapping does not parse: " + o.why;
    if (Outcome b = loginFrom(m, t->settings); !b.ok() && t->problem.empty())
        t->problem = b.why;
    return t;
}

// The devices the broker announces; only when a broker is set, so that a
// list on a PC without one stays quiet and loads nothing.
std::string list(const SettingMap& m)
{
    if (settingValue(m, "mqtt_broker").empty())
        return "  (set mqtt_broker to list the devices its broker announces)\n";
    ClientSettings s;
    if (Outcome b = parseBroker(settingValue(m, "mqtt_broker"), s.broker); !b.ok())
        return "  " + b.why + "\n";
    s.user = settingValue(m, "mqtt_user");
    s.password = settingValue(m, "mqtt_password");
    s.cafile = settingValue(m, "mqtt_cafile");
    const Mosquitto* lib = nullptr;
    if (Outcome o = loadMosquitto(lib); !o.ok())
        return "  " + o.why + "\n";
    return listDevices(*lib, s, kListWait);
}

std::string checkMapping(std::string_view value)
{
    Mapping m;
    const Outcome o = parseMapping(value, m);
    return o.ok() ? std::string() : "mqtt mapping '" + printable(value) + "' does not parse: " + o.why;
}

std::string checkBroker(std::string_view value)
{
    Broker b;
    const Outcome o = parseBroker(value, b);
    return o.ok() ? std::string() : "mqtt_broker '" + printable(value) + "' does not parse: " + o.why;
}

void lockForFork()
{
    clientMutex.lock();
    if (current)
        current->lockForFork();
}

void unlockAfterFork(bool)
{
    if (current)
        current->unlockAfterFork();
    clientMutex.unlock();
}

constexpr Key kKeys[] = {
    { "mqtt",
        "the smart plug's relays that carry port 0x378: `<family>/<name>[:<channel>[,<channel>…]]`, the "
        "family "
        "`tasmota` (the device's topic), `shelly` (a Gen2 device's prefix) or `z2m` (a zigbee2mqtt friendly "
        "name); D0 first, 1 to 8 channels numbered from 1, `!` in front to invert; no channels: the first "
        "relay",
        checkMapping },
    { "mqtt_broker",
        "the broker: `mqtt://<host>[:<port>]` (default `mqtt://localhost:1883`), "
        "`mqtts://<host>[:<port>]` (TLS, port 8883, the certificate checked against the "
        "system's CAs or `mqtt_cafile`, with its host name) or `unix:<path>`",
        checkBroker },
    { "mqtt_user", "the user name to log in to the broker with; none: anonymous", nullptr },
    { "mqtt_password",
        "the password of `mqtt_user`; a settings file that holds it must be readable by its owner only "
        "(`chmod 600`), or it is not used; it is never printed",
        nullptr },
    { "mqtt_cafile",
        "a PEM file of the CA that signed an `mqtts://` broker's certificate; none: the system's CAs",
        nullptr },
};

} // namespace

constinit const Backend mqttBackend {
    "mqtt",
    "the relays of the `mqtt` smart plug through the broker of `mqtt_broker`, kept as recorded by a client "
    "thread (see Smart plugs and relays over MQTT).",
    kKeys,
    configure,
    0,
    "mqtt",
    "MQTT devices",
    list,
    lockForFork,
    unlockAfterFork,
};

} // namespace inpout32
