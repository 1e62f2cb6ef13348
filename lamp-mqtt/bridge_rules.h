// SPDX-License-Identifier: MIT
// lamp-mqtt's rules that need no broker and no file: what a command says,
// what the first line publishes, the topics and Home Assistant's config.
#pragma once

#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// A set payload longer than this is ignored without being looked at.
constexpr size_t kMaxCommand = 16;

// "ON" or "1" on, "OFF" or "0" off, in any case; anything else nothing.
std::optional<bool> parseCommand(std::string_view payload);

// What the state topic carries for the file's first line (lamp_state.h):
// "ON", "OFF", or "UNKNOWN" when it records no state.
const char* stateText(QByteArrayView firstLine);

struct Topics {
    std::string set, state, availability, error;
    std::string discoveryStatus, discoveryConfig; // empty: discovery is off
    std::string nodeId; // Home Assistant's node id: the root's letters, digits, '-' and '_'
};

// root's topics; discovery "" turns discovery off.
Topics topicsFor(const std::string& root, const std::string& discovery);

// The switch's discovery config for Home Assistant, as JSON.
std::string discoveryConfig(const Topics& topics, const std::string& hostName, const char* version);

} // namespace bridge
