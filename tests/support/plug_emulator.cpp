// SPDX-License-Identifier: MIT
// plug_emulator: a smart plug of one family on a real broker, for the mqtt
// backend's tests; libmosquitto, no Qt.
//
//   plug_emulator --family tasmota|shelly|z2m --name NAME [--relays 1..8]
//       [--host H] [--port P] [--user U --password P] [--cafile F]
//       [--plain-availability] [--insecure]
//
// It keeps its relays (all off at start), answers commands and queries as
// its family does, and publishes its availability retained, with the
// opposite as its will. Independent of the library on purpose: it reads
// the requests with patterns of its own, so a fault in the library's
// reader cannot hide in a double that shares it.
//
// Control, one line each on stdin; each is answered "ok <line>" on stdout
// once what it published has been written to the broker:
//   press N          the device's button: toggles relay N and reports it
//   set N on|off     changes relay N without a report (a change nobody saw)
//   silent on|off    publishes no reports (commands still switch)
//   ignore on|off    ignores commands (queries are still answered)
//   late MS          answers every command and query MS ms late
//   offline          drops the connection without a goodbye: the broker
//                    publishes the will
//   online           connects again (answered once subscribed)
//   state            answered "state 0110": relay 1 first
//   mark TEXT        publishes TEXT on emulator/mark after all before it
// Besides its relays' commands it answers Tasmota's STATUS and, as its own
// zigbee2mqtt bridge, zigbee2mqtt/bridge/request/health_check: answers on
// topics of their own, which tests use to know that all before is done.
// "ready" on stdout when first subscribed; EOF or "quit" ends it.
#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Family { Tasmota, Shelly, Z2m };

struct Publish {
    Clock::time_point due;
    std::string topic, payload;
};

struct Options {
    Family family = Family::Tasmota;
    std::string name;
    unsigned relays = 1;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string user, password, cafile;
    bool plainAvailability = false;
    bool insecure = false; // the broker's certificate is for another host
};

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Emulator {
public:
    explicit Emulator(const Options& o)
        : o_(o)
        , relays_(o.relays, false)
    {
    }

    int run();

    void connected(int rc);
    void subscribed();
    void message(const mosquitto_message* msg);

private:
    std::string availabilityTopic() const;
    std::string availabilityPayload(bool online) const;
    // A report or an answer: after the "late" delay, unless silent.
    void answer(const std::string& topic, const std::string& payload);
    void send(const std::string& topic, const std::string& payload, bool retain = false, int qos = 0);
    void flush();
    void reportRelay(unsigned n, const char* source);
    void control(const std::string& line);
    void say(const std::string& line);

    void tasmota(const std::string& command, const std::string& payload);
    void shelly(const std::string& payload);
    void z2m(const std::string& leaf, const std::string& payload);
    std::string z2mState() const;

    Options o_;
    std::vector<bool> relays_;
    mosquitto* m_ = nullptr;
    bool up_ = false; // connected and acknowledged
    bool offline_ = false; // told to stay away
    bool readySaid_ = false;
    std::string answerOnSubscribe_;
    bool silent_ = false, ignore_ = false, quit_ = false;
    std::chrono::milliseconds late_ { 0 };
    std::deque<Publish> queue_;
};

std::string Emulator::availabilityTopic() const
{
    switch (o_.family) {
    case Family::Tasmota:
        return "tele/" + o_.name + "/LWT";
    case Family::Shelly:
        return o_.name + "/online";
    case Family::Z2m:
        return "zigbee2mqtt/" + o_.name + "/availability";
    }
    return {};
}

std::string Emulator::availabilityPayload(bool online) const
{
    switch (o_.family) {
    case Family::Tasmota:
        return online ? "Online" : "Offline";
    case Family::Shelly:
        return online ? "true" : "false";
    case Family::Z2m:
        if (o_.plainAvailability)
            return online ? "online" : "offline";
        return online ? R"({"state":"online"})" : R"({"state":"offline"})";
    }
    return {};
}

void Emulator::say(const std::string& line)
{
    std::cout << line << std::endl;
}

void Emulator::send(const std::string& topic, const std::string& payload, bool retain, int qos)
{
    std::cerr << "plug_emulator: publish " << topic << " " << payload << (retain ? " (retained)" : "")
              << "\n";
    mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, retain);
}

void Emulator::answer(const std::string& topic, const std::string& payload)
{
    if (silent_)
        return;
    queue_.push_back({ Clock::now() + late_, topic, payload });
}

void Emulator::flush()
{
    while (!queue_.empty() && queue_.front().due <= Clock::now() && up_) {
        send(queue_.front().topic, queue_.front().payload);
        queue_.pop_front();
    }
}

void Emulator::connected(int rc)
{
    if (rc != 0) {
        std::cerr << "plug_emulator: connect refused: " << mosquitto_connack_string(rc) << "\n";
        quit_ = true;
        return;
    }
    up_ = true;
    send(availabilityTopic(), availabilityPayload(true), true, 1);
    std::vector<std::string> topics;
    switch (o_.family) {
    case Family::Tasmota:
        topics = { "cmnd/" + o_.name + "/#" };
        break;
    case Family::Shelly:
        topics = { o_.name + "/rpc" };
        break;
    case Family::Z2m:
        topics = { "zigbee2mqtt/" + o_.name + "/set", "zigbee2mqtt/" + o_.name + "/get",
            "zigbee2mqtt/bridge/request/health_check" };
        break;
    }
    // One SUBSCRIBE, so that its one acknowledgement means all are in place.
    std::vector<char*> filters;
    for (std::string& t : topics)
        filters.push_back(t.data());
    mosquitto_subscribe_multiple(m_, nullptr, int(filters.size()), filters.data(), 0, 0, nullptr);
    // As the devices do after connecting: Tasmota and zigbee2mqtt report
    // the state; a Shelly stays quiet until asked or changed.
    if (o_.family == Family::Tasmota)
        for (unsigned n = 1; n <= relays_.size(); ++n)
            reportRelay(n, nullptr);
    if (o_.family == Family::Z2m)
        answer("zigbee2mqtt/" + o_.name, z2mState());
}

void Emulator::subscribed()
{
    if (!readySaid_) {
        readySaid_ = true;
        say("ready");
    }
    if (!answerOnSubscribe_.empty()) {
        say("ok " + answerOnSubscribe_);
        answerOnSubscribe_.clear();
    }
}

// Tasmota names a single relay POWER, whichever way it was addressed.
void Emulator::reportRelay(unsigned n, const char* source)
{
    const bool on = relays_[n - 1];
    switch (o_.family) {
    case Family::Tasmota: {
        const std::string key = relays_.size() == 1 ? "POWER" : "POWER" + std::to_string(n);
        answer("stat/" + o_.name + "/RESULT", "{\"" + key + "\":\"" + (on ? "ON" : "OFF") + "\"}");
        answer("stat/" + o_.name + "/" + key, on ? "ON" : "OFF");
        break;
    }
    case Family::Shelly: {
        const std::string id = std::to_string(n - 1);
        answer(o_.name + "/events/rpc",
            "{\"src\":\"" + o_.name + "\",\"dst\":\"" + o_.name
                + "/events\",\"method\":\"NotifyStatus\",\"params\":{\"ts\":1700000000.00,\"switch:" + id
                + "\":{\"id\":" + id + ",\"output\":" + (on ? "true" : "false") + ",\"source\":\""
                + (source ? source : "init") + "\"}}}");
        break;
    }
    case Family::Z2m:
        answer("zigbee2mqtt/" + o_.name, z2mState());
        break;
    }
}

std::string Emulator::z2mState() const
{
    std::string s = "{";
    for (unsigned n = 1; n <= relays_.size(); ++n)
        s += (relays_.size() == 1 ? std::string("\"state\"") : "\"state_l" + std::to_string(n) + "\"") + ":\""
            + (relays_[n - 1] ? "ON" : "OFF") + "\",";
    return s + "\"linkquality\":120}";
}

void Emulator::tasmota(const std::string& command, const std::string& rawPayload)
{
    const std::string cmd = upper(command);
    if (cmd == "STATUS") {
        unsigned power = 0;
        for (size_t i = 0; i < relays_.size(); ++i)
            power |= unsigned(relays_[i]) << i;
        answer("stat/" + o_.name + "/STATUS",
            "{\"Status\":{\"Module\":1,\"DeviceName\":\"" + o_.name + "\",\"Topic\":\"" + o_.name
                + "\",\"Power\":" + std::to_string(power) + "}}");
        return;
    }
    if (cmd.rfind("POWER", 0) != 0)
        return; // another command: none of this plug's business here
    const std::string digits = cmd.substr(5);
    unsigned n = 1;
    if (!digits.empty()) {
        n = digits.size() == 1 && digits[0] >= '1' && digits[0] <= '9' ? unsigned(digits[0] - '0') : 0;
        if (n == 0 || n > relays_.size()) {
            answer("stat/" + o_.name + "/RESULT", R"({"Command":"Unknown"})");
            return;
        }
    }
    const std::string p = upper(rawPayload);
    if (p.empty()) {
        reportRelay(n, nullptr);
        return;
    }
    if (ignore_)
        return;
    if (p == "ON" || p == "1" || p == "TRUE")
        relays_[n - 1] = true;
    else if (p == "OFF" || p == "0" || p == "FALSE")
        relays_[n - 1] = false;
    else if (p == "TOGGLE" || p == "2")
        relays_[n - 1] = !relays_[n - 1];
    else
        return;
    reportRelay(n, nullptr);
}

void Emulator::shelly(const std::string& payload)
{
    std::smatch m;
    std::string method, src, requestId = "null";
    if (std::regex_search(payload, m, std::regex(R"re("method"\s*:\s*"([^"]*)")re")))
        method = m[1];
    if (std::regex_search(payload, m, std::regex(R"re("src"\s*:\s*"([^"]*)")re")))
        src = m[1];
    std::string params, outer = payload;
    if (std::regex_search(payload, m, std::regex(R"re("params"\s*:\s*\{([^}]*)\})re"))) {
        params = m[1];
        outer = std::string(m.prefix()) + std::string(m.suffix());
    }
    if (std::regex_search(outer, m, std::regex(R"re("id"\s*:\s*(\d+))re")))
        requestId = m[1];
    if (src.empty())
        return; // a Shelly drops a request without src: it could not answer
    const std::string head = "{\"id\":" + requestId + ",\"src\":\"" + o_.name + "\",\"dst\":\"" + src + "\",";
    const std::string replyTopic = src + "/rpc";
    long id = -1;
    if (std::regex_search(params, m, std::regex(R"re("id"\s*:\s*(\d+))re")))
        id = std::atol(m[1].str().c_str());
    if (method != "Switch.Set" && method != "Switch.Toggle" && method != "Switch.GetStatus") {
        answer(replyTopic, head + R"("error":{"code":404,"message":"No handler for )" + method + "\"}}");
        return;
    }
    if (id < 0 || id >= long(relays_.size())) {
        answer(replyTopic,
            head + R"("error":{"code":-105,"message":"Argument 'id', value )" + std::to_string(id)
                + " not found!\"}}");
        return;
    }
    const unsigned n = unsigned(id) + 1;
    if (method == "Switch.GetStatus") {
        answer(replyTopic,
            head + "\"result\":{\"id\":" + std::to_string(id) + ",\"source\":\"init\",\"output\":"
                + (relays_[n - 1] ? "true" : "false") + ",\"apower\":0.0,\"voltage\":230.1}}");
        return;
    }
    if (ignore_)
        return;
    const bool was = relays_[n - 1];
    bool on = !was;
    if (method == "Switch.Set") {
        if (!std::regex_search(params, m, std::regex(R"re("on"\s*:\s*(true|false))re")))
            return answer(
                replyTopic, head + R"("error":{"code":-103,"message":"Missing required argument 'on'!"}})");
        on = m[1] == "true";
    }
    relays_[n - 1] = on;
    answer(replyTopic, head + "\"result\":{\"was_on\":" + (was ? "true" : "false") + "}}");
    if (on != was)
        reportRelay(n, "MQTT");
}

void Emulator::z2m(const std::string& leaf, const std::string& payload)
{
    if (leaf == "get") {
        answer("zigbee2mqtt/" + o_.name, z2mState());
        return;
    }
    if (ignore_)
        return;
    const std::regex key(R"re("(state(?:_l([1-8]))?)"\s*:\s*"([A-Za-z]+)")re");
    bool changed = false;
    for (auto it = std::sregex_iterator(payload.begin(), payload.end(), key); it != std::sregex_iterator();
         ++it) {
        const std::smatch& m = *it;
        const bool endpoint = m[2].matched;
        // A plug has "state"; a multi-endpoint device has state_l<n> only.
        if (endpoint == (relays_.size() == 1))
            continue;
        const unsigned n = endpoint ? unsigned(std::stoul(m[2])) : 1;
        if (n > relays_.size())
            continue;
        const std::string v = upper(m[3]);
        if (v == "ON")
            relays_[n - 1] = true;
        else if (v == "OFF")
            relays_[n - 1] = false;
        else if (v == "TOGGLE")
            relays_[n - 1] = !relays_[n - 1];
        else
            continue;
        changed = true;
    }
    if (changed)
        answer("zigbee2mqtt/" + o_.name, z2mState());
}

void Emulator::message(const mosquitto_message* msg)
{
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
    std::cerr << "plug_emulator: received " << topic << " " << payload << "\n";
    switch (o_.family) {
    case Family::Tasmota: {
        const std::string prefix = "cmnd/" + o_.name + "/";
        if (topic.rfind(prefix, 0) == 0)
            tasmota(topic.substr(prefix.size()), payload);
        break;
    }
    case Family::Shelly:
        shelly(payload);
        break;
    case Family::Z2m:
        // The bridge of the emulated device answers its health check too.
        if (topic == "zigbee2mqtt/bridge/request/health_check")
            answer("zigbee2mqtt/bridge/response/health_check", R"({"data":{"healthy":true},"status":"ok"})");
        else
            z2m(topic.substr(topic.rfind('/') + 1), payload);
        break;
    }
}

void Emulator::control(const std::string& line)
{
    std::string word, arg;
    const size_t space = line.find(' ');
    word = line.substr(0, space);
    arg = space == std::string::npos ? "" : line.substr(space + 1);
    auto relay = [&](const std::string& text) -> unsigned {
        const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
        return n >= 1 && n <= relays_.size() ? unsigned(n) : 0;
    };
    if (word == "press" && relay(arg)) {
        relays_[relay(arg) - 1] = !relays_[relay(arg) - 1];
        const auto saved = late_;
        late_ = std::chrono::milliseconds(0);
        reportRelay(relay(arg), "button");
        late_ = saved;
    } else if (word == "set" && relay(arg) && arg.find(' ') != std::string::npos) {
        relays_[relay(arg) - 1] = arg.substr(arg.find(' ') + 1) == "on";
    } else if (word == "silent" || word == "ignore") {
        (word == "silent" ? silent_ : ignore_) = arg == "on";
    } else if (word == "late") {
        late_ = std::chrono::milliseconds(std::atol(arg.c_str()));
    } else if (word == "offline") {
        // No DISCONNECT: the broker sees the connection end and publishes the will.
        if (mosquitto_socket(m_) >= 0)
            shutdown(mosquitto_socket(m_), SHUT_RDWR);
        offline_ = true;
        up_ = false;
    } else if (word == "online") {
        if (offline_) {
            offline_ = false;
            answerOnSubscribe_ = line;
            if (mosquitto_reconnect(m_) != MOSQ_ERR_SUCCESS)
                say("error online: cannot reconnect");
            return;
        }
    } else if (word == "state") {
        std::string bits;
        for (bool on : relays_)
            bits += on ? '1' : '0';
        say("state " + bits);
        return;
    } else if (word == "mark") {
        flush();
        send("emulator/mark", arg);
    } else if (word == "quit") {
        quit_ = true;
    } else {
        say("error " + line);
        return;
    }
    flush();
    while (up_ && mosquitto_want_write(m_))
        if (mosquitto_loop_write(m_, 1) != MOSQ_ERR_SUCCESS)
            break;
    say("ok " + line);
}

int Emulator::run()
{
    mosquitto_lib_init();
    const std::string id = "plug-emulator-" + std::to_string(getpid());
    m_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_connect_callback_set(
        m_, [](mosquitto*, void* self, int rc) { static_cast<Emulator*>(self)->connected(rc); });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Emulator*>(self)->subscribed(); });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
        static_cast<Emulator*>(self)->message(msg);
    });
    if (!o_.user.empty())
        mosquitto_username_pw_set(m_, o_.user.c_str(), o_.password.c_str());
    if (!o_.cafile.empty())
        mosquitto_tls_set(m_, o_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (o_.insecure)
        mosquitto_tls_insecure_set(m_, true);
    const std::string will = availabilityPayload(false);
    mosquitto_will_set(m_, availabilityTopic().c_str(), int(will.size()), will.data(), 1, true);
    if (const int rc = mosquitto_connect(m_, o_.host.c_str(), o_.port, 30); rc != MOSQ_ERR_SUCCESS) {
        std::cerr << "plug_emulator: " << o_.host << ":" << o_.port << ": " << mosquitto_strerror(rc) << "\n";
        return 1;
    }
    std::string input;
    Clock::time_point retryAt {};
    while (!quit_) {
        int sock = offline_ ? -1 : mosquitto_socket(m_);
        // Like a device, it comes back by itself when the broker went away.
        if (sock < 0 && !offline_ && Clock::now() >= retryAt) {
            if (mosquitto_reconnect(m_) == MOSQ_ERR_SUCCESS)
                sock = mosquitto_socket(m_);
            else
                retryAt = Clock::now() + std::chrono::seconds(1);
        }
        pollfd fds[2] = { { STDIN_FILENO, POLLIN, 0 }, { sock, POLLIN, 0 } };
        if (sock >= 0 && mosquitto_want_write(m_))
            fds[1].events |= POLLOUT;
        int timeout = 100;
        if (!queue_.empty())
            timeout = int(std::clamp<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(queue_.front().due - Clock::now())
                    .count(),
                0, 100));
        poll(fds, 2, timeout);
        if (sock >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            && mosquitto_loop_read(m_, 1) != MOSQ_ERR_SUCCESS) {
            up_ = false;
            sock = -1;
        }
        if (sock >= 0 && (fds[1].revents & POLLOUT))
            mosquitto_loop_write(m_, 1);
        if (sock >= 0)
            mosquitto_loop_misc(m_);
        flush();
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                break;
            input.append(buffer, size_t(n));
            for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
                const std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                control(line);
            }
        }
    }
    return 0;
}

int usage()
{
    std::cerr << "usage: plug_emulator --family tasmota|shelly|z2m --name NAME [--relays 1..8] [--host H] "
                 "[--port P] [--user U --password P] [--cafile F] [--plain-availability] [--insecure]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    bool haveFamily = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--plain-availability") {
            o.plainAvailability = true;
            continue;
        }
        if (a == "--insecure") {
            o.insecure = true;
            continue;
        }
        if (!v)
            return usage();
        ++i;
        if (a == "--family") {
            haveFamily = true;
            if (std::strcmp(v, "tasmota") == 0)
                o.family = Family::Tasmota;
            else if (std::strcmp(v, "shelly") == 0)
                o.family = Family::Shelly;
            else if (std::strcmp(v, "z2m") == 0)
                o.family = Family::Z2m;
            else
                return usage();
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--relays") {
            o.relays = unsigned(std::atoi(v));
        } else if (a == "--host") {
            o.host = v;
        } else if (a == "--port") {
            o.port = std::atoi(v);
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--cafile") {
            o.cafile = v;
        } else {
            return usage();
        }
    }
    if (!haveFamily || o.name.empty() || o.relays < 1 || o.relays > 8)
        return usage();
    return Emulator(o).run();
}
