// SPDX-License-Identifier: MIT
// The mqtt client's helpers (mqtt_support.cpp): its id, its descriptors
// and the lines it says, which the tool reports as the step that failed.
#ifndef INPOUT32_MQTT_SUPPORT_H
#define INPOUT32_MQTT_SUPPORT_H

#include "inpout32/mqtt_family.h"
#include "inpout32/mqtt_mapping.h"

#include <set>
#include <string>

namespace inpout32::mqtt {

struct Login;

// "<prefix>-<pid>-<random>" ("inpout32-…", "lamp-mqtt-…"): two processes
// never share an id, or the broker would drop the older.
std::string clientId(const char* prefix);

// The descriptors open now, from /proc/self/fd.
std::set<int> openDescriptors();
// libmosquitto makes its descriptors (its wake-up socket pair, the broker's
// socket) without close-on-exec: those opened since before get it, so that
// no program the caller executes inherits them.
void closeOnExecSince(const std::set<int>& before);

// "user 'lamp'" or "anonymous login"; never the password.
std::string userText(const Login& login);

// "the device tasmota/plug"; the device offline; no report from it within
// a time ("5 s"), naming the topics listened to.
std::string deviceText(const Mapping& mapping);
std::string offlineLine(const Mapping& mapping);
std::string noReportLine(const Mapping& mapping, const Requester& requester, const char* within);

} // namespace inpout32::mqtt

#endif
