// SPDX-License-Identifier: MIT
// A real mosquitto for a test, and a recorder of everything that goes over
// it as the broker delivers it: the oracle that no client under test can
// fake. Qt Core only.
//
// The broker listens on a free port of 127.0.0.1 and on a Unix socket, in
// a temp folder of its own, persistence off: anonymous, with a password
// file, or TLS-only with a CA and a certificate for 127.0.0.1 and localhost
// made here with openssl (or, given a certificate host, one for that name
// only, which a client connecting by 127.0.0.1 must refuse). As root it runs as root ("user root" in its
// conf), since it would drop to the mosquitto user, who may not read the
// test's folder.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

class MqttBroker {
public:
    enum class Auth { Anonymous, Password, Tls };

    // certificateHost (Tls only): the one DNS name the broker's certificate
    // is for; empty: 127.0.0.1 and localhost.
    explicit MqttBroker(Auth auth = Auth::Anonymous, QString certificateHost = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Writes the folder's files and starts mosquitto, waiting (up to 10 s)
    // for its "running" line; false with error() set when it did not come.
    // Again after stop(): the same port and files, as a restarted broker.
    bool start();
    // SIGTERM to its pid, then its exit (SIGKILL after 10 s).
    void stop();
    bool running() const { return process_.state() == QProcess::Running; }

    const QString& error() const { return error_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return port_; }
    QString unixSocket() const { return dir_.filePath("broker.sock"); }
    qint64 pid() const { return process_.processId(); }
    // The broker's log so far (-v: every connection and subscription).
    QString log();

    // Password: the one user the password file allows.
    QString user() const { return QStringLiteral("lamp"); }
    QString password() const { return QStringLiteral("s3cret-lamp"); }
    // Tls: the CA that signed the broker's certificate, and one that did not.
    QString caFile() const { return dir_.filePath("ca.crt"); }
    QString otherCaFile() const { return dir_.filePath("other-ca.crt"); }

    // The arguments mosquitto_pub and mosquitto_sub need to reach it:
    // -h -p, and the user (Password) or the CA (Tls; with --insecure when
    // the certificate is for another host: the fixture's own clients are
    // not what such a test is about).
    QStringList clientArgs() const;
    // Runs mosquitto_pub with clientArgs() and args; false when it failed.
    bool publish(const QStringList& args);

private:
    bool prepare();
    bool run(const QString& program, const QStringList& args);

    Auth auth_;
    QString certificateHost_;
    QTemporaryDir dir_;
    quint16 port_ = 0;
    bool prepared_ = false;
    QProcess process_;
    QByteArray output_;
    QString error_;
};

// One message as the broker delivered it to the recorder.
struct Delivered {
    qint64 ns = 0; // the recorder's receipt, ns since the epoch
    bool retained = false; // delivered from the broker's store, not live
    int qos = 0; // as delivered (at most the recorder's QoS 2)
    QString topic;
    QByteArray payload;
    // "topic payload", for comparisons that print readably.
    QString text() const { return topic + ' ' + QString::fromUtf8(payload); }
};

// mosquitto_sub -F '%U %r %q %t %x' (tab-separated, the payload in hex, so
// any topic and payload reads back exactly) on filter, at QoS 2.
class BrokerRecorder {
public:
    ~BrokerRecorder();
    // Starts it and waits until it is subscribed: a marker published after
    // has come through. False, with error(), when it did not within 10 s.
    bool start(MqttBroker& broker, const QString& filter = QStringLiteral("#"));
    void stop();

    // Everything delivered so far, in order.
    const QList<Delivered>& messages();
    // Waits (up to 10 s) for a message from index from on whose text()
    // matches; its index, or -1.
    qsizetype waitFor(const QRegularExpression& text, qsizetype from = 0);
    // The texts from index from on, one a line, for failure messages.
    QString dump(qsizetype from = 0);
    const QString& error() const { return error_; }

private:
    void read();

    QProcess process_;
    QByteArray pending_;
    QList<Delivered> messages_;
    QString error_;
};

// The plug_emulator program (tests/support/plug_emulator.cpp) on a broker,
// driven over its stdin.
class PlugEmulator {
public:
    explicit PlugEmulator(QString program);
    ~PlugEmulator();
    // Starts it as family/name with relays relays, waiting (up to 10 s) for
    // it to be subscribed; extra goes on its command line.
    bool start(const MqttBroker& broker, const QString& family, const QString& name, int relays = 1,
        const QStringList& extra = {});
    // Sends a control line and waits (up to 10 s) for its "ok".
    bool control(const QString& line);
    // "01": relay 1 off, relay 2 on.
    QString state();
    // SIGKILL by its pid: gone without a goodbye, as a plug pulled out.
    void kill();
    void stop();
    const QString& error() const { return error_; }
    // What it printed on stderr: every message it received and published.
    QString log();

private:
    bool waitForLine(const QString& line, QString* got = nullptr);

    QString program_;
    QProcess process_;
    QByteArray out_, err_;
    QString error_;
};

} // namespace testsupport
