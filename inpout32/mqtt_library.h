// SPDX-License-Identifier: MIT
// libmosquitto, loaded at run time: only a process that selects the mqtt
// backend maps it (and the OpenSSL it brings), so the lamp programs on any
// other backend start and run as before. mosquitto.h gives the types and
// constants only; nothing links against the library.
#ifndef INPOUT32_MQTT_LIBRARY_H
#define INPOUT32_MQTT_LIBRARY_H

#include "inpout32/internal.h"

#include <mosquitto.h>

namespace inpout32::mqtt {

// The entry points the client uses, as loaded.
struct Mosquitto {
#define INPOUT32_MOSQ(name) decltype(&::name) name = nullptr;
#include "inpout32/mqtt_symbols.inc"
#undef INPOUT32_MOSQ
};

// libmosquitto.so.1 loaded once per process and initialised once
// (mosquitto_lib_init is not thread safe); never unloaded, never cleaned
// up (mosquitto_lib_cleanup would unload the host program's OpenSSL).
// Unusable, naming the package to install, when it cannot be loaded.
Outcome loadMosquitto(const Mosquitto*& out);

} // namespace inpout32::mqtt

#endif
