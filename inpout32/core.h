// SPDX-License-Identifier: MIT
// The port library's core, for the programs that share it: portview and
// the inpout32 tool decide, write and say things exactly as Out32 does
// (inpout32.h, the shared library's one entry point, is for the lamp
// programs). Settings, the table of backends, the virtual port's place and
// a write with its outcome; everything else is private to the library.
#ifndef INPOUT32_CORE_H
#define INPOUT32_CORE_H

#include "inpout32.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inpout32 {

// The lamp's port (inpout32.h): the port the gpio and relay backends carry.
constexpr uint16_t kLampPort = INPOUT32_LAMP_PORT;
// I/O port addresses are 16 bits: the virtual port file has a byte for each.
constexpr off_t kPortSpace = 65536;

enum class Result {
    Ok, // the step went through; for a write, the byte reached the port
    Skipped, // the port is there but was busy: this write is dropped
    Unusable, // this backend cannot reach the port; why says what fixes it
};

// What every step of the library gives back; a value it makes goes to an
// out-parameter.
struct Outcome {
    Result result = Result::Ok;
    std::string why; // one line, without the "inpout32: " prefix; empty: nothing to say
    const char* once = nullptr; // set: said once per process under this name, not once per line

    bool ok() const { return result == Result::Ok; }
};

// The text as a diagnostic may quote it: control bytes, C1 controls and
// bytes that are not UTF-8 escaped (\x1b), cut after about max characters
// with a "…".
std::string printable(std::string_view text, size_t max = 80);

// "0x378".
std::string hex(unsigned value);

// Settings

// One value and where it came from: "INPOUT32_GPIO" or "<file>:<line>".
struct Setting {
    std::string value;
    std::string origin;
};

// Keyed by the settings-file key (allKeys()).
using SettingMap = std::map<std::string, Setting>;

// The user's settings file: $XDG_CONFIG_HOME/inpout32.conf (when absolute),
// else $HOME/.config/inpout32.conf; empty when neither is set.
std::string userSettingsFile();

// Environment, user's file, /etc/inpout32.conf (under INPOUT32_TEST_ROOT),
// merged; the files' problems go to diagnoseOnce.
SettingMap loadSettings();

// Backends

// A settings key; its environment variable is INPOUT32_ and the key in
// capitals (variableOf).
struct Key {
    const char* name;
    const char* meaning; // a line of the keys table (inpout32 keys, the README)
    // What is wrong with a non-empty value, or empty when it is fine;
    // nullptr: every value is taken.
    std::string (*check)(std::string_view value);
};

std::string variableOf(std::string_view key);

// Where one backend writes, made from the settings at the first call.
class PortTarget {
public:
    virtual ~PortTarget() = default;
    virtual Outcome write(uint16_t port, uint8_t value) const = 0;
    // Whether a write to port would go through now; writes nothing.
    virtual Outcome probe(uint16_t port) const = 0;
    // Where the writes go, in a diagnostic's words ("the virtual port /run/…/ports").
    virtual std::string where() const = 0;
    // Whether the device reports value, waiting for it up to within; Ok at
    // once where a write that went through is the port's state (every
    // backend but one that reaches its device over a network).
    virtual Outcome confirm(uint16_t /*port*/, uint8_t /*value*/, std::chrono::milliseconds /*within*/) const
    {
        return {};
    }
    // More of what inpout32 show says, as label and text; none by default.
    virtual std::vector<std::pair<std::string, std::string>> details() const { return {}; }
};

struct Backend {
    const char* name;
    const char* meaning; // what backend = <name> does, for the keys table
    std::span<const Key> keys;
    std::unique_ptr<PortTarget> (*configure)(const SettingMap& settings);
    // Auto tries the backends that have a place, lowest first, and keeps
    // the first that reaches the port; the last is the fallback, announced
    // with the first one's reason. 0: auto does not try it in turn.
    int autoPlace;
    // A key whose value, when set, makes auto use this backend and nothing
    // else, its setting named in the diagnostics; nullptr: none. Two
    // backends claimed at once: one line says so, nothing is written.
    const char* claimKey;
    // inpout32 list: a section with this title, its lines from list();
    // nullptr: no section.
    const char* listTitle;
    std::string (*list)(const SettingMap& settings);
    // Fork: the backend's locks taken before a fork, let go in both
    // processes after it; in the child its threads are gone.
    void (*lockForFork)();
    void (*unlockAfterFork)(bool child);
};

// In the order of the build list.
std::span<const Backend* const> backends();
const Backend* backendNamed(std::string_view name);
// "auto, ppdev, direct, virtual or gpio".
std::string backendChoices();
// backend, the backends' own keys in table order, trace.
const std::vector<Key>& allKeys();
const Key* keyNamed(std::string_view name);
// The key's line of the keys table; the backend key's is made from the rows.
std::string keyMeaning(const Key& key);

// The backends auto tries in turn, in their order.
std::vector<const Backend*> autoOrder();

// What the settings choose: a backend that must not fall back, or auto.
struct Choice {
    const Backend* forced = nullptr; // null: auto tries in turn
    std::string forcedBy; // the setting that chose it, as diagnostics name it
    std::string conflict; // set: settings that contradict; nothing is written
    std::vector<std::unique_ptr<PortTarget>> targets; // one per row of backends()

    const PortTarget& target(const Backend& backend) const;
};

Choice choose(const SettingMap& settings);

// "INPOUT32_BACKEND=ppdev" or "backend = ppdev (/etc/inpout32.conf:3)".
std::string describeSetting(const std::string& key, const Setting& setting);

// A backend's own settings value; empty when unset.
std::string settingValue(const SettingMap& settings, const char* key);

// The virtual port

// Where the virtual port file lives.
struct VirtualTarget {
    std::string folder; // folder created on demand (0700); empty for an explicit file
    std::string file; // full path of the kPortSpace-byte file
    bool guarded = false; // shared /tmp: the folder must be ours and private
};

// virtual_file from the settings (loadSettings()), else
// $XDG_RUNTIME_DIR/inpout32/ports, else /tmp/inpout32-<uid>/ports.
VirtualTarget virtualTarget(const SettingMap& settings);

Outcome virtualWrite(const VirtualTarget& target, uint16_t port, uint8_t value);

// A write

// Out32 with its outcome: the whole call as Out32 makes it (settings,
// trace, backend, its one line on stderr). Ok only when the byte reached
// the port.
Outcome writePort(uint16_t port, uint8_t value);

// After an Ok writePort: whether the device the write went to reports the
// byte, waiting up to within (PortTarget::confirm); the line of a failure
// is said as writePort says it.
Outcome confirmWrite(uint16_t port, uint8_t value, std::chrono::milliseconds within);

// The line a write's outcome is reported with; forcedBy names the setting
// that chose a backend that must not fall back, empty under auto.
std::string reportLine(const Outcome& outcome, const std::string& forcedBy);

// A broker link, for lamp-mqtt

// One connection to the broker of the mqtt_broker, mqtt_user, mqtt_password
// and mqtt_cafile settings, made as the mqtt backend makes its own (the
// same login, TLS check, close-on-exec descriptors and lines), driven by
// its owner's poll loop in one thread: socket() and wantWrite() say what
// to poll for, and service() is called once the poll returns or the wait()
// it was given runs out. It reconnects by itself after a bounded backoff
// (250 ms doubling to 5 s; 30 s after a refused login or certificate); a
// retained will is set before every connect.
class BrokerLink {
public:
    struct Event {
        enum Kind {
            Connected, // now up; subscribe and publish what a connect needs
            Lost, // down (or not reached); line says why, once per cause
            Message, // a message on a subscribed topic
        };
        Kind kind;
        std::string line; // Lost
        std::string topic, payload; // Message: at most maxPayload bytes
        size_t payloadSize = 0; // Message: as sent, also when longer than payload
        bool retained = false; // Message: from the broker's store, not live
    };

    virtual ~BrokerLink() = default;
    // The descriptor to poll, -1 while there is none.
    virtual int socket() const = 0;
    virtual bool wantWrite() const = 0;
    // How long the owner may poll before service() must run.
    virtual std::chrono::milliseconds wait() const = 0;
    // Reads, writes, keep-alive and reconnects; what happened is appended.
    virtual void service(std::vector<Event>& events) = 0;
    // QoS 1; false when not connected (nothing is queued for later).
    virtual bool publish(const std::string& topic, std::string_view payload, bool retained) = 0;
    virtual void subscribe(const std::vector<std::string>& topics) = 0;
    // Publishes payload on the will's topic, waits up to within for the
    // broker's acknowledgement and disconnects.
    virtual void close(std::string_view payload, std::chrono::milliseconds within) = 0;
    // "mqtt://localhost:1883".
    virtual std::string brokerText() const = 0;
};

// A link for settings (loadSettings()), its client id "<idPrefix>-<pid>-<random>",
// its will willPayload retained on willTopic. Unusable, with the line to
// say, when the settings do not parse or libmosquitto cannot be loaded.
Outcome openBrokerLink(const SettingMap& settings, const std::string& idPrefix, const std::string& willTopic,
    const std::string& willPayload, size_t maxPayload, std::unique_ptr<BrokerLink>& out);

// text as a JSON string literal, quotes included: the mqtt backend's writer.
std::string jsonText(std::string_view text);

} // namespace inpout32

#endif
