// inpout32 list's section of the mqtt backend (mqtt_list.cpp).
#ifndef INPOUT32_MQTT_LIST_H
#define INPOUT32_MQTT_LIST_H

#include "inpout32/mqtt_client.h"

#include <chrono>
#include <string>

namespace inpout32::mqtt {

// "  tasmota/tasmota_A1B2C3  online\n" per device the broker announces
// within the wait: Tasmota's retained tele/+/LWT, Shelly's +/online,
// zigbee2mqtt's retained bridge/devices; or one line saying why none.
std::string listDevices(
    const Mosquitto& library, const ClientSettings& settings, std::chrono::milliseconds within);

} // namespace inpout32::mqtt

#endif
