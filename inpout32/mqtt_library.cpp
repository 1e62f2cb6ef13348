// SPDX-License-Identifier: MIT
#include "inpout32/mqtt_library.h"

#include <dlfcn.h>

#include <mutex>

namespace inpout32::mqtt {

namespace {

constexpr const char* kSoname = "libmosquitto.so.1";

Outcome load(Mosquitto& m)
{
    // RTLD_LOCAL: its symbols stay out of the host program's lookups.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return unusable("mqtt: " + std::string(kSoname) + " cannot be loaded ("
            + printable(why ? why : "not found") + "); install the package libmosquitto1");
    }
    std::string missing;
#define INPOUT32_MOSQ(name)                                                                                  \
    m.name = reinterpret_cast<decltype(m.name)>(::dlsym(handle, #name));                                     \
    if (!m.name)                                                                                             \
        missing += (missing.empty() ? "" : ", ") + std::string(#name);
#include "inpout32/mqtt_symbols.inc"
#undef INPOUT32_MOSQ
    if (!missing.empty())
        return unusable(
            "mqtt: " + std::string(kSoname) + " lacks " + missing + "; install libmosquitto1 2.0 or later");
    m.mosquitto_lib_init();
    return {};
}

} // namespace

Outcome loadMosquitto(const Mosquitto*& out)
{
    // Once per process, forked children included: what the parent loaded
    // and initialised is theirs as well.
    static std::once_flag once;
    static Mosquitto library;
    static Outcome loaded;
    std::call_once(once, [] { loaded = load(library); });
    out = loaded.ok() ? &library : nullptr;
    return loaded;
}

} // namespace inpout32::mqtt
