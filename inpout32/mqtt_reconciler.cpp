// SPDX-License-Identifier: MIT
#include "inpout32/mqtt_reconciler.h"

#include <algorithm>

namespace inpout32::mqtt {

Reconciler::Reconciler(Mapping mapping)
    : mapping_(std::move(mapping))
    , channels_(mapping_.channels.size())
{
}

void Reconciler::want(uint8_t value)
{
    const std::vector<bool> states = relayStates(mapping_, value);
    for (size_t i = 0; i < channels_.size(); ++i) {
        ChannelState& ch = channels_[i];
        if (ch.wanted == states[i])
            continue;
        ch.wanted = states[i];
        ch.pending = false;
        ch.correction = false;
    }
}

void Reconciler::report(unsigned number, bool on)
{
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (mapping_.channels[i].number != number)
            continue;
        ChannelState& ch = channels_[i];
        // The same state again while a command is out (a Tasmota reports a
        // change twice, in RESULT and POWER): that command still answers it.
        const bool again = ch.pending && ch.reported == on;
        ch.reported = on;
        if (again)
            continue;
        ch.pending = false;
        ch.queried = false;
        ch.correction = ch.wanted && *ch.wanted != on;
    }
}

void Reconciler::availability(Availability availability)
{
    if (availability == availability_)
        return;
    if (availability == Availability::Offline) {
        wentOffline = true;
        cameBack = false;
    } else if (availability_ == Availability::Offline) {
        cameBack = true;
        wentOffline = false;
    }
    const bool back = availability_ == Availability::Offline;
    const bool gone = availability == Availability::Offline;
    availability_ = availability;
    // Offline cancels what is out; back online, one command if the state
    // differs, and the query again where nothing is wanted. Online said
    // for the first time (the retained availability after a connect)
    // changes nothing: a command just sent is still out.
    if (!gone && !back)
        return;
    for (ChannelState& ch : channels_) {
        ch.pending = ch.correction = false;
        ch.queried = ch.queried && !back;
    }
}

void Reconciler::connected(bool up)
{
    connected_ = up;
    // Whatever was known may have changed while the broker was away; the
    // retained availability comes again with the subscriptions.
    availability_ = Availability::Unknown;
    for (ChannelState& ch : channels_) {
        const std::optional<bool> wanted = ch.wanted;
        ch = {};
        ch.wanted = wanted;
    }
}

bool Reconciler::correctionAllowed(Clock::time_point now) const
{
    return !fighting_ || corrections_.empty() || now >= corrections_.back() + kFightInterval;
}

Step Reconciler::step(Clock::time_point now)
{
    Step out;
    if (wentOffline)
        out.events.push_back(Event::Offline);
    if (cameBack)
        out.events.push_back(Event::BackOnline);
    wentOffline = cameBack = false;

    while (!corrections_.empty() && corrections_.front() + kFightWindow <= now) {
        if (corrections_.size() == 1 && fighting_)
            fighting_ = false; // a minute without a correction: the fight is over
        corrections_.pop_front();
    }
    if (!publishing())
        return out;

    for (size_t i = 0; i < channels_.size(); ++i) {
        ChannelState& ch = channels_[i];
        if (!ch.wanted) {
            if (!ch.reported && !ch.queried) {
                out.actions.push_back({ Action::Query, i });
                ch.queried = true;
            }
            continue;
        }
        if (ch.reported == ch.wanted)
            continue;
        if (ch.pending) {
            if (now < ch.nextTry)
                continue;
            ch.interval = std::min<Clock::duration>(ch.interval * 2, kLongestRetry);
        } else if (ch.correction) {
            if (!correctionAllowed(now))
                continue;
            corrections_.push_back(now);
            if (corrections_.size() > kMaxCorrectionsPerWindow && !fighting_) {
                fighting_ = true;
                out.events.push_back(Event::Fighting);
            }
            ch.correction = false;
            ch.interval = kFirstRetry;
        } else {
            ch.interval = kFirstRetry;
        }
        out.actions.push_back({ Action::Command, i, *ch.wanted });
        ch.pending = true;
        ch.nextTry = now + ch.interval;
    }
    return out;
}

std::optional<Clock::time_point> Reconciler::nextDue() const
{
    if (!publishing())
        return std::nullopt;
    std::optional<Clock::time_point> due;
    auto consider = [&due](Clock::time_point t) {
        if (!due || t < *due)
            due = t;
    };
    for (const ChannelState& ch : channels_) {
        if (!ch.wanted || ch.reported == ch.wanted)
            continue;
        if (ch.pending)
            consider(ch.nextTry);
        else if (ch.correction && fighting_ && !corrections_.empty())
            consider(corrections_.back() + kFightInterval);
    }
    return due;
}

} // namespace inpout32::mqtt
