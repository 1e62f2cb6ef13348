// SPDX-License-Identifier: MIT
#include "inpout32/mqtt_client.h"

#include "inpout32/mqtt_json.h"
#include "inpout32/mqtt_reconciler.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace inpout32::mqtt {

// The longest the thread sleeps: libmosquitto's keep-alive is run from here.
constexpr auto kLongestSleep = std::chrono::seconds(1);

// The thread's own half of the client. run() drives libmosquitto by hand, so the callbacks below
// are called from inside its calls to the library, on the same thread, and these fields need no
// lock. What callers share is reached under c.mutex_: the wanted byte in takeWanted(), the status
// in share().
struct Client::Thread {
    Client& c;
    const Mosquitto& lib;
    mosquitto* mosq = nullptr;
    Reconciler reconciler;
    Requester requester;
    std::string broker; // as diagnostics name it
    Status status; // copied to c.status_ after each change
    bool subscribed = false;
    int subscribeMid = -1;
    std::map<int, std::pair<size_t, bool>> commands; // mid -> channel, state, until acknowledged
    // Shelly: request id -> relay, state of a Switch.Set not yet answered.
    // A Shelly notifies only changes, so the answer to a Set that changed
    // nothing is the only confirmation it gives.
    std::map<unsigned, std::pair<unsigned, bool>> shellySets;
    Clock::time_point nextAttempt {};
    Clock::duration backoff = kFirstBackoff;

    explicit Thread(Client& client)
        : c(client)
        , lib(client.lib_)
        , reconciler(client.settings_.mapping)
        , requester { clientId("inpout32"), 1 }
        , broker(brokerText(client.settings_.broker))
    {
        status.reported.resize(client.settings_.mapping.channels.size());
        status.acknowledged.resize(status.reported.size());
    }

    // The status is put together without the lock, which is held just for the copy. The
    // notification follows the copy, so a caller woken in waitFor() tests the new status.
    void share()
    {
        for (size_t i = 0; i < status.reported.size(); ++i)
            status.reported[i] = reconciler.reported(i);
        status.availability = reconciler.deviceAvailability();
        {
            std::lock_guard<std::mutex> lock(c.mutex_);
            c.status_ = status;
        }
        c.changed_.notify_all();
    }

    // A failure: its line said once, the link and the next try set.
    void failed(Status::Link link, const std::string& why, Clock::duration retry)
    {
        status.link = link;
        status.why = why;
        // run() makes no further attempt before this time.
        nextAttempt = Clock::now() + retry;
        diagnoseOnce(why);
        share();
    }

    void setUp()
    {
        const ClientSettings& s = c.settings_;
        // The descriptors open beforehand are listed so that those mosquitto_new adds can be told
        // apart and closed on exec.
        const std::set<int> before = openDescriptors();
        // The client id is also the src of Shelly requests. The session is a clean one: the broker
        // keeps no subscription for it, so onConnect subscribes anew after each connect. The last
        // argument, this, comes back to the callbacks as t.
        mosq = lib.mosquitto_new(requester.src.c_str(), true, this);
        closeOnExecSince(before);
        setUpLogin(lib, mosq, s);
        lib.mosquitto_connect_callback_set(
            mosq, [](mosquitto*, void* t, int rc) { static_cast<Thread*>(t)->onConnect(rc); });
        lib.mosquitto_disconnect_callback_set(
            mosq, [](mosquitto*, void* t, int rc) { static_cast<Thread*>(t)->onDisconnect(rc); });
        lib.mosquitto_subscribe_callback_set(mosq,
            [](mosquitto*, void* t, int mid, int, const int*) { static_cast<Thread*>(t)->onSubscribe(mid); });
        lib.mosquitto_publish_callback_set(
            mosq, [](mosquitto*, void* t, int mid) { static_cast<Thread*>(t)->onPublish(mid); });
        lib.mosquitto_message_callback_set(mosq,
            [](mosquitto*, void* t, const mosquitto_message* m) { static_cast<Thread*>(t)->onMessage(*m); });
    }

    // Success here means just that the attempt is under way: the link becomes Up in onSubscribe,
    // after onConnect has had the broker's answer.
    void connect()
    {
        std::string reason;
        const int rc = connectToBroker(lib, mosq, c.settings_.broker, kKeepAlive, reason);
        if (rc == MOSQ_ERR_SUCCESS)
            return; // CONNACK to come
        if (rc == MOSQ_ERR_TLS)
            return certificateRefused();
        notReached(reason);
    }

    void notReached(const std::string& reason)
    {
        // The retry uses the present backoff, which is doubled afterwards: 250 ms, 500 ms, 1 s, 2
        // s, 4 s, then 5 s from there on.
        failed(Status::Down,
            "mqtt: the broker " + broker + " is not reached: " + reason + "; trying again every "
                + std::to_string(kLongestBackoff.count()) + " s at most",
            backoff);
        backoff = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
    }

    void certificateRefused()
    {
        failed(Status::CertificateRefused, certificateRefusedLine(c.settings_), kRefusedRetry);
    }

    // Called with the broker's answer to the login. A refusal sets a link that onDisconnect leaves
    // alone, so its reason and its 30 s wait outlast the closing of the connection.
    void onConnect(int rc)
    {
        if (rc != 0) {
            failed(Status::NotAuthorised, loginRefusedLine(c.settings_, lib.mosquitto_connack_string(rc)),
                kRefusedRetry);
            return;
        }
        const std::vector<std::string> topics = subscriptions(c.settings_.mapping, requester);
        // The filters point into the strings of topics, which must stay unchanged until the call
        // returns. The cast is for the C signature; the 1 passed after them is the QoS.
        std::vector<char*> filters;
        for (const std::string& t : topics)
            filters.push_back(const_cast<char*>(t.c_str()));
        lib.mosquitto_subscribe_multiple(
            mosq, &subscribeMid, int(filters.size()), filters.data(), 1, 0, nullptr);
    }

    // Subscribed first, then connected: the first command's confirmation
    // cannot be missed.
    void onSubscribe(int mid)
    {
        // Only the acknowledgement of the latest subscribe request counts.
        if (mid != subscribeMid)
            return;
        subscribed = true;
        // The backoff starts over here and not in connect(), so a broker that accepts a connection
        // but never gets as far as the subscription does not reset it.
        backoff = kFirstBackoff;
        status.link = Status::Up;
        status.why.clear();
        reconciler.connected(true);
        reconcile();
    }

    void onDisconnect(int rc)
    {
        // The reconciler was told of a connection only if the subscription was acknowledged, so it
        // is told of a loss in that case alone.
        if (subscribed)
            reconciler.connected(false);
        subscribed = false;
        // Commands and requests of the lost connection are forgotten, since nothing that comes
        // later may confirm them.
        commands.clear();
        shellySets.clear();
        // A link already NotAuthorised, CertificateRefused or Down keeps its own reason and retry
        // time. Without this test a refused login would be tried again after 250 ms instead of 30
        // s.
        if (status.link == Status::Up || status.link == Status::Connecting) {
            status.link = Status::Down;
            status.why = "mqtt: the connection to the broker " + broker + " was lost ("
                + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : lib.mosquitto_strerror(rc)) + ")";
            nextAttempt = Clock::now() + kFirstBackoff;
        }
        share();
    }

    // At QoS 1 this comes once the broker has acknowledged the message. It says that the broker
    // took the command, not that the plug switched. Queries are not in commands, so theirs end at
    // the lookup.
    void onPublish(int mid)
    {
        const auto it = commands.find(mid);
        if (it == commands.end())
            return;
        status.acknowledged.at(it->second.first) = it->second.second;
        commands.erase(it);
        share();
    }

    void onMessage(const mosquitto_message& m)
    {
        // The length is a signed int, so a negative one is turned away before the cast could make
        // it huge.
        if (!m.topic || m.payloadlen < 0 || size_t(m.payloadlen) > kMaxPayload)
            return;
        const std::string_view payload(static_cast<const char*>(m.payload), size_t(m.payloadlen));
        const Report r = parseReport(c.settings_.mapping, requester, m.topic, payload);
        // The answer to a Switch.Set arrives on the same topic as that to a Switch.GetStatus but
        // carries no output, so parseReport finds nothing in it. It is matched by its request id
        // instead.
        if (r.empty() && c.settings_.mapping.family == Family::Shelly && m.topic == requester.src + "/rpc")
            return shellyAnswer(payload);
        for (const auto& [number, on] : r.states)
            reconciler.report(number, on);
        // Unknown means that this message does not say, and must not wipe out what an earlier one
        // said.
        if (r.availability != Availability::Unknown)
            reconciler.availability(r.availability);
        if (!r.empty())
            reconcile(); // a correction leaves now, within the tick of its report
    }

    // {"id":N,...,"result":{...}} to our Switch.Set N: the relay is as commanded.
    void shellyAnswer(std::string_view payload)
    {
        const std::optional<Json> json = parseJson(payload);
        const Json* id = json ? json->member("id") : nullptr;
        // An entry is found only if the payload parsed and had an id, so json holds a value in the
        // lines after the check.
        const auto set = id && id->index() ? shellySets.find(*id->index()) : shellySets.end();
        if (set == shellySets.end())
            return;
        // An answer without a result confirms nothing, but its request is over and the entry goes
        // all the same.
        if (json->member("result"))
            reconciler.report(set->second.first, set->second.second);
        shellySets.erase(set);
        reconcile();
    }

    void say(Event e)
    {
        const std::string device = deviceText(c.settings_.mapping);
        switch (e) {
        case Event::Fighting:
            return diagnoseOnce("mqtt: something else keeps switching " + device
                + " (more than 10 corrections in a minute); correcting it at most every 30 s");
        case Event::Offline:
            return diagnoseOnce(offlineLine(c.settings_.mapping));
        case Event::BackOnline:
            return diagnoseOnce("mqtt: " + device + " is back online");
        }
    }

    // Asks the reconciler what is due now, says its events and publishes its commands and queries.
    // It ends in share(), so callers that changed the reconciler need not share the status
    // themselves.
    void reconcile()
    {
        const Step s = reconciler.step(Clock::now());
        for (const Event e : s.events)
            say(e);
        const Mapping& mapping = c.settings_.mapping;
        for (const Action& a : s.actions) {
            const Message msg = a.kind == Action::Command ? commandMessage(mapping, a.index, a.on, requester)
                                                          : queryMessage(mapping, a.index, requester);
            if (mapping.family == Family::Shelly && a.kind == Action::Command) {
                // Bounds the map to 65 entries. An answer to a request dropped here finds no entry
                // and is ignored.
                if (shellySets.size() > 64) // answers that never came
                    shellySets.clear();
                shellySets[requester.requestId] = { mapping.channels[a.index].number, a.on };
            }
            // Counted up after the message was built and its entry stored, so both carry the same
            // id: the first message has id 1, the next one 2.
            ++requester.requestId;
            int mid = 0;
            // QoS 1, never retained: a retained command would switch the
            // plug again at each of its reconnects.
            if (lib.mosquitto_publish(
                    mosq, &mid, msg.topic.c_str(), int(msg.payload.size()), msg.payload.data(), 1, false)
                    == MOSQ_ERR_SUCCESS
                && a.kind == Action::Command)
                commands[mid] = { a.index, a.on };
        }
        share();
    }

    // Empties the eventfd first and reads the byte second. want() stores the byte before it writes
    // to the eventfd, so a byte stored after this read leaves the eventfd readable and wakes the
    // thread again. In the other order a wake-up could be lost.
    void takeWanted()
    {
        uint64_t n = 0;
        // The eventfd does not block: the read after the one that resets its counter fails, and
        // the loop ends.
        while (::read(c.wakeFd_, &n, sizeof n) > 0) { }
        std::optional<uint8_t> wanted;
        {
            std::lock_guard<std::mutex> lock(c.mutex_);
            wanted = c.wanted_;
        }
        if (wanted)
            reconciler.want(*wanted);
        reconcile();
    }

    void run()
    {
        setUp();
        // Picks up a byte wanted before the thread got here, ahead of the first connection.
        takeWanted();
        for (;;) {
            auto now = Clock::now();
            // A negative socket means no connection. nextAttempt starts at the clock's epoch, so
            // the first attempt is made at once.
            if (lib.mosquitto_socket(mosq) < 0 && now >= nextAttempt)
                connect();
            // Asked anew, because connect() may just have opened the socket.
            const int fd = lib.mosquitto_socket(mosq);
            auto until = now + kLongestSleep;
            if (fd < 0)
                until = std::min(until, nextAttempt);
            if (const auto due = reconciler.nextDue())
                until = std::min(until, *due);
            // POLLOUT is asked for only while output is waiting: an idle socket is nearly always
            // writable, and poll would return at once, again and again.
            pollfd fds[2] = { { c.wakeFd_, POLLIN, 0 },
                { fd, short(POLLIN | (lib.mosquitto_want_write(mosq) ? POLLOUT : 0)), 0 } };
            // Rounded up, because poll counts whole milliseconds: with 0.4 ms left, rounding down
            // would give 0 and spin until the time came. A time already past becomes 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(until - now, Clock::duration::zero()));
            ::poll(fds, fd >= 0 ? 2 : 1, int(wait.count()));
            if (fds[0].revents & POLLIN)
                takeWanted();
            if (fd >= 0) {
                int rc = MOSQ_ERR_SUCCESS;
                if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                    rc = lib.mosquitto_loop_read(mosq, 1);
                // The read may have closed the socket, or its callbacks may have queued messages,
                // so both are asked again before writing.
                if (rc == MOSQ_ERR_SUCCESS && lib.mosquitto_socket(mosq) >= 0
                    && lib.mosquitto_want_write(mosq))
                    rc = lib.mosquitto_loop_write(mosq, 1);
                if (rc == MOSQ_ERR_SUCCESS)
                    lib.mosquitto_loop_misc(mosq);
                // A TLS error before the subscription is taken as a refused certificate; later it
                // is an ordinary loss, left to onDisconnect. Standing after the loop calls, this
                // replaces a Down with its short retry that onDisconnect may have set meanwhile.
                if (rc == MOSQ_ERR_TLS && !subscribed)
                    certificateRefused();
            }
            // Work that falls due by time alone, with no message or wanted byte to set it off.
            if (reconciler.nextDue() && *reconciler.nextDue() <= Clock::now())
                reconcile();
        }
    }
};

Client::Client(const Mosquitto& library, ClientSettings settings)
    : lib_(library)
    , settings_(std::move(settings))
    , pid_(::getpid())
    , wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Sized before the thread starts, so a caller may index the status by channel even before the
    // first share().
    status_.reported.resize(settings_.mapping.channels.size());
    status_.acknowledged.resize(status_.reported.size());
    // Signals are the application's: the thread blocks them all from its start.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so the mask is set before the start and the
    // caller's own put back after it.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] {
        // Linux takes at most 15 characters here and refuses a longer name.
        pthread_setname_np(pthread_self(), "inpout32 mqtt");
        (new Thread(*this))->run(); // kept to the end, as the thread is
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Client::want(uint8_t value)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Repeating the byte last recorded neither wakes the thread nor makes it reconcile.
        if (wanted_ == value)
            return;
        wanted_ = value;
    }
    const uint64_t one = 1;
    posix::retryOnInterrupt([&] { return ::write(wakeFd_, &one, sizeof one); });
}

Status Client::waitFor(const std::function<bool(const Status&)>& done, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // done is called with mutex_ held, so it must not call want() or waitFor() on this client.
    // With a deadline already past it is still tested, and the present status comes back.
    changed_.wait_until(lock, deadline, [&] { return done(status_); });
    return status_;
}

} // namespace inpout32::mqtt
