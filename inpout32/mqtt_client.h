// SPDX-License-Identifier: MIT
// The mqtt backend's client: one thread per process that owns the
// libmosquitto client and the reconciler, and the state it shares with the
// callers. Out32's callers only record the byte they want and wake the
// thread; the thread connects (with a bounded backoff), subscribes, feeds
// the reconciler what the broker delivers and publishes what it answers.
//
// Contract
// - The thread, its mosquitto client and its Reconciler are touched by the
//   thread only; callers see a Status copied under the client's mutex.
// - Fork: a child has no client thread. The backend notices the pid at the
//   child's first call and makes a new Client, with its own client id; the
//   parent's is abandoned untouched (its socket and locks are the parent's).
// - Every descriptor is close-on-exec: the eventfd from the start, the
//   broker's socket right after each connect.
// - The password is given to libmosquitto only; it is in no Status, line
//   or diagnostic.
#ifndef INPOUT32_MQTT_CLIENT_H
#define INPOUT32_MQTT_CLIENT_H

#include "inpout32/mqtt_family.h"
#include "inpout32/mqtt_library.h"
#include "inpout32/mqtt_mapping.h"
#include "inpout32/mqtt_support.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace inpout32::mqtt {

constexpr int kKeepAlive = 30; // seconds, as the plugs themselves use
// A broker not reached is tried again after kFirstBackoff, doubling up to
// kLongestBackoff; a refused login or certificate after kRefusedRetry.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLongestBackoff = std::chrono::seconds(5);
constexpr auto kRefusedRetry = std::chrono::seconds(30);

// The broker and how to log in to it: mqtt_broker, mqtt_user,
// mqtt_password and mqtt_cafile, as the backend and lamp-mqtt read them.
struct Login {
    Broker broker;
    std::string user, password, cafile;
};

// The login from the settings; Unusable, naming mqtt_broker, when it does
// not parse (the rest is still filled in).
Outcome loginFrom(const SettingMap& settings, Login& out);

// Gives mosq the user, the password and TLS before its first connect. TLS
// is verified with the host name checked, always: no setting turns that off.
void setUpLogin(const Mosquitto& lib, mosquitto* mosq, const Login& login);

// Starts mosq's connection to broker, the descriptors libmosquitto opens
// for it made close-on-exec: MOSQ_ERR_SUCCESS (its CONNACK to come), or the
// error and, in reason, why the broker was not reached.
int connectToBroker(
    const Mosquitto& lib, mosquitto* mosq, const Broker& broker, int keepAlive, std::string& reason);

// The lines of a refused login (connack: the broker's reason) and of a
// refused certificate, each naming the settings to check.
std::string loginRefusedLine(const Login& login, const char* connack);
std::string certificateRefusedLine(const Login& login);

struct ClientSettings : Login {
    Mapping mapping;
};

// What the thread last knew.
struct Status {
    enum Link {
        Connecting, // no attempt has ended yet
        Up, // connected and subscribed
        Down, // not reached, or lost; retried within 5 s
        NotAuthorised, // retried after 30 s
        CertificateRefused, // retried after 30 s
    };
    Link link = Connecting;
    std::string why; // the line said for Down, NotAuthorised, CertificateRefused
    Availability availability = Availability::Unknown;
    std::vector<std::optional<bool>> reported; // per mapped channel, since connecting
    std::vector<std::optional<bool>> acknowledged; // the last command the broker took, per channel
};

class Client {
public:
    // Starts the thread; the client is never destroyed (its thread may be
    // inside a network call at exit).
    Client(const Mosquitto& library, ClientSettings settings);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pid_t pid() const { return pid_; }
    // Records the byte; the thread delivers it. Never waits on the network.
    void want(uint8_t value);
    // Waits until done(status) or deadline; the last status either way.
    Status waitFor(
        const std::function<bool(const Status&)>& done, std::chrono::steady_clock::time_point deadline);

    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

private:
    struct Thread;
    friend struct Thread;

    const Mosquitto& lib_;
    const ClientSettings settings_;
    const pid_t pid_;
    int wakeFd_ = -1; // eventfd: a new wanted byte

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<uint8_t> wanted_; // guarded by mutex_
    Status status_; // guarded by mutex_
};

} // namespace inpout32::mqtt

#endif
