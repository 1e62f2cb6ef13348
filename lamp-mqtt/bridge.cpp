// SPDX-License-Identifier: MIT
#include "lamp-mqtt/bridge.h"

#include "common/lamp_state.h"
#include "common/port_line.h"
#include "common/state_buffer.h"
#include "common/state_file.h"
#include "lamp-mqtt/bridge_rules.h"
#include "platform/shared_file.h"

#include "inpout32.h"
#include "inpout32/core.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

// A read that met a writer's lock is tried again after this.
constexpr auto kBusyRetry = std::chrono::milliseconds(10);
// What the broker may hand over per message; longer ones are cut and ignored.
constexpr size_t kMaxPayload = 256;

void say(const std::string& line)
{
    // The text goes in as an argument, not as the format, so a '%' in a payload or an error
    // message is printed as it stands.
    std::fprintf(stderr, "lamp-mqtt: %s\n", line.c_str());
}

std::string hostName()
{
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
    // stays terminated even if it is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name)
        return "localhost";
    return name;
}

// A key's value, checked as the settings reader checks a file's (a value
// from the environment has not been); empty with why set when it is wrong.
std::string checkedValue(const inpout32::SettingMap& settings, const char* key, std::string& why)
{
    const std::string value = inpout32::settingValue(settings, key);
    const inpout32::Key* k = inpout32::keyNamed(key);
    // An empty value is not checked, which leaves the caller free to put its default in its place.
    if (!value.empty() && k && k->check)
        why = k->check(value);
    return value;
}

// Ties three sources together in one loop on one thread: the stop signals, the changes of
// config.lamp and the broker's events. The file is the only truth about the lamp. A command
// changes the port and the file, and the new state reaches the broker only when the loop sees the
// file change, just as it does for a change made by another program. As run() calls all the other
// methods, the fields need no lock.
class Bridge {
public:
    Bridge(Topics topics, std::string host, std::unique_ptr<inpout32::BrokerLink> link)
        : topics_(std::move(topics))
        , host_(std::move(host))
        , link_(std::move(link))
    {
    }

    int run(int stopFd, int watch)
    {
        // The watch was added before this first read, so a change made between the two is still
        // waiting as an event and is not missed.
        readState();
        for (;;) {
            auto wait = link_->wait();
            // A pending retry shortens the poll. The time left is rounded up: with 0.4 ms to go,
            // rounding down would give a wait of 0 and the loop would spin until the retry is due.
            // A retry already overdue gives 0, never a negative number, which poll would take as
            // no time limit.
            if (retryRead_)
                wait = std::min(wait,
                    std::chrono::ceil<std::chrono::milliseconds>(
                        std::max(*retryRead_ - Clock::now(), Clock::duration::zero())));
            const int fd = link_->socket();
            // The broker's socket comes last so that it can be left out of the count while there
            // is none. POLLOUT is asked for only when the link has something to write, since a
            // socket is nearly always writable and would otherwise end every poll at once.
            pollfd fds[3] = { { stopFd, POLLIN, 0 }, { watch, POLLIN, 0 },
                { fd, short(POLLIN | (link_->wantWrite() ? POLLOUT : 0)), 0 } };
            ::poll(fds, fd >= 0 ? 3 : 2, int(wait.count()));
            // The signal is not read from the descriptor, as the loop ends here anyway. The stop
            // is looked at before anything else, so no further command is carried out once it is
            // seen.
            if (fds[0].revents & POLLIN) {
                link_->close("offline", std::chrono::seconds(1));
                return 0;
            }
            // fileChanged() must run whenever the watch is readable, as it also empties the queue;
            // events left in it would make the next poll return at once.
            if ((fds[1].revents & POLLIN) && fileChanged(watch))
                readState();
            // readState() clears the retry or sets a later one, so a retry that is due is used up
            // here.
            if (retryRead_ && Clock::now() >= *retryRead_)
                readState();
            std::vector<inpout32::BrokerLink::Event> events;
            // Called at every turn, whichever descriptor woke the poll and also when none did. The
            // events are collected first and handled after it returns, so handle() can publish and
            // subscribe without calling into the link in the middle of its own work.
            link_->service(events);
            for (const auto& e : events)
                handle(e);
        }
    }

private:
    // Whether any of the events waiting on watch is about config.lamp.
    static bool fileChanged(int watch)
    {
        // The kernel writes inotify_event records straight into this buffer, so it needs their
        // alignment for the cast below.
        alignas(inotify_event) char buffer[4096];
        bool ours = false;
        ssize_t n;
        // Reads until the non-blocking descriptor has nothing left, and goes on after a match, so
        // that a burst of events costs one read of the file.
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // After an overflow the kernel has dropped events, perhaps one about our file, so
                // it counts as a change. An event with len 0 carries no name and concerns the
                // folder itself.
                if ((e->mask & IN_Q_OVERFLOW) || (e->len && std::strcmp(e->name, lamp::kStateFileName) == 0))
                    ours = true;
                // Records vary in length, as len includes the padding after the name. For
                // config.lamp, 11 characters and the terminator are padded to 16, so with the 16
                // bytes of the header the next record starts 32 bytes on.
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        return ours;
    }

    // The state the file records now, published when it differs from the
    // last one published.
    void readState()
    {
        retryRead_.reset();
        const char* state = "UNKNOWN";
        try {
            const platform::FileContent c
                = platform::readFileIfExists(lamp::kStateFileName, lamp::kStateFileRules);
            state = stateText(lamp::firstLine(lamp::normaliseLineBreaks(c.bytes)));
            readProblem_.clear();
        } catch (const platform::FileBusy&) {
            // state_ and the published state stay as they were: a file that is being written says
            // nothing about the lamp yet.
            retryRead_ = Clock::now() + kBusyRetry;
            return;
        } catch (const platform::FileError& e) {
            // The same error is said once, not at every event in the folder; a read that succeeds
            // clears it, so that a later failure is said again. The state becomes UNKNOWN
            // meanwhile.
            if (readProblem_ != e.what())
                say(e.what());
            readProblem_ = e.what();
        }
        state_ = state;
        publishState(false);
    }

    void publishState(bool again)
    {
        // published_ moves on only when the link took the message. A state it refused still
        // differs and is tried again at the next read of the file or the next connect.
        if (again || published_ != state_)
            if (link_->publish(topics_.state, state_, true))
                published_ = state_;
    }

    void handle(const inpout32::BrokerLink::Event& e)
    {
        using Event = inpout32::BrokerLink::Event;
        switch (e.kind) {
        case Event::Lost:
            say(e.line);
            // Forgets what the lost connection was told, so that no state counts as already
            // published.
            published_.clear();
            return;
        case Event::Connected: {
            say("connected to the broker " + link_->brokerText() + "; commands on " + topics_.set);
            std::vector<std::string> topics { topics_.set };
            if (!topics_.discoveryStatus.empty())
                topics.push_back(topics_.discoveryStatus);
            // Subscriptions and announcements are made anew at every connect. The state goes last
            // and is forced, even when it equals the last one published.
            link_->subscribe(topics);
            link_->publish(topics_.availability, "online", true);
            sendDiscovery();
            publishState(true);
            return;
        }
        case Event::Message:
            if (e.topic == topics_.set)
                return command(e);
            // Home Assistant says online here when it starts, and gets the config again.
            if (e.topic == topics_.discoveryStatus && e.payload == "online")
                sendDiscovery();
            return;
        }
    }

    void sendDiscovery()
    {
        if (!topics_.discoveryConfig.empty())
            link_->publish(topics_.discoveryConfig, discoveryConfig(topics_, host_, LAMP_VERSION), true);
    }

    void command(const inpout32::BrokerLink::Event& e)
    {
        // The full size is tested, not the payload's own length, because a long payload arrives
        // cut and its beginning could look like a command.
        if (e.payloadSize > kMaxCommand)
            return say("ignored a message of " + std::to_string(e.payloadSize) + " bytes on " + e.topic
                + " (expected ON, OFF, 1 or 0)");
        const std::string shown = inpout32::printable(e.payload, 40);
        // Tested before the payload is parsed, so even a valid ON is refused when retained.
        if (e.retained)
            return say("ignored the retained '" + shown + "' on " + e.topic
                + ": a retained command would switch the lamp again at every reconnect; clear it with "
                  "mosquitto_pub -r -n -t '"
                + e.topic + "'");
        const std::optional<bool> on = parseCommand(e.payload);
        if (!on)
            return say("ignored '" + shown + "' on " + e.topic + " (expected ON, OFF, 1 or 0)");
        // Success publishes nothing here: saving the file raises an event on the watch, and
        // readState() then publishes the new state.
        if (const std::string why = switchLamp(*on); !why.empty()) {
            say(why);
            link_->publish(topics_.error, why, false);
        }
    }

    // The panel's click: config.lamp locked, the port written, the first
    // line replaced with the rest of the file kept; the error text when the
    // file could not be read or saved (the port is written all the same).
    static std::string switchLamp(bool on)
    {
        try {
            platform::FileUpdate stateFile(lamp::kStateFileName, lamp::kStateFileRules);
            Out32(lamp::kLampPort, on ? lamp::kLampOn : lamp::kLampOff);
            // Read under the same lock as the write below, so that no change another writer makes
            // to the other lines is lost between them.
            const QByteArray bytes = lamp::normaliseLineBreaks(stateFile.read().bytes);
            stateFile.write(lamp::withFirstLine(bytes, on ? lamp::kOnLine : lamp::kOffLine));
        } catch (const platform::FileError& e) {
            return e.what();
        }
        return {};
    }

    const Topics topics_;
    const std::string host_;
    std::unique_ptr<inpout32::BrokerLink> link_;
    // Sent as it is if the broker connects before a first read has got past a writer's lock.
    std::string state_ = "UNKNOWN";
    std::string published_; // the state last published since connecting; empty: none
    std::string readProblem_; // the read error last said
    // Set only while a read waits for a writer's lock to go; run() then wakes for it.
    std::optional<Clock::time_point> retryRead_;
};

} // namespace

std::string usage()
{
    return R"(Usage: lamp-mqtt [--help]
Connects config.lamp in the working folder to an MQTT broker, so that Home
Assistant, a phone app or a script switches the lamp and sees its state.
Start it in the lamp's folder (lamp-launch lamp-mqtt, or the user unit:
systemctl --user enable --now lamp-mqtt).

  <topic>/set           ON or OFF (also 1 or 0, any case): switches the lamp
                        as the panel's click does: the port, then the first
                        line of config.lamp; never send it retained
  <topic>/state         ON, OFF or UNKNOWN (retained), at every change of
                        the file, whoever made it
  <topic>/availability  online or offline (retained; offline is the will)
  <topic>/error         a file that could not be saved, one line
  <discovery>/switch/<node id>/lamp/config
                        Home Assistant's discovery config, at connect and
                        when <discovery>/status says online

Settings, in ~/.config/inpout32.conf, /etc/inpout32.conf or INPOUT32_<KEY>
(see inpout32.conf(5)):
  mqtt_broker       mqtt://<host>[:<port>] (default mqtt://localhost:1883),
                    mqtts://<host>[:<port>] or unix:<path>
  mqtt_user         the user to log in as; none: anonymous
  mqtt_password     its password; the file holding it must be chmod 600
  mqtt_cafile       the CA of an mqtts:// broker; none: the system's CAs
  bridge_topic      <topic> (default lamp/<host name>)
  bridge_discovery  <discovery> (default homeassistant); empty: no discovery

Switch by hand: mosquitto_pub -t lamp/<host name>/set -m ON
See lamp-mqtt(1).
)";
}

// Returns 0 for help or after a stop signal, 1 when the folder cannot be watched, and 2 for an
// argument or a setting that cannot be used.
int run(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        say("unknown argument '" + inpout32::printable(argv[i]) + "'; see lamp-mqtt --help");
        return 2;
    }
    // The stop stopFd are read from a descriptor in the loop, blocked
    // before any thread (the port library's) starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Works only because the three signals are blocked above; unblocked, they would end the
    // process by their default action before offline is published.
    const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

    const inpout32::SettingMap settings = inpout32::loadSettings();
    std::string why;
    const std::string host = hostName();
    std::string root = checkedValue(settings, "bridge_topic", why);
    if (root.empty())
        root = "lamp/" + host;
    // Unset: Home Assistant's prefix; set to nothing: no discovery.
    std::string discovery = checkedValue(settings, "bridge_discovery", why);
    // count() tells the two cases apart: parseSettings() keeps a line "bridge_discovery =" as an
    // entry with an empty value, so the key is there and discovery stays off.
    if (discovery.empty() && !settings.count("bridge_discovery"))
        discovery = "homeassistant";
    if (!why.empty()) {
        say(why);
        return 2;
    }
    // Worked out before the link is opened, as the link needs the availability topic for its will.
    const Topics topics = topicsFor(root, discovery);

    // The folder is watched and not the file, because a watch on a file follows that one file and
    // would miss a new one renamed into its place; it also works while config.lamp does not exist
    // yet.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0
        || ::inotify_add_watch(watch, ".",
               IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB)
            < 0) {
        say(std::string("cannot watch the working folder for changes of ") + lamp::kStateFileName + ": "
            + platform::systemErrorText(errno)
            + (errno == ENOSPC ? " (raise fs.inotify.max_user_watches)" : ""));
        return 1;
    }

    std::unique_ptr<inpout32::BrokerLink> link;
    if (const inpout32::Outcome o
        = inpout32::openBrokerLink(settings, "lamp-mqtt", topics.availability, "offline", kMaxPayload, link);
        !o.ok()) {
        say(o.why);
        return 2;
    }
    return Bridge(topics, host, std::move(link)).run(stopFd, watch);
}

} // namespace bridge
