// The table of backends. Each backend_<name>.cpp defines its own row,
// inpout32::<name>Backend, and the build list in CMakeLists.txt makes the
// table from the names: the settings keys, their checks, the diagnostics
// that name the backends, auto's order and the inpout32 tool all read it.
#ifndef INPOUT32_REGISTRY_H
#define INPOUT32_REGISTRY_H

#include "internal.h"
#include "settings.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace inpout32 {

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

// The rows, one per name of the build list (backend_list.inc, made by
// CMakeLists.txt).
#define INPOUT32_BACKEND_ROW(name) extern const Backend name##Backend;
#include "backend_list.inc"
#undef INPOUT32_BACKEND_ROW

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

} // namespace inpout32

#endif
