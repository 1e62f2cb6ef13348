// SPDX-License-Identifier: MIT
// BrokerLink (core.h): lamp-mqtt's connection, on the mqtt backend's login
// rules and libmosquitto as the backend loads it.
#include "inpout32/mqtt_client.h"
#include "inpout32/mqtt_json.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace inpout32 {

namespace {

using namespace mqtt;

// libmosquitto's keep-alive runs from service(): often enough that a ping
// is never late by more than this.
constexpr auto kServiceEvery = std::chrono::seconds(10);

// A single mosquitto client driven by service(): each call either starts a connection or does the
// library's pending work, and the callbacks fired there turn into Events for the caller. up_ is
// true only between an accepted CONNACK and the next loss, and publish() and close() depend on it.
// While there is no socket, nextAttempt_ says when service() may try again. The callbacks hold
// this object's address, so it must stay where it was constructed.
class Link : public BrokerLink {
public:
    Link(const Mosquitto& lib, Login login, std::string id, std::string willTopic, std::string willPayload,
        size_t maxPayload)
        : lib_(lib)
        , login_(std::move(login))
        , willTopic_(std::move(willTopic))
        , willPayload_(std::move(willPayload))
        , maxPayload_(maxPayload)
    {
        // Taken before mosquitto_new, so that descriptors the library opens there are the ones
        // absent from the set.
        const std::set<int> before = openDescriptors();
        // true asks for a clean session: the broker keeps no subscriptions across connections, so
        // the caller has to subscribe again after each Connected event. The last argument is the
        // pointer the callbacks cast back to Link.
        mosq_ = lib_.mosquitto_new(id.c_str(), true, this);
        closeOnExecSince(before);
        setUpLogin(lib_, mosq_, login_);
        lib_.mosquitto_connect_callback_set(
            mosq_, [](mosquitto*, void* l, int rc) { static_cast<Link*>(l)->onConnect(rc); });
        lib_.mosquitto_disconnect_callback_set(
            mosq_, [](mosquitto*, void* l, int rc) { static_cast<Link*>(l)->onDisconnect(rc); });
        lib_.mosquitto_publish_callback_set(
            mosq_, [](mosquitto*, void* l, int mid) { static_cast<Link*>(l)->acknowledged_ = mid; });
        lib_.mosquitto_message_callback_set(mosq_,
            [](mosquitto*, void* l, const mosquitto_message* m) { static_cast<Link*>(l)->onMessage(*m); });
    }

    int socket() const override { return lib_.mosquitto_socket(mosq_); }
    bool wantWrite() const override { return socket() >= 0 && lib_.mosquitto_want_write(mosq_); }

    // How long the caller may sleep before service() is due: kServiceEvery with a socket, else the
    // time left until nextAttempt_, and zero once that has passed. Rounding up matters: 0.4 ms
    // left gives 1 ms, where rounding down would give 0 and wake the caller too early, over and
    // over.
    std::chrono::milliseconds wait() const override
    {
        const auto now = Clock::now();
        const auto until = socket() >= 0 ? now + kServiceEvery : nextAttempt_;
        return std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
    }

    void service(std::vector<Event>& events) override
    {
        // The callbacks run inside the library calls below and reach the caller's vector through
        // this pointer; it is cleared again at the end because the vector is only borrowed.
        events_ = &events;
        if (socket() < 0) {
            if (Clock::now() >= nextAttempt_)
                connect();
        } else {
            int rc = lib_.mosquitto_loop_read(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && wantWrite())
                rc = lib_.mosquitto_loop_write(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                lib_.mosquitto_loop_misc(mosq_);
            // A TLS error before the login was accepted is taken as a refused certificate, which
            // has its own line and retry time. Once up_ is set, the same code counts as an
            // ordinary loss.
            if (rc == MOSQ_ERR_TLS && !up_)
                refused(certificateRefusedLine(login_));
            else if (rc != MOSQ_ERR_SUCCESS && socket() >= 0)
                lib_.mosquitto_disconnect(mosq_);
            // The disconnect callback may have reported the loss already; lost() clears up_, so
            // this catches only the case where it did not and nothing is reported twice.
            if (socket() < 0 && up_)
                lost(rc);
        }
        events_ = nullptr;
    }

    // True means that the library accepted the message, not that the broker has it: at QoS 1 the
    // acknowledgement comes later, through service().
    bool publish(const std::string& topic, std::string_view payload, bool retained) override
    {
        return up_
            && lib_.mosquitto_publish(
                   mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retained)
            == MOSQ_ERR_SUCCESS;
    }

    void subscribe(const std::vector<std::string>& topics) override
    {
        // The C interface wants non-const pointers. They point into the caller's strings, which
        // need to live only for this call.
        std::vector<char*> filters;
        for (const std::string& t : topics)
            filters.push_back(const_cast<char*>(t.c_str()));
        lib_.mosquitto_subscribe_multiple(mosq_, nullptr, int(filters.size()), filters.data(), 1, 0, nullptr);
    }

    // Publishes a last payload, retained, on the will's topic, since a broker discards the will
    // after a regular disconnect. It then runs service() until that message is acknowledged, the
    // socket is gone or the time is up. When not connected it returns at once.
    void close(std::string_view payload, std::chrono::milliseconds within) override
    {
        int mid = 0;
        if (!up_
            || lib_.mosquitto_publish(
                   mosq_, &mid, willTopic_.c_str(), int(payload.size()), payload.data(), 1, true)
                != MOSQ_ERR_SUCCESS)
            return;
        const auto deadline = Clock::now() + within;
        std::vector<Event> ignored;
        while (acknowledged_ != mid && socket() >= 0 && Clock::now() < deadline) {
            // The 20 ms limit lets the loop look at the deadline again even when the broker stays
            // silent.
            pollfd fd { socket(), short(POLLIN | (wantWrite() ? POLLOUT : 0)), 0 };
            ::poll(&fd, 1, 20);
            service(ignored);
        }
        lib_.mosquitto_disconnect(mosq_);
        lib_.mosquitto_loop_write(mosq_, 1);
    }

    std::string brokerText() const override { return mqtt::brokerText(login_.broker); }

private:
    // Outside service() there is no vector to fill, so the event is dropped.
    void say(Event::Kind kind, std::string line = {})
    {
        if (events_)
            events_->push_back(Event { kind, std::move(line), {}, {}, 0, false });
    }

    void connect()
    {
        // The will travels in the CONNECT packet, so it must be set before the connection is
        // started.
        lib_.mosquitto_will_set(
            mosq_, willTopic_.c_str(), int(willPayload_.size()), willPayload_.data(), 1, true);
        std::string reason;
        const int rc = connectToBroker(lib_, mosq_, login_.broker, kKeepAlive, reason);
        if (rc == MOSQ_ERR_SUCCESS)
            return; // CONNACK to come
        if (rc == MOSQ_ERR_TLS)
            return refused(certificateRefusedLine(login_));
        notReached(reason);
    }

    void notReached(const std::string& reason)
    {
        // The present backoff_ is used for this wait and doubled only afterwards, so the first
        // failure waits kFirstBackoff, the second twice that, up to kLongestBackoff.
        down("mqtt: the broker " + brokerText() + " is not reached: " + reason + "; trying again every "
                + std::to_string(kLongestBackoff.count()) + " s at most",
            backoff_);
        backoff_ = std::min<Clock::duration>(backoff_ * 2, kLongestBackoff);
    }

    // For a login or certificate the broker link cannot get past: the wait is the fixed
    // kRefusedRetry and backoff_ is left alone. up_ is still false here, so a disconnect callback
    // that follows does not report a loss as well.
    void refused(const std::string& line)
    {
        if (socket() >= 0)
            lib_.mosquitto_disconnect(mosq_);
        down(line, kRefusedRetry);
    }

    // Down until retry: the line is said once for as long as it stays the same.
    void down(const std::string& line, Clock::duration retry)
    {
        up_ = false;
        nextAttempt_ = Clock::now() + retry;
        // Repeated attempts that fail for the same reason give one event. onConnect() empties
        // lastLine_, so the same failure after a working connection is said again.
        if (line != lastLine_)
            say(Event::Lost, line);
        lastLine_ = line;
    }

    void lost(int rc)
    {
        up_ = false;
        backoff_ = kFirstBackoff;
        down("mqtt: the connection to the broker " + brokerText() + " was lost ("
                + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : lib_.mosquitto_strerror(rc)) + ")",
            kFirstBackoff);
    }

    // Runs when CONNACK arrives; a successful connect call alone does not set up_. A code other
    // than 0 is the broker's refusal of the login.
    void onConnect(int rc)
    {
        if (rc != 0)
            return refused(loginRefusedLine(login_, lib_.mosquitto_connack_string(rc)));
        up_ = true;
        backoff_ = kFirstBackoff;
        lastLine_.clear();
        say(Event::Connected);
    }

    void onDisconnect(int rc)
    {
        // After refused() or a loss already handled up_ is false, and nothing more is said.
        if (up_)
            lost(rc);
    }

    void onMessage(const mosquitto_message& m)
    {
        if (!m.topic || m.payloadlen < 0 || !events_)
            return;
        const size_t size = size_t(m.payloadlen);
        // At most maxPayload_ bytes are kept, but the full size goes along so that the receiver
        // can tell a cut payload: with a limit of 100, a message of 150 bytes arrives as 100 bytes
        // and size 150.
        events_->push_back(Event { Event::Message, {}, m.topic,
            std::string(static_cast<const char*>(m.payload), std::min(size, maxPayload_)), size, m.retain });
    }

    const Mosquitto& lib_;
    const Login login_;
    const std::string willTopic_, willPayload_;
    const size_t maxPayload_;
    mosquitto* mosq_ = nullptr;
    std::vector<Event>* events_ = nullptr; // during service()
    bool up_ = false;
    int acknowledged_ = -1; // the mid of the last publish the broker took
    // Starts at the clock's epoch, which has passed, so the first service() connects without
    // waiting.
    Clock::time_point nextAttempt_ {};
    Clock::duration backoff_ = kFirstBackoff;
    std::string lastLine_;
};

} // namespace

Outcome openBrokerLink(const SettingMap& settings, const std::string& idPrefix, const std::string& willTopic,
    const std::string& willPayload, size_t maxPayload, std::unique_ptr<BrokerLink>& out)
{
    Login login;
    // The settings are checked before the library is loaded, so a mistake in them is reported even
    // where libmosquitto is absent. out is set only on success.
    if (Outcome o = loginFrom(settings, login); !o.ok())
        return o;
    const Mosquitto* lib = nullptr;
    if (Outcome o = loadMosquitto(lib); !o.ok())
        return o;
    out = std::make_unique<Link>(
        *lib, std::move(login), clientId(idPrefix.c_str()), willTopic, willPayload, maxPayload);
    return {};
}

std::string jsonText(std::string_view text)
{
    return jsonString(text);
}

} // namespace inpout32
