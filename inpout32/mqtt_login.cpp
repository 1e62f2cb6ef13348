// SPDX-License-Identifier: MIT
// The broker login of the mqtt backend and lamp-mqtt: the settings it comes
// from, how libmosquitto is told it, and the lines that say it was refused.
#include "inpout32/mqtt_client.h"
#include "inpout32/mqtt_support.h"

#include <cerrno>
#include <cstring>

namespace inpout32::mqtt {

// Copies the settings and lets parseBroker() check the address, the one value that can fail here.
// An empty mqtt_broker is accepted and leaves Broker at its defaults.
Outcome loginFrom(const SettingMap& m, Login& out)
{
    out.user = settingValue(m, "mqtt_user");
    out.password = settingValue(m, "mqtt_password");
    out.cafile = settingValue(m, "mqtt_cafile");
    if (Outcome b = parseBroker(settingValue(m, "mqtt_broker"), out.broker); !b.ok())
        return unusable("mqtt_broker does not parse: " + b.why);
    return {};
}

// To be called before connecting. A password without a user is not used, and a user without a
// password is sent with none.
void setUpLogin(const Mosquitto& lib, mosquitto* mosq, const Login& s)
{
    if (!s.user.empty())
        lib.mosquitto_username_pw_set(
            mosq, s.user.c_str(), s.password.empty() ? nullptr : s.password.c_str());
    if (s.broker.kind == Broker::Tls) {
        // Without a CA file the system's own certificates decide which brokers are trusted.
        if (s.cafile.empty())
            lib.mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        lib.mosquitto_tls_set(
            mosq, s.cafile.empty() ? nullptr : s.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
}

int connectToBroker(
    const Mosquitto& lib, mosquitto* mosq, const Broker& broker, int keepAlive, std::string& reason)
{
    const bool unix = broker.kind == Broker::Unix;
    // The connection's socket is opened between this snapshot and closeOnExecSince().
    const std::set<int> before = openDescriptors();
    // Cleared so that a value left by an earlier call is not reported as the cause, and copied
    // right after the connect because later calls may change it.
    errno = 0;
    // Port 0 tells libmosquitto that the host argument is the path of a Unix socket.
    const int rc = lib.mosquitto_connect(
        mosq, unix ? broker.path.c_str() : broker.host.c_str(), unix ? 0 : int(broker.port), keepAlive);
    const int err = errno;
    closeOnExecSince(before);
    // reason is written only on failure. The system's text is used when the library points to
    // errno and errno was set, else the library's own.
    if (rc != MOSQ_ERR_SUCCESS)
        reason = rc == MOSQ_ERR_ERRNO && err ? std::strerror(err) : lib.mosquitto_strerror(rc);
    return rc;
}

std::string loginRefusedLine(const Login& s, const char* connack)
{
    return "mqtt: the broker " + brokerText(s.broker) + " refused the " + userText(s) + " (" + connack
        + "); check mqtt_user and mqtt_password; trying again in 30 s";
}

// The TLS error code does not tell a wrong signer from a wrong host name, so the line names both
// causes and both settings.
std::string certificateRefusedLine(const Login& s)
{
    const std::string& ca = s.cafile;
    return "mqtt: the certificate of the broker " + brokerText(s.broker) + " is refused (not signed by "
        + (ca.empty() ? "a CA that is trusted here (mqtt_cafile is unset)"
                      : "the CA of mqtt_cafile " + printable(ca))
        + ", or not for this host name); check mqtt_cafile and mqtt_broker; trying again in 30 s";
}

} // namespace inpout32::mqtt
