// SPDX-License-Identifier: MIT
// The mqtt backend's settings that need no broker: the mapping of the data
// register 0x378 onto a smart plug's relays, and the broker's address.
#ifndef INPOUT32_MQTT_MAPPING_H
#define INPOUT32_MQTT_MAPPING_H

#include "inpout32/internal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inpout32::mqtt {

constexpr size_t kMaxChannels = 8;
// The highest relay a device of any family is addressed by here (Tasmota's
// POWER1..POWER8, zigbee2mqtt's state_l1..state_l8).
constexpr unsigned kMaxChannel = 8;

enum class Family { Tasmota, Shelly, Z2m };

// "tasmota", "shelly", "z2m": the family as the mapping writes it.
const char* familyName(Family family);

struct Channel {
    unsigned number = 1; // the device's relay, from 1
    bool inverted = false; // written "!2": a 1 bit switches the relay off
};

struct Mapping {
    Family family = Family::Tasmota;
    std::string name; // Tasmota's topic, Shelly's prefix, zigbee2mqtt's friendly name
    std::vector<Channel> channels; // channels[i] carries bit i of the value, D0 first
    // False for "tasmota/plug": D0 drives the first (or only) relay, which a
    // device then names as it does by default (Tasmota's plain POWER).
    bool channelsGiven = false;
};

// "<family>/<name>[:<channel>[,<channel>...]]", the name everything between
// the first '/' and the ':'. Unusable, saying what was wrong and what was
// expected, when it does not parse; out is then empty.
Outcome parseMapping(std::string_view text, Mapping& out);

// Whether each mapped relay is to be on for value: bit i for channels[i],
// inverted where marked.
std::vector<bool> relayStates(const Mapping& mapping, uint8_t value);

// "tasmota/plug:1,!2", or "tasmota/plug" when no channels were given.
std::string mappingText(const Mapping& mapping);

struct Broker {
    enum Kind { Tcp, Tls, Unix };
    Kind kind = Tcp;
    std::string host = "localhost"; // Tcp and Tls
    unsigned port = 1883; // Tcp and Tls
    std::string path; // Unix: the socket's absolute path
};

// "mqtt://<host>[:<port>]" (port 1883 by default), "mqtts://<host>[:<port>]"
// (8883) or "unix:<path>"; empty text is mqtt://localhost:1883. The host is
// a name, an IPv4 address or an IPv6 address in brackets. Unusable, with
// what was expected, when it does not parse.
Outcome parseBroker(std::string_view text, Broker& out);

// The broker as a URL, for diagnostics: "mqtts://broker.lan:8883".
std::string brokerText(const Broker& broker);

} // namespace inpout32::mqtt

#endif
