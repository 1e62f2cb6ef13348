// SPDX-License-Identifier: MIT
// What each family of smart plugs says over MQTT, as pure functions: the
// topics and payloads of a command and of a query, the topics to
// subscribe, and what a delivered message reports. Nothing here talks to a
// broker; the client publishes and subscribes what these return.
#ifndef INPOUT32_MQTT_FAMILY_H
#define INPOUT32_MQTT_FAMILY_H

#include "inpout32/mqtt_mapping.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inpout32::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    bool operator==(const Message&) const = default;
};

enum class Availability {
    Unknown, // not said (yet): treated as reachable, as a zigbee2mqtt device without availability is
    Online,
    Offline,
};

// What one delivered message says about the device. A message that says
// nothing this library reads (another topic, a payload over kMaxPayload,
// JSON that does not parse, a field of the wrong type) is an empty report.
struct Report {
    std::vector<std::pair<unsigned, bool>> states; // the device's relay number, from 1, and whether it is on
    Availability availability = Availability::Unknown; // Unknown: the message does not say
    bool empty() const { return states.empty() && availability == Availability::Unknown; }
};

// Who this client is to the device: Shelly replies to <src>/rpc, so src is
// unique per client (the client id will do); requestId numbers the request.
struct Requester {
    std::string src;
    unsigned requestId = 1;
};

// The command that switches mapping.channels[index] on or off: published
// at QoS 1, never retained; a state, never a toggle.
Message commandMessage(const Mapping& mapping, size_t index, bool on, const Requester& requester);
// The request that makes the device report mapping.channels[index].
Message queryMessage(const Mapping& mapping, size_t index, const Requester& requester);
// The topic filters to subscribe to for the device's reports and availability.
std::vector<std::string> subscriptions(const Mapping& mapping, const Requester& requester);
// What the message delivered on topic says about the mapped device. Relays
// the mapping does not name may appear; the caller leaves them alone.
Report parseReport(
    const Mapping& mapping, const Requester& requester, std::string_view topic, std::string_view payload);

} // namespace inpout32::mqtt

#endif
