// SPDX-License-Identifier: MIT
// The plug emulators and the broker fixture, checked from the broker's
// side: what each family's emulator publishes for a command, a query, a
// button press, and when told to go silent, ignore commands, answer late or
// go offline, as the recorder received it; and the broker's three modes.
#include "tests/support/mqtt_broker.h"

#include <QtTest>

#include <time.h>

using testsupport::BrokerRecorder;
using testsupport::Delivered;
using testsupport::MqttBroker;
using testsupport::PlugEmulator;

namespace {

// A request the emulator answers on a topic of its own (Tasmota's STATUS,
// Shelly's GetStatus to another src, zigbee2mqtt's bridge health check):
// sent after the steps of a case, its answer proves that the emulator has
// dealt with everything before it, as it reads its one connection in order.
struct Barrier {
    // A mosquitto_pub argument list with "-t" first: run() takes the topic from index 1.
    QStringList publish;
    // A regular expression matched against "topic payload"; the space at its end stops a longer
    // topic from matching.
    QString answer;
};

// Picks the barrier for a family; a name other than tasmota or shelly gets the zigbee2mqtt one,
// which addresses the bridge and so does not use the device name.
Barrier barrierOf(const QString& family, const QString& name)
{
    if (family == "tasmota")
        return { { "-t", "cmnd/" + name + "/STATUS", "-n" }, "^stat/" + name + "/STATUS " };
    // The src "barrier" sends the answer to barrier/rpc, apart from the tester/rpc answers that
    // the cases themselves expect.
    if (family == "shelly")
        return { { "-t", name + "/rpc", "-m",
                     R"({"id":99,"src":"barrier","method":"Switch.GetStatus","params":{"id":0}})" },
            "^barrier/rpc " };
    return { { "-t", "zigbee2mqtt/bridge/request/health_check", "-n" },
        "^zigbee2mqtt/bridge/response/health_check " };
}

// The topic on which a family announces online and offline, the one topic where answers() lets the
// device's messages be retained.
QString availabilityTopic(const QString& family, const QString& name)
{
    return family == "tasmota" ? "tele/" + name + "/LWT"
        : family == "shelly"   ? name + "/online"
                               : "zigbee2mqtt/" + name + "/availability";
}

// A broker, a recorder on '#' and one emulator, started in that order.
struct Bench {
    // Members are destroyed in reverse order, so the emulator and the recorder go before the
    // broker they are connected to.
    MqttBroker broker;
    BrokerRecorder recorder;
    PlugEmulator plug { PLUG_EMULATOR };
    QString family, name;

    explicit Bench(MqttBroker::Auth auth = MqttBroker::Auth::Anonymous)
        : broker(auth)
    {
    }

    // Brings up the broker, then the emulator, then the recorder, and stops at the first failure.
    // As the recorder subscribes after the emulator has started, it can receive the availability
    // as a retained message, which availability() checks.
    bool start(const QString& f, const QString& n, int relays, const QStringList& extra = {})
    {
        family = f;
        name = n;
        if (!broker.start())
            return fail(broker.error());
        if (!plug.start(broker, f, n, relays, extra))
            return fail(plug.error());
        if (!recorder.start(broker))
            return fail(recorder.error());
        return true;
    }
    // Logs the reason and returns false, so that start() can return it directly; the QVERIFY
    // around start() would otherwise show no cause.
    bool fail(const QString& why)
    {
        qWarning("%s", qPrintable(why));
        return false;
    }

    // Publishes each step (a mosquitto_pub argument list, or "!<control
    // line>" for the emulator), then the barrier; returns what the device
    // published in between, as "topic payload", the test's own messages
    // left out.
    QStringList run(const QList<QStringList>& steps, const Barrier& barrier)
    {
        // What the recorder already holds, such as the availability from the start, lies before
        // this index and is left out of the result.
        const qsizetype from = recorder.messages().size();
        QStringList ours;
        for (const QStringList& step : steps) {
            if (step.value(0).startsWith('!')) {
                // Failures come back as a one-line list in place of the device's messages, so the
                // caller's comparison fails and prints the reason.
                if (!plug.control(step.value(0).mid(1)))
                    return { "control failed: " + plug.error() };
                continue;
            }
            if (!broker.publish(step))
                return { "publish failed: " + broker.error() };
            // Kept for two uses below: to drop the test's own messages, which the recorder on '#'
            // receives too, and to count how often the barrier's topic was used.
            ours << step.value(step.indexOf("-t") + 1);
        }
        if (!broker.publish(barrier.publish))
            return { "publish failed: " + broker.error() };
        ours << barrier.publish.value(1);
        // The barrier's query as the broker passed it on (the steps may have
        // used its topic), then its answer.
        qsizetype asked = from - 1;
        const QRegularExpression query("^" + QRegularExpression::escape(barrier.publish.value(1)) + " ");
        // Steps over one recorded message for each publish on the barrier's topic, so that asked
        // ends on the barrier's own. In a Shelly case with one Switch.Set, p/rpc was used twice:
        // with from 3, the first pass may find the Set at 3 and the second the barrier's GetStatus
        // at 5. The answer is then searched from 6 on, so an earlier message can't pass for it.
        for (qsizetype k = ours.count(barrier.publish.value(1)); k > 0 && asked >= from - 1; --k)
            asked = recorder.waitFor(query, asked + 1);
        const qsizetype at = asked < 0 ? -1 : recorder.waitFor(QRegularExpression(barrier.answer), asked + 1);
        if (at < 0)
            return { "no answer to the barrier:\n" + recorder.dump(from) + "\n" + plug.log() };
        // The emulator deals with its input in order: the barrier's answer
        // is the last of what it published, and all before is the steps'.
        QStringList device;
        // The filter goes by topic, not by sender: a device message on a topic that the test also
        // published to would be dropped as well.
        for (qsizetype i = from; i <= at; ++i)
            if (!ours.contains(recorder.messages()[i].topic)
                && recorder.messages()[i].topic != "lamp-test/sync")
                device << recorder.messages()[i].text();
        // In the first tasmota row, device holds RESULT, POWER and the STATUS answer; cutting the
        // last leaves the two that the row expects.
        return device.mid(0, device.size() - 1);
        return device;
    }
};

// A null payload sends a message of zero length, which the tasmota rows use as a query. An empty
// but non-null string takes the "-m" branch instead, so pass QString() to ask for a state.
QStringList pub(const QString& topic, const QString& payload)
{
    return payload.isNull() ? QStringList { "-t", topic, "-n" } : QStringList { "-t", topic, "-m", payload };
}

// Wraps a control line as a step: "press 1" becomes "!press 1", and run() removes the mark again
// before it calls plug.control().
QStringList control(const QString& line)
{
    return { "!" + line };
}

} // namespace

// QtTest stores column values through the meta-type system, which has to know the type for
// addColumn and QFETCH to carry the steps.
Q_DECLARE_METATYPE(QList<QStringList>)

class TestPlugEmulator : public QObject {
    Q_OBJECT

private slots:
    // Each row starts from relays that are off and gives the steps, the exact sequence of messages
    // expected and the final relay states. The patterns are regular expressions, hence the escaped
    // braces in the JSON.
    void answers_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("relays");
        QTest::addColumn<QList<QStringList>>("steps");
        QTest::addColumn<QStringList>("device"); // what the device published, each a full-match pattern
        // One digit per relay, relay 1 first: "01" means that of two relays the second is on.
        QTest::addColumn<QString>("state");
        QTest::newRow("tasmota, one relay: POWER1 answered as POWER")
            << "tasmota" << 1 << QList<QStringList> { pub("cmnd/p/POWER1", "ON") }
            << QStringList { R"(stat/p/RESULT \{"POWER":"ON"\})", "stat/p/POWER ON" } << "1";
        // Topic and payload are matched without regard to case, while the answer uses upper case.
        QTest::newRow("tasmota, plain POWER, lower case")
            << "tasmota" << 1 << QList<QStringList> { pub("cmnd/p/power", "on") }
            << QStringList { R"(stat/p/RESULT \{"POWER":"ON"\})", "stat/p/POWER ON" } << "1";
        QTest::newRow("tasmota, two relays: POWER2")
            << "tasmota" << 2 << QList<QStringList> { pub("cmnd/p/POWER2", "ON") }
            << QStringList { R"(stat/p/RESULT \{"POWER2":"ON"\})", "stat/p/POWER2 ON" } << "01";
        // A command without payload reports the relay and leaves it as it was, so the state stays
        // "00".
        QTest::newRow("tasmota, query")
            << "tasmota" << 2 << QList<QStringList> { pub("cmnd/p/POWER2", QString()) }
            << QStringList { R"(stat/p/RESULT \{"POWER2":"OFF"\})", "stat/p/POWER2 OFF" } << "00";
        // The error comes on RESULT alone, with no POWER message after it, and the existing relay
        // stays off.
        QTest::newRow("tasmota, a relay it lacks")
            << "tasmota" << 1 << QList<QStringList> { pub("cmnd/p/POWER3", "ON") }
            << QStringList { R"(stat/p/RESULT \{"Command":"Unknown"\})" } << "0";
        QTest::newRow("tasmota, button")
            << "tasmota" << 1 << QList<QStringList> { control("press 1") }
            << QStringList { R"(stat/p/RESULT \{"POWER":"ON"\})", "stat/p/POWER ON" } << "1";
        // The press still switches the relay, so the state is "1" although nothing is published.
        // Silence is lifted as the last step because the barrier that run() sends next needs a
        // published answer.
        QTest::newRow("tasmota, silent: no report of a press")
            << "tasmota" << 1
            << QList<QStringList> { control("silent on"), control("press 1"), control("silent off") }
            << QStringList {} << "1";
        // Ignoring stays on while the barrier runs, so this also shows that a status query is
        // still answered: without that answer run() would return an error line, not an empty list.
        QTest::newRow("tasmota, ignoring commands")
            << "tasmota" << 1 << QList<QStringList> { control("ignore on"), pub("cmnd/p/POWER", "ON") }
            << QStringList {} << "0";
        // A change gives two messages in this order: the reply to the sender's own topic, with the
        // state before the command in was_on, then the notification with the new state.
        QTest::newRow("shelly, Switch.Set")
            << "shelly" << 1
            << QList<QStringList> { pub(
                   "p/rpc", R"({"id":3,"src":"tester","method":"Switch.Set","params":{"id":0,"on":true}})") }
            << QStringList { R"(tester/rpc \{"id":3,"src":"p","dst":"tester","result":\{"was_on":false\}\})",
                   R"(p/events/rpc \{.*"method":"NotifyStatus","params":\{.*"switch:0":\{"id":0,"output":true,"source":"MQTT"\}\}\})" }
            << "1";
        // The switch is off already, so was_on is false and the reply is the whole output.
        QTest::newRow("shelly, Switch.Set to the state it has: no notification")
            << "shelly" << 1
            << QList<QStringList> { pub(
                   "p/rpc", R"({"id":4,"src":"tester","method":"Switch.Set","params":{"id":0,"on":false}})") }
            << QStringList { R"(tester/rpc \{"id":4,.*"result":\{"was_on":false\}\})" } << "0";
        // The keys come in another order than in the row for one switch, so an emulator that
        // relied on their position would fail. Switch ids count from 0: id 1 is the second relay,
        // which gives "01".
        QTest::newRow("shelly, second switch, params first")
            << "shelly" << 2
            << QList<QStringList> { pub(
                   "p/rpc", R"({"params":{"on":true,"id":1},"method":"Switch.Set","src":"tester","id":5})") }
            << QStringList { R"(tester/rpc \{"id":5,.*"was_on":false\}\})",
                   R"(p/events/rpc .*"switch:1":\{"id":1,"output":true.*)" }
            << "01";
        QTest::newRow("shelly, GetStatus")
            << "shelly" << 2
            << QList<QStringList> { pub(
                   "p/rpc", R"({"id":6,"src":"tester","method":"Switch.GetStatus","params":{"id":1}})") }
            << QStringList { R"(tester/rpc \{"id":6,"src":"p","dst":"tester","result":\{"id":1,"source":"init","output":false,.*)" }
            << "00";
        // Without src there is no topic to reply to. The request is dropped as a whole: no
        // notification follows and the switch stays off.
        QTest::newRow("shelly, no src: no answer")
            << "shelly" << 1
            << QList<QStringList> { pub(
                   "p/rpc", R"({"id":7,"method":"Switch.Set","params":{"id":0,"on":true}})") }
            << QStringList {} << "0";
        // With one relay the sole valid id is 0, so id 1 gets an error reply with the request's
        // id.
        QTest::newRow("shelly, a switch it lacks")
            << "shelly" << 1
            << QList<QStringList> { pub(
                   "p/rpc", R"({"id":8,"src":"tester","method":"Switch.Set","params":{"id":1,"on":true}})") }
            << QStringList { R"(tester/rpc \{"id":8,.*"error":\{"code":-105,.*)" } << "0";
        // Control lines count relays from 1 and the Shelly messages from 0, so "press 1" reports
        // switch:0. The source is "button" here, where a command over MQTT gives "MQTT".
        QTest::newRow("shelly, button")
            << "shelly" << 1 << QList<QStringList> { control("press 1") }
            << QStringList { R"(p/events/rpc .*"switch:0":\{"id":0,"output":true,"source":"button"\}.*)" }
            << "1";
        // Only the Set is ignored; the barrier, a GetStatus on the same topic, must still be
        // answered.
        QTest::newRow("shelly, ignoring commands")
            << "shelly" << 1
            << QList<QStringList> { control("ignore on"),
                   pub("p/rpc",
                       R"({"id":9,"src":"tester","method":"Switch.Set","params":{"id":0,"on":true}})") }
            << QStringList {} << "0";
        QTest::newRow("z2m plug, set")
            << "z2m" << 1 << QList<QStringList> { pub("zigbee2mqtt/p/set", R"({"state":"ON"})") }
            << QStringList { R"(zigbee2mqtt/p \{"state":"ON","linkquality":120\})" } << "1";
        // A device with two endpoints reports both in one message, including the one that did not
        // change.
        QTest::newRow("z2m, second endpoint")
            << "z2m" << 2 << QList<QStringList> { pub("zigbee2mqtt/p/set", R"({"state_l2":"ON"})") }
            << QStringList { R"(zigbee2mqtt/p \{"state_l1":"OFF","state_l2":"ON","linkquality":120\})" }
            << "01";
        // With one relay the key is "state", without a suffix; "state_l1" matches nothing, so
        // there is neither a change nor a report.
        QTest::newRow("z2m plug ignores an endpoint key")
            << "z2m" << 1 << QList<QStringList> { pub("zigbee2mqtt/p/set", R"({"state_l1":"ON"})") }
            << QStringList {} << "0";
        QTest::newRow("z2m, get") << "z2m" << 1
                                  << QList<QStringList> { pub("zigbee2mqtt/p/get", R"({"state":""})") }
                                  << QStringList { R"(zigbee2mqtt/p \{"state":"OFF","linkquality":120\})" }
                                  << "0";
        QTest::newRow("z2m, button") << "z2m" << 1 << QList<QStringList> { control("press 1") }
                                     << QStringList { R"(zigbee2mqtt/p \{"state":"ON","linkquality":120\})" }
                                     << "1";
        QTest::newRow("z2m, ignoring commands")
            << "z2m" << 1
            << QList<QStringList> { control("ignore on"), pub("zigbee2mqtt/p/set", R"({"state":"ON"})") }
            << QStringList {} << "0";
        // The control line "set" switches a relay without publishing, unlike "press", so the
        // change shows in state() alone.
        QTest::newRow("z2m, set unseen, then get")
            << "z2m" << 2 << QList<QStringList> { control("set 2 on") } << QStringList {} << "01";
    }

    void answers()
    {
        QFETCH(QString, family);
        QFETCH(int, relays);
        QFETCH(QList<QStringList>, steps);
        QFETCH(QStringList, device);
        QFETCH(QString, state);
        // A new broker and emulator for every row, so no relay state or retained message carries
        // over from the row before.
        Bench bench;
        QVERIFY(bench.start(family, "p", relays));
        const QStringList got = bench.run(steps, barrierOf(family, "p"));
        const QString gotText = got.join('\n');
        // The counts are compared first, as the loop below indexes got by the length of device.
        QVERIFY2(got.size() == device.size(), qPrintable("got:\n" + gotText));
        for (qsizetype i = 0; i < device.size(); ++i)
            QVERIFY2(
                QRegularExpression(QRegularExpression::anchoredPattern(device[i])).match(got[i]).hasMatch(),
                qPrintable(device[i] + " is not\n" + got[i]));
        // Needs no wait: the barrier's answer has shown that the emulator is done with the steps.
        QCOMPARE(bench.plug.state(), state);
        // A device never retains a state or an answer; only its availability.
        for (const Delivered& d : bench.recorder.messages())
            QVERIFY2(!d.retained || d.topic == availabilityTopic(family, "p") || d.topic == "lamp-test/sync",
                qPrintable(d.text()));
    }

    // Told to answer late, the answer leaves at least that much after the
    // command was sent: the recorder's receipt of the answer (the system
    // clock, as %U) against the system clock before the command left.
    void late_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("tasmota") << "tasmota";
        QTest::newRow("shelly") << "shelly";
        QTest::newRow("z2m") << "z2m";
    }

    void late()
    {
        QFETCH(QString, family);
        Bench bench;
        QVERIFY(bench.start(family, "p", 1));
        QVERIFY(bench.plug.control("late 400"));
        const Barrier query = barrierOf(family, "p");
        // Taken before the publish, so an answer that arrives at once is still inside the searched
        // range.
        const qsizetype from = bench.recorder.messages().size();
        timespec sent {};
        // Read before mosquitto_pub starts, so the client's own run time is counted too. That can
        // only lengthen the measured delay, which is why the test checks a lower bound and no
        // upper one.
        clock_gettime(CLOCK_REALTIME, &sent);
        QVERIFY(bench.broker.publish(query.publish));
        const qsizetype answered = bench.recorder.waitFor(QRegularExpression(query.answer), from);
        QVERIFY2(answered >= 0, qPrintable(bench.recorder.dump(from)));
        // Both times are nanoseconds since the epoch. Sent at 10 s and 900000000 ns, received at
        // 11320000000: the difference of 420000000 gives 420 ms, which passes. The division drops
        // the fraction, so 399.9 ms counts as 399 and fails.
        const qint64 ms
            = (bench.recorder.messages()[answered].ns - (qint64(sent.tv_sec) * 1000000000 + sent.tv_nsec))
            / 1000000;
        QVERIFY2(ms >= 400, qPrintable(QString("answered %1 ms after the command").arg(ms)));
    }

    // Its availability is retained; dropped without a goodbye (told to, or
    // killed), the broker publishes its will; told online again, it is back.
    void availability_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("online");
        QTest::addColumn<QString>("offline");
        QTest::newRow("tasmota") << "tasmota" << QStringList() << "Online"
                                 << "Offline";
        QTest::newRow("shelly") << "shelly" << QStringList() << "true"
                                << "false";
        QTest::newRow("z2m") << "z2m" << QStringList() << R"({"state":"online"})"
                             << R"({"state":"offline"})";
        QTest::newRow("z2m, plain") << "z2m" << QStringList { "--plain-availability" } << "online"
                                    << "offline";
    }

    void availability()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, extra);
        QFETCH(QString, online);
        QFETCH(QString, offline);
        Bench bench;
        // A name with a space checks that topics and arguments carry it unchanged.
        QVERIFY(bench.start(family, "Lamp plug", 1, extra));
        const QString topic = availabilityTopic(family, "Lamp plug");
        // Asks the broker through a new subscription, as a retained message is handed out when a
        // client subscribes. The client leaves after one message or after 5 s, so a topic with
        // nothing retained gives an empty string, not a hang.
        auto retainedNow = [&] {
            QProcess sub;
            sub.start("mosquitto_sub",
                bench.broker.clientArgs() << "--retained-only"
                                          << "-t" << topic << "-C"
                                          << "1"
                                          << "-W"
                                          << "5"
                                          << "-F"
                                          << "%p");
            sub.waitForFinished(10000);
            return QString::fromUtf8(sub.readAllStandardOutput()).trimmed();
        };
        // Topic and payload are escaped because the JSON payloads contain braces, and the "$"
        // demands the whole payload.
        auto seen = [&](const QString& payload, qsizetype from) {
            return bench.recorder.waitFor(
                QRegularExpression("^" + QRegularExpression::escape(topic + ' ' + payload) + "$"), from);
        };
        const qsizetype first = seen(online, 0);
        // A broker sets the retained flag on what it delivers to a new subscription, so this
        // "online" was published before the recorder subscribed.
        QVERIFY2(first >= 0 && bench.recorder.messages()[first].retained, qPrintable(bench.recorder.dump()));
        QCOMPARE(retainedNow(), online);

        QVERIFY(bench.plug.control("offline"));
        QVERIFY2(seen(offline, first + 1) >= 0, qPrintable(bench.recorder.dump()));
        QCOMPARE(retainedNow(), offline);
        QVERIFY(bench.plug.control("online"));
        // The offline message in between does not match, so searching from just after the first
        // "online" finds the second one.
        const qsizetype back = seen(online, first + 1);
        QVERIFY2(back >= 0, qPrintable(bench.recorder.dump()));
        QCOMPARE(retainedNow(), online);

        // A killed process can publish nothing more, so this "offline" has to be the broker's will
        // message. The search starts after back, or it would find the earlier "offline".
        bench.plug.kill();
        QVERIFY2(seen(offline, back + 1) >= 0, qPrintable(bench.recorder.dump()));
        QCOMPARE(retainedNow(), offline);
    }

    // The broker's modes, as the backend's tests will meet them, and an
    // emulator on each; a restarted broker on the same port, which the
    // emulator reconnects to by itself.
    void brokerModes_data()
    {
        // Carried as an int, so the enum needs no meta-type declaration; the test casts it back.
        QTest::addColumn<int>("auth");
        QTest::newRow("anonymous") << int(MqttBroker::Auth::Anonymous);
        QTest::newRow("password") << int(MqttBroker::Auth::Password);
        QTest::newRow("tls") << int(MqttBroker::Auth::Tls);
    }

    void brokerModes()
    {
        QFETCH(int, auth);
        const auto mode = MqttBroker::Auth(auth);
        Bench bench(mode);
        QVERIFY(bench.start("tasmota", "p", 1));
        QStringList got = bench.run({ pub("cmnd/p/POWER", "ON") }, barrierOf("tasmota", "p"));
        QCOMPARE(got.join('\n'), QString("stat/p/RESULT {\"POWER\":\"ON\"}\nstat/p/POWER ON"));

        // Runs mosquitto_pub with exactly the arguments given, without the fixture's clientArgs,
        // so a case can leave out or falsify the credentials. A non-zero exit or a crash counts as
        // refused.
        auto pubWith = [&](const QStringList& args) {
            QProcess p;
            p.start("mosquitto_pub", args + QStringList { "-t", "x", "-m", "y" });
            p.waitForFinished(20000);
            return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QStringList plain { "-h", bench.broker.host(), "-p", QString::number(bench.broker.port()) };
        if (mode == MqttBroker::Auth::Anonymous) {
            QVERIFY(pubWith(plain));
            QVERIFY(pubWith({ "--unix", bench.broker.unixSocket() }));
        }
        if (mode == MqttBroker::Auth::Password) {
            QVERIFY2(!pubWith(plain), "anonymous accepted");
            // The user name is the right one, so the refusal is due to the password.
            QVERIFY2(!pubWith(plain + QStringList { "-u", bench.broker.user(), "-P", "wrong" }),
                "a wrong password accepted");
            QVERIFY(
                pubWith(plain + QStringList { "-u", bench.broker.user(), "-P", bench.broker.password() }));
        }
        if (mode == MqttBroker::Auth::Tls) {
            QVERIFY2(!pubWith(plain), "plain MQTT accepted on the TLS listener");
            // Here it is the client that refuses: it can't verify the broker's certificate against
            // this CA.
            QVERIFY2(!pubWith(plain + QStringList { "--cafile", bench.broker.otherCaFile() }),
                "a certificate accepted that the CA did not sign");
            QVERIFY(pubWith(bench.broker.clientArgs()));
            // The client checks the name it connects to against the certificate, so this needs one
            // that is valid for "localhost".
            QVERIFY(pubWith({ "-h", "localhost", "-p", QString::number(bench.broker.port()), "--cafile",
                bench.broker.caFile() }));
        }

        // Restarted: the recorder is gone with it; the emulator comes back.
        const qint64 before = bench.broker.pid();
        bench.broker.stop();
        QVERIFY2(bench.broker.start(), qPrintable(bench.broker.error()));
        // A different pid shows that a new process serves the port, not the old one still running.
        QVERIFY(bench.broker.pid() != before);
        BrokerRecorder again;
        QVERIFY2(again.start(bench.broker), qPrintable(again.error()));
        // Waiting for the emulator's return comes before the command: the message is not retained,
        // so a broker without a subscriber for it would drop it.
        QVERIFY2(again.waitFor(QRegularExpression("^tele/p/LWT Online$")) >= 0, qPrintable(again.dump()));
        QVERIFY(bench.broker.publish({ "-t", "cmnd/p/POWER", "-m", "OFF" }));
        QVERIFY2(again.waitFor(QRegularExpression("^stat/p/POWER OFF$")) >= 0, qPrintable(again.dump()));
    }
};

// The guiless main makes a QCoreApplication, which is enough for QProcess and needs no display.
QTEST_GUILESS_MAIN(TestPlugEmulator)
#include "tst_plug_emulator.moc"
