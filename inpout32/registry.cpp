// SPDX-License-Identifier: MIT
// The table of backends, the keys it gives the settings, and the choice of
// a backend from the settings.
#include "inpout32/registry.h"

#include <algorithm>

namespace inpout32 {

namespace {

// A row INPOUT32_BACKEND_ROW(x) in the list becomes &xBackend, so the list's order is the order of
// this table, and with it of the keys, the choices in messages and Choice's targets.
#define INPOUT32_BACKEND_ROW(name) &name##Backend,
constexpr const Backend* kRows[] = {
#include "inpout32/backend_list.inc"
};
#undef INPOUT32_BACKEND_ROW

// An empty result accepts the value; any other text is the complaint. "auto" is tested apart
// because it is no row of the table.
std::string checkBackend(std::string_view value)
{
    if (value == "auto" || backendNamed(value))
        return {};
    return "unknown backend '" + printable(value) + "' (use " + backendChoices() + ")";
}

// The library's own keys; the backends' come between them.
constexpr Key kBackendKey { "backend", nullptr, checkBackend };
constexpr Key kTraceKey { "trace",
    "a file that gets one line `<CLOCK_MONOTONIC ns> <port> <value>` per call (the tests count and time "
    "writes with it)",
    nullptr };

// A topic that lamp-mqtt puts its own levels under: no wildcard, no empty
// level at either end, no '$' topic of the broker's, bounded.
std::string topicProblem(const char* key, std::string_view value)
{
    const std::string named = std::string(key) + " '" + printable(value) + "'";
    if (value.size() > 200)
        return named + " is longer than 200 bytes";
    // The length 3 is given because the set contains a NUL, at which a plain literal would end.
    if (value.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos)
        return named + " holds a wildcard (+ or #) or a NUL, which a topic cannot";
    if (value.front() == '/' || value.back() == '/' || value.front() == '$')
        return named + " starts or ends with '/', or starts with '$'";
    return {};
}

// lamp-mqtt's keys: read with the library's settings, so that none of the
// programs takes them for unknown.
constexpr Key kBridgeKeys[] = {
    { "bridge_topic",
        "lamp-mqtt: the topic its `set`, `state`, `availability` and `error` topics lie under (default "
        "`lamp/<host name>`)",
        [](std::string_view v) { return topicProblem("bridge_topic", v); } },
    { "bridge_discovery",
        "lamp-mqtt: Home Assistant's discovery prefix (default `homeassistant`); an empty value turns "
        "discovery off",
        [](std::string_view v) { return topicProblem("bridge_discovery", v); } },
};

} // namespace

// Only a to z change, whatever the locale: bridge_topic gives INPOUT32_BRIDGE_TOPIC.
std::string variableOf(std::string_view key)
{
    std::string variable = "INPOUT32_";
    for (const char c : key)
        variable += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    return variable;
}

std::span<const Backend* const> backends()
{
    return kRows;
}

// The match is exact, case included; null for an unknown name and also for "auto", which callers
// handle themselves.
const Backend* backendNamed(std::string_view name)
{
    for (const Backend* b : kRows)
        if (name == b->name)
            return b;
    return nullptr;
}

std::string backendChoices()
{
    // The last row is joined with "or", the others with commas: rows a, b and c give "auto, a, b
    // or c".
    std::string out = "auto";
    for (size_t i = 0; i < std::size(kRows); ++i)
        out += (i + 1 == std::size(kRows) ? " or " : ", ") + std::string(kRows[i]->name);
    return out;
}

const std::vector<Key>& allKeys()
{
    // Built once, at the first call, and never changed afterwards, so the pointers keyNamed hands
    // out into it stay valid.
    static const std::vector<Key> keys = [] {
        std::vector<Key> all { kBackendKey };
        for (const Backend* b : kRows)
            all.insert(all.end(), b->keys.begin(), b->keys.end());
        all.push_back(kTraceKey);
        all.insert(all.end(), std::begin(kBridgeKeys), std::end(kBridgeKeys));
        return all;
    }();
    return keys;
}

const Key* keyNamed(std::string_view name)
{
    for (const Key& k : allKeys())
        if (name == k.name)
            return &k;
    return nullptr;
}

std::string keyMeaning(const Key& key)
{
    // A key with a null meaning has its text composed from the table below, so that it follows the
    // backends' own claim keys, places and words.
    if (key.meaning)
        return key.meaning;
    // The backend key: auto's rule, then each backend's own words.
    std::string text = "`auto` (default): ";
    int claiming = 0;
    for (const Backend* b : kRows)
        if (b->claimKey) {
            text += "`" + std::string(b->name) + "` when `" + b->claimKey
                + "` is set (and then nothing else), ";
            ++claiming;
        }
    // With fewer than two claiming backends no conflict can arise, so the sentence is left out.
    if (claiming > 1)
        text += "nothing when more than one of these is set (one line says so), ";
    const std::vector<const Backend*> order = autoOrder();
    for (size_t i = 0; i < order.size(); ++i)
        text += std::string(i == 0 ? "otherwise " : "else ") + "`" + order[i]->name + "`"
            + (i + 1 < order.size() ? ", " : ", the first that reaches the port (the last one always).");
    for (const Backend* b : kRows)
        text += " `" + std::string(b->name) + "`: " + b->meaning;
    return text;
}

// A backend whose autoPlace is 0 or less takes no part in auto. The rest go by ascending place,
// and the stable sort leaves equal places in table order: places 2, 0, 1 give the third row, then
// the first.
std::vector<const Backend*> autoOrder()
{
    std::vector<const Backend*> order;
    for (const Backend* b : kRows)
        if (b->autoPlace > 0)
            order.push_back(b);
    std::stable_sort(order.begin(), order.end(),
        [](const Backend* a, const Backend* b) { return a->autoPlace < b->autoPlace; });
    return order;
}

std::string describeSetting(const std::string& key, const Setting& s)
{
    // An origin that starts with INPOUT32_ is the variable itself and is shown as an assignment,
    // such as INPOUT32_BACKEND=auto; any other origin follows in brackets, as in "backend = auto
    // (origin)".
    if (s.origin.rfind("INPOUT32_", 0) == 0)
        return s.origin + "=" + s.value;
    return key + " = " + s.value + " (" + s.origin + ")";
}

// A missing key and one set to an empty value look the same to the caller.
std::string settingValue(const SettingMap& m, const char* key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second.value;
}

// targets runs parallel to kRows, so the backend's row is its index. The backend is found by
// address, so a copy of one does not match; it gives the index past the last row, and at() throws.
const PortTarget& Choice::target(const Backend& backend) const
{
    const auto row = std::find(kRows, std::end(kRows), &backend);
    return *targets.at(size_t(row - kRows));
}

Choice choose(const SettingMap& m)
{
    Choice c;
    // Every backend is configured, even one that is not chosen, and in table order: target()
    // relies on one entry per row.
    for (const Backend* b : kRows)
        c.targets.push_back(b->configure(m));
    const std::string name = settingValue(m, "backend");
    // An unknown name leaves forced null, so the claims below are then weighed as under auto.
    if (!name.empty() && name != "auto") {
        c.forced = backendNamed(name);
        c.forcedBy = describeSetting("backend", m.at("backend"));
        if (!c.forced) // files are checked as they are read: this came from the environment
            diagnoseOnce("unknown " + m.at("backend").origin + " '" + printable(name) + "' (use "
                + backendChoices() + "); using auto");
    }
    // A configured claim is what the user asked for: no fallback, and its
    // diagnostics name that setting, the thing to fix.
    std::vector<const Backend*> claimed;
    // A backend forced by name lets only its own claim count. With the claim keys of two backends
    // set, naming one of them leaves a single claim and so no conflict, and naming a third leaves
    // none.
    for (const Backend* b : kRows)
        if (b->claimKey && !settingValue(m, b->claimKey).empty() && (!c.forced || c.forced == b))
            claimed.push_back(b);
    if (claimed.size() == 1) {
        // If the backend was already forced by name, it stays the same one here, but forcedBy now
        // names its claim key instead of the backend setting.
        c.forced = claimed.front();
        c.forcedBy = describeSetting(c.forced->claimKey, m.at(c.forced->claimKey));
    } else if (claimed.size() > 1) {
        // More than one claim is possible only while forced is null, and it stays null: the
        // outcome is carried by conflict. Two claims read "A and B are both configured", three "A,
        // B and C are all configured".
        std::string both;
        for (size_t i = 0; i < claimed.size(); ++i)
            both += (i == 0                           ? ""
                            : i + 1 == claimed.size() ? " and "
                                                      : ", ")
                + describeSetting(claimed[i]->claimKey, m.at(claimed[i]->claimKey));
        c.conflict = both + (claimed.size() == 2 ? " are both" : " are all")
            + " configured: choose one with the backend setting (" + backendChoices()
            + "); nothing is written";
    }
    return c;
}

} // namespace inpout32
