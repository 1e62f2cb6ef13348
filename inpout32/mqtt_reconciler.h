// SPDX-License-Identifier: MIT
// The keeper over a network as a pure state machine: it is told what the
// program wants, what the device reports, whether the device and the broker
// are reachable, and the time; it answers with what to publish now and when
// to ask it again. No thread, no socket, no clock of its own: the client
// thread feeds it and publishes its actions.
//
// The rules: a relay is commanded only while its wanted state differs from
// the device's last report or no report is known; a command that no report
// confirms within 1 s is repeated at doubling intervals up to 30 s; a steady
// state publishes nothing at all. A report that differs (the plug's own
// button, another controller) is corrected at once, but more than 10
// corrections within a minute back off to one per 30 s until a minute
// passes without one. While the device is offline or the broker is not
// connected nothing is published. A (re)connection forgets the reports,
// which may be stale, and reconciles at once.
#ifndef INPOUT32_MQTT_RECONCILER_H
#define INPOUT32_MQTT_RECONCILER_H

#include "inpout32/mqtt_family.h"
#include "inpout32/mqtt_mapping.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace inpout32::mqtt {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
constexpr auto kFightWindow = std::chrono::seconds(60);
constexpr size_t kMaxCorrectionsPerWindow = 10;
constexpr auto kFightInterval = std::chrono::seconds(30);

struct Action {
    enum Kind { Command, Query };
    Kind kind = Command;
    size_t index = 0; // into the mapping's channels
    bool on = false; // Command: the state to switch to
    bool operator==(const Action&) const = default;
};

enum class Event {
    Fighting, // more than 10 corrections in a minute: backing off (once per episode)
    Offline, // the device went offline: nothing is published until it is back
    BackOnline, // the device is back after Offline
};

struct Step {
    std::vector<Action> actions; // to publish now, in order
    std::vector<Event> events; // each for one diagnostic line
};

class Reconciler {
public:
    explicit Reconciler(Mapping mapping);

    // The byte the program wrote; the mapped bits are the relays' wanted
    // states. Unchanged states change nothing.
    void want(uint8_t value);
    // A report of the device's relay number (from 1); unmapped relays are
    // ignored.
    void report(unsigned number, bool on);
    void availability(Availability availability);
    void connected(bool up);

    // What to publish at now, and the events since the last step.
    Step step(Clock::time_point now);
    // When step() has something to do again without a new input; nothing
    // in a steady state.
    std::optional<Clock::time_point> nextDue() const;

    const Mapping& mapping() const { return mapping_; }
    // The last report of mapping().channels[index], if any since connecting.
    std::optional<bool> reported(size_t index) const { return channels_.at(index).reported; }
    Availability deviceAvailability() const { return availability_; }

private:
    struct ChannelState {
        std::optional<bool> wanted;
        std::optional<bool> reported;
        bool pending = false; // a command is out; retry at nextTry unless a report comes
        bool queried = false; // the query of this connection is out
        bool correction = false; // the next command corrects a report that differed
        Clock::time_point nextTry {};
        Clock::duration interval {};
    };

    bool publishing() const { return connected_ && availability_ != Availability::Offline; }
    // Whether a correction may leave at now under the back-off.
    bool correctionAllowed(Clock::time_point now) const;

    Mapping mapping_;
    std::vector<ChannelState> channels_;
    bool connected_ = false;
    Availability availability_ = Availability::Unknown;
    bool wentOffline = false;
    bool cameBack = false;
    bool fighting_ = false;
    std::deque<Clock::time_point> corrections_; // within the last kFightWindow
};

} // namespace inpout32::mqtt

#endif
