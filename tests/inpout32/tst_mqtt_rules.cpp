// SPDX-License-Identifier: MIT
// The mqtt backend's rules that need no broker: the mapping and the
// broker's address, each family's topics and payloads, what a delivered
// message reports (hostile ones included), the JSON reader's bounds, and
// the reconciler driven by scripts on a fake clock.
#include "inpout32/mqtt_family.h"
#include "inpout32/mqtt_json.h"
#include "inpout32/mqtt_mapping.h"
#include "inpout32/mqtt_reconciler.h"

#include <QtTest>

#include <random>

using namespace inpout32::mqtt;
using namespace std::chrono_literals;

namespace {

// The requester's id and number are built into the expected texts below: Shelly payloads must
// carry "src":"inpout32-4242-1" and "id":7, and Shelly replies are read from inpout32-4242-1/rpc.
// A change of either value has to be made in those rows too.
const Requester kRequester { "inpout32-4242-1", 7 };

// For rows that take a valid mapping for granted. A text that does not parse ends the whole
// program through qFatal with the parser's reason, so a typo in a table cannot pass for a failure
// of the rule under test. Mappings that are meant to be refused go straight to parseMapping in
// mapping().
Mapping mappingOf(const QString& text)
{
    Mapping m;
    const inpout32::Outcome o = parseMapping(text.toStdString(), m);
    if (!o.ok())
        qFatal("%s: %s", qPrintable(text), o.why.c_str());
    return m;
}

// "1=on 2=off online": a report in words, states in the order given.
QString reportText(const Report& r)
{
    // The words keep the order of r.states, so a comparison with this text checks the order of the
    // relays as well as their states. An empty report gives an empty string, which is how the
    // tables write "says nothing".
    QStringList words;
    for (const auto& [number, on] : r.states)
        words << QString("%1=%2").arg(number).arg(on ? "on" : "off");
    if (r.availability == Availability::Online)
        words << "online";
    else if (r.availability == Availability::Offline)
        words << "offline";
    return words.join(' ');
}

// Runs a script against a reconciler on a fake clock. Steps are separated
// by ';', each "@<ms> <input> -> <expected>", or "@<from>..<to>/<every>
// <input> -> <expected>" repeated. Inputs: up, down, want <byte>,
// rep <relay> on|off, online, offline, tick (nothing new), due. The result
// of each step is its actions (C0+ switches channels[0] on, C1- off, Q0
// queries) and events (!fight, !offline, !back), or due=<ms>|none; "-" is
// nothing. Returns the first step whose result differs, with both.
QString runScript(const QString& mapping, const QString& script)
{
    // One reconciler lives through the whole script, so each step starts from the state the steps
    // before it left. Inserting or removing a step can change what later ones are due to give.
    Reconciler r(mappingOf(mapping));
    // The fake clock starts at zero, so a step's milliseconds and the number printed for due are
    // on the same scale: "due=1000" is the moment "@1000".
    const Clock::time_point epoch {};
    for (const QString& rawStep : script.split(';', Qt::SkipEmptyParts)) {
        const QString stepText = rawStep.trimmed();
        const qsizetype arrow = stepText.indexOf("->");
        // A step without '@' or an arrow comes back as a failure instead of being skipped, so a
        // misspelt script cannot pass by testing nothing. An unknown input is handled the same way
        // further down.
        if (!stepText.startsWith('@') || arrow < 0)
            return "bad step: " + stepText;
        const QString expected = stepText.mid(arrow + 2).simplified();
        QStringList words = stepText.left(arrow).simplified().split(' ');
        const QString when = words.takeFirst().mid(1);
        // For a single time from and to are equal, and the step of 1 ends the loop after one pass.
        // A range such as "50..60050/50" gives from 50, to 60050, every 50, which is 1201 passes
        // with both ends included. A range needs a period above zero, as that is what moves the
        // loop on.
        long from = 0, to = 0, every = 1;
        if (when.contains("..")) {
            from = when.section("..", 0, 0).toLong();
            to = when.section("..", 1).section('/', 0, 0).toLong();
            every = when.section('/', 1).toLong();
        } else {
            from = to = when.toLong();
        }
        for (long ms = from; ms <= to; ms += every) {
            const Clock::time_point now = epoch + std::chrono::milliseconds(ms);
            const QString input = words.value(0);
            // The list starts afresh on each pass, so in a repeated step every single pass has to
            // give the expected result, not the passes taken together.
            QStringList got;
            // The input is handed over first and carries no time. What follows from it shows when
            // step(now) is called below, so an input and the reaction to it belong to the same
            // script step, as in "@5000 rep 1 off -> C0+".
            if (input == "up" || input == "down")
                r.connected(input == "up");
            else if (input == "want")
                r.want(uint8_t(words.value(1).toUInt()));
            else if (input == "rep")
                r.report(words.value(1).toUInt(), words.value(2) == "on");
            else if (input == "online" || input == "offline")
                r.availability(input == "online" ? Availability::Online : Availability::Offline);
            else if (input != "tick" && input != "due")
                return "bad input: " + stepText;
            // due asks for the next deadline without calling step(), so looking at the schedule
            // does not publish a retry that has fallen due at that moment. "none" stands for an
            // empty result: no time at which the reconciler wants to be called again.
            if (input == "due") {
                const auto due = r.nextDue();
                got << (due ? QString("due=%1").arg(
                            std::chrono::duration_cast<std::chrono::milliseconds>(*due - epoch).count())
                            : QString("due=none"));
            } else {
                const Step s = r.step(now);
                // Actions are written before events, whatever happened first inside the
                // reconciler. A script therefore has to expect "C0- !back" and "C0+ !fight" in
                // that order.
                for (const Action& a : s.actions)
                    got << (a.kind == Action::Query ? QString("Q%1").arg(a.index)
                                                    : QString("C%1%2").arg(a.index).arg(a.on ? '+' : '-'));
                for (Event e : s.events)
                    got << (e == Event::Fighting ? "!fight" : e == Event::Offline ? "!offline" : "!back");
            }
            const QString result = got.isEmpty() ? "-" : got.join(' ');
            // Nothing after the arrow counts as "-", so both ways of writing an uneventful step
            // are equal. The first difference ends the run, because later steps build on a state
            // that is already not the expected one.
            if (result != (expected.isEmpty() ? "-" : expected))
                return QString("@%1 %2: got '%3', expected '%4'")
                    .arg(ms)
                    .arg(words.join(' '), result, expected);
        }
    }
    // An empty string means that every step gave what was expected; reconciler() and fighting()
    // test for just that.
    return {};
}

} // namespace

// Tables and checks come in pairs: Qt Test runs a slot once for each row of the slot with the same
// name and "_data" after it. The parsing, message and JSON tests call plain functions on fixed
// input, while the reconciler tests go through runScript with time supplied by the script, so no
// test waits in real time.
class TestMqttRules : public QObject {
    Q_OBJECT

private slots:
    void mapping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed"); // as written back; empty: does not parse
        QTest::addColumn<QString>("why"); // a word of the reason
        // Without a channel list the mapping is written back without one as well, though mapping()
        // also checks that the parsed channels are not empty. The default channel thus stays
        // distinguishable from a written ":1", which matters for Tasmota's topics: POWER for the
        // first, POWER1 for the second.
        QTest::newRow("tasmota, no channels") << "tasmota/tasmota_A1B2C3"
                                              << "tasmota/tasmota_A1B2C3"
                                              << "";
        QTest::newRow("shelly, two channels") << "shelly/shellyplus2pm-a8032ab12345:1,2"
                                              << "shelly/shellyplus2pm-a8032ab12345:1,2"
                                              << "";
        // Blanks and slashes inside a name belong to it, so only the first '/' parts the family
        // from the name. The row below shows the other half of the rule: blanks around the family,
        // the name, a number or the '!' are dropped.
        QTest::newRow("z2m, a name with blanks and a slash") << "z2m/Living room/Lamp plug:!1"
                                                             << "z2m/Living room/Lamp plug:!1"
                                                             << "";
        QTest::newRow("blanks around the parts") << " tasmota / plug : 2 , ! 1 "
                                                 << "tasmota/plug:2,!1"
                                                 << "";
        QTest::newRow("eight channels") << "tasmota/b:1,2,3,4,5,6,7,8"
                                        << "tasmota/b:1,2,3,4,5,6,7,8"
                                        << "";
        QTest::newRow("unknown family") << "sonoff/plug"
                                        << ""
                                        << "sonoff";
        QTest::newRow("no family") << "plug"
                                   << ""
                                   << "'/'";
        QTest::newRow("empty name") << "tasmota/"
                                    << ""
                                    << "name";
        QTest::newRow("empty name before channels") << "shelly/ :1"
                                                    << ""
                                                    << "name";
        // '+' and '#' are MQTT's wildcards. A name holding one would turn a subscription into a
        // filter that matches other devices, and such a topic may not be published to at all.
        QTest::newRow("+ in the name") << "tasmota/pl+ug"
                                       << ""
                                       << "wildcard";
        QTest::newRow("# in the name") << "z2m/lamp#"
                                       << ""
                                       << "wildcard";
        QTest::newRow(": in the name") << "tasmota/a:b:1"
                                       << ""
                                       << "':'";
        // The length of 13 is given because fromLatin1 would otherwise stop at the NUL and the row
        // would test the valid name "pl". It counts "tasmota/" as 8, "pl" as 2, the NUL as 1 and
        // "ug" as 2.
        QTest::newRow("NUL in the name") << QString::fromLatin1("tasmota/pl\0ug", 13) << ""
                                         << "NUL";
        QTest::newRow("channel 0") << "tasmota/plug:0"
                                   << ""
                                   << "from 1";
        QTest::newRow("channel 9") << "tasmota/plug:9"
                                   << ""
                                   << "from 1";
        // The number does not fit in 32 bits. It has to be refused as out of range like 0 and 9,
        // not wrap round to a channel that happens to be allowed.
        QTest::newRow("a huge channel") << "tasmota/plug:99999999999999"
                                        << ""
                                        << "from 1";
        QTest::newRow("a channel twice") << "tasmota/plug:1,!1"
                                         << ""
                                         << "twice";
        // Channels run from 1 to 8, so a ninth entry must repeat one of the others. The reason is
        // therefore "twice", and the list can never be longer than the eight bits of the byte that
        // drives it.
        QTest::newRow("nine channels") << "tasmota/b:1,2,3,4,5,6,7,8,1"
                                       << ""
                                       << "twice";
        QTest::newRow("empty channel list") << "tasmota/plug:"
                                            << ""
                                            << "empty";
        QTest::newRow("an empty channel") << "tasmota/plug:1,,2"
                                          << ""
                                          << "empty";
        QTest::newRow("junk channel") << "tasmota/plug:one"
                                      << ""
                                      << "number";
        // The minus sign already makes this no number, so the reason differs from that of channel
        // 0, which is a number outside the range.
        QTest::newRow("negative channel") << "tasmota/plug:-1"
                                          << ""
                                          << "number";
    }

    // Every failure is one line saying what was wrong and what was expected.
    void mapping()
    {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        QFETCH(QString, why);
        Mapping m;
        const QByteArray bytes = text.toUtf8();
        // The view is built with an explicit size so that the NUL row reaches the parser whole; a
        // view made from the bare pointer would end at the NUL.
        const inpout32::Outcome o = parseMapping(std::string_view(bytes.constData(), bytes.size()), m);
        if (parsed.isEmpty()) {
            QCOMPARE(o.result, inpout32::Result::Unusable);
            QVERIFY2(QString::fromStdString(o.why).contains(why), o.why.c_str());
            QVERIFY2(o.why.find("expected <family>/<name>") != std::string::npos, o.why.c_str());
            QVERIFY(o.why.find('\n') == std::string::npos);
            // The mapping starts out empty, so this shows that a refused text leaves nothing
            // half-filled behind, even when the family and name were fine and a later channel was
            // not.
            QVERIFY(m.name.empty() && m.channels.empty());
        } else {
            QVERIFY2(o.ok(), o.why.c_str());
            QCOMPARE(QString::fromStdString(mappingText(m)), parsed);
            QVERIFY(!m.channels.empty());
        }
    }

    // Bit 0 drives the first channel listed, bit 1 the second, and '!' flips its bit. With ":2,!1"
    // and 0x01, relay 2 follows the set bit and is on, and relay 1 inverts a clear bit and is on
    // too. With 0x02 both come out off. The result is in the order of the mapping, not of the
    // relay numbers.
    void relayStatesOfAByte()
    {
        QCOMPARE(relayStates(mappingOf("tasmota/p"), 0x01), std::vector<bool>({ true }));
        QCOMPARE(relayStates(mappingOf("tasmota/p:2,!1"), 0x01), std::vector<bool>({ true, true }));
        QCOMPARE(relayStates(mappingOf("tasmota/p:2,!1"), 0x02), std::vector<bool>({ false, false }));
    }

    // The parsed column holds the address as brokerText writes it, with the default port filled
    // in: 1883 for mqtt, 8883 for mqtts. The third column is read only in rows that must fail.
    void broker_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed"); // brokerText; empty: does not parse
        QTest::addColumn<QString>("why");
        QTest::newRow("default") << ""
                                 << "mqtt://localhost:1883"
                                 << "";
        QTest::newRow("host") << "mqtt://broker.lan"
                              << "mqtt://broker.lan:1883"
                              << "";
        QTest::newRow("host and port") << "mqtt://10.0.0.2:1884"
                                       << "mqtt://10.0.0.2:1884"
                                       << "";
        QTest::newRow("tls default port") << "mqtts://broker.lan"
                                          << "mqtts://broker.lan:8883"
                                          << "";
        QTest::newRow("tls port") << "mqtts://broker.lan:9000"
                                  << "mqtts://broker.lan:9000"
                                  << "";
        // The brackets keep the colons of the address apart from the one before the port. Two rows
        // at the end cover a bracket that is never closed and text after it that is not a port.
        QTest::newRow("ipv6") << "mqtt://[::1]:1883"
                              << "mqtt://[::1]:1883"
                              << "";
        QTest::newRow("unix") << "unix:/run/mosquitto/sock"
                              << "unix:/run/mosquitto/sock"
                              << "";
        QTest::newRow("relative socket") << "unix:sock"
                                         << ""
                                         << "absolute";
        QTest::newRow("empty socket") << "unix:"
                                      << ""
                                      << "absolute";
        QTest::newRow("other scheme") << "http://broker"
                                      << ""
                                      << "mqtt://";
        QTest::newRow("no scheme") << "broker.lan:1883"
                                   << ""
                                   << "mqtt://";
        QTest::newRow("no host") << "mqtt://:1883"
                                 << ""
                                 << "host";
        QTest::newRow("port 0") << "mqtt://h:0"
                                << ""
                                << "port";
        // 65536 is one more than a 16-bit port can hold; cut to 16 bits it would become 0.
        QTest::newRow("port too large") << "mqtt://h:65536"
                                        << ""
                                        << "port";
        QTest::newRow("port junk") << "mqtt://h:18x"
                                   << ""
                                   << "port";
        QTest::newRow("empty port") << "mqtt://h:"
                                    << ""
                                    << "port";
        QTest::newRow("a path") << "mqtt://h/x"
                                << ""
                                << "host";
        // Credentials in the address are refused and the reason points to mqtt_user instead. The
        // password here is "pw", the text broker() looks for in the reason of every failing row,
        // so no other failing row may lead to a reason containing those two letters.
        QTest::newRow("a user") << "mqtt://me:pw@h"
                                << ""
                                << "mqtt_user";
        QTest::newRow("ipv6 unclosed") << "mqtt://[::1"
                                       << ""
                                       << "]";
        QTest::newRow("ipv6 junk after") << "mqtt://[::1]x"
                                         << ""
                                         << "after";
    }

    void broker()
    {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        QFETCH(QString, why);
        Broker b;
        const inpout32::Outcome o = parseBroker(text.toStdString(), b);
        if (parsed.isEmpty()) {
            QCOMPARE(o.result, inpout32::Result::Unusable);
            QVERIFY2(QString::fromStdString(o.why).contains(why), o.why.c_str());
            QVERIFY2(o.why.find("expected mqtt://") != std::string::npos, o.why.c_str());
            // The password never appears, even when written into the URL.
            QVERIFY2(o.why.find("pw") == std::string::npos, o.why.c_str());
        } else {
            QVERIFY2(o.ok(), o.why.c_str());
            QCOMPARE(QString::fromStdString(brokerText(b)), parsed);
        }
    }

    // The index picks an entry of the mapping's channel list, so index 1 of "1,2" is relay 2,
    // while index 0 of ":2" is relay 2 as well. Rows of kind "query" ask for a relay's state and
    // have no on or off.
    void messages_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("kind"); // on, off or query
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("payload");
        QTest::newRow("tasmota, first relay") << "tasmota/plug" << 0 << "on"
                                              << "cmnd/plug/POWER"
                                              << "ON";
        QTest::newRow("tasmota, channel 1") << "tasmota/plug:1" << 0 << "off"
                                            << "cmnd/plug/POWER1"
                                            << "OFF";
        QTest::newRow("tasmota, second of two") << "tasmota/plug:1,2" << 1 << "on"
                                                << "cmnd/plug/POWER2"
                                                << "ON";
        // Inversion has no effect on the message: "on" is the state the relay itself shall take.
        // relayStates has applied the '!' before this point, and applying it again here would
        // switch an inverted relay the wrong way.
        QTest::newRow("tasmota, inverted: the relay's state") << "tasmota/plug:!3" << 0 << "on"
                                                              << "cmnd/plug/POWER3"
                                                              << "ON";
        // A Tasmota query goes to the same topic as the command and differs only in its empty
        // payload, which Tasmota answers with the present state.
        QTest::newRow("tasmota query") << "tasmota/plug:2" << 0 << "query"
                                       << "cmnd/plug/POWER2"
                                       << "";
        QTest::newRow("tasmota query, first relay") << "tasmota/plug" << 0 << "query"
                                                    << "cmnd/plug/POWER"
                                                    << "";
        QTest::newRow("shelly, first switch")
            << "shelly/shellyplus1-a1" << 0 << "on"
            << "shellyplus1-a1/rpc"
            << R"({"id":7,"src":"inpout32-4242-1","method":"Switch.Set","params":{"id":0,"on":true}})";
        // Shelly counts its switches from 0 and the mapping counts channels from 1, so channel 2
        // becomes "id":1. The reports undo the shift: switch:1 is read as relay 2.
        QTest::newRow("shelly, channel 2 is switch 1")
            << "shelly/pro/2pm:1,2" << 1 << "off"
            << "pro/2pm/rpc"
            << R"({"id":7,"src":"inpout32-4242-1","method":"Switch.Set","params":{"id":1,"on":false}})";
        QTest::newRow("shelly query")
            << "shelly/s:2" << 0 << "query"
            << "s/rpc"
            << R"({"id":7,"src":"inpout32-4242-1","method":"Switch.GetStatus","params":{"id":1}})";
        QTest::newRow("z2m plug") << "z2m/Lamp plug" << 0 << "on"
                                  << "zigbee2mqtt/Lamp plug/set"
                                  << R"({"state":"ON"})";
        // With channel 1 alone the device is taken as a plain plug and its key is "state", whether
        // or not the channel was written out. The next rows map two channels, and there the keys
        // are state_l1 and state_l2.
        QTest::newRow("z2m plug, inverted channel 1") << "z2m/Lamp plug:!1" << 0 << "off"
                                                      << "zigbee2mqtt/Lamp plug/set"
                                                      << R"({"state":"OFF"})";
        QTest::newRow("z2m, second endpoint") << "z2m/wall:1,2" << 1 << "on"
                                              << "zigbee2mqtt/wall/set"
                                              << R"({"state_l2":"ON"})";
        QTest::newRow("z2m, first of two endpoints") << "z2m/wall:1,2" << 0 << "off"
                                                     << "zigbee2mqtt/wall/set"
                                                     << R"({"state_l1":"OFF"})";
        QTest::newRow("z2m query") << "z2m/wall:1,2" << 1 << "query"
                                   << "zigbee2mqtt/wall/get"
                                   << R"({"state_l2":""})";
        QTest::newRow("z2m query, plug") << "z2m/plug" << 0 << "query"
                                         << "zigbee2mqtt/plug/get"
                                         << R"({"state":""})";
    }

    void messages()
    {
        QFETCH(QString, mapping);
        QFETCH(int, index);
        QFETCH(QString, kind);
        QFETCH(QString, topic);
        QFETCH(QString, payload);
        const Mapping m = mappingOf(mapping);
        const Message msg = kind == "query" ? queryMessage(m, size_t(index), kRequester)
                                            : commandMessage(m, size_t(index), kind == "on", kRequester);
        QCOMPARE(QString::fromStdString(msg.topic), topic);
        QCOMPARE(QString::fromStdString(msg.payload), payload);
        // Payloads that are JSON are put through the library's own reader too, which refuses bad
        // escapes, duplicate keys and invalid UTF-8. Tasmota's plain words and empty queries are
        // left out, since they are not JSON.
        if (!payload.isEmpty() && payload.startsWith('{'))
            QVERIFY(parseJson(msg.payload).has_value());
        // A toggle's result depends on the state the relay is in when it arrives, so a retry of
        // one could undo the switching it repeats. Commands that name the state can be sent again
        // without harm to the result.
        QVERIFY(!QString::fromStdString(msg.payload).contains("TOGGLE", Qt::CaseInsensitive));
    }

    // The topics are compared as one joined string, so their order is fixed too. Tasmota's '+'
    // stands for exactly one level and takes in POWER, the numbered POWERs and RESULT. Shelly's
    // last topic is the requester's own, where answers to its queries arrive.
    void subscriptionTopics_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("topics");
        QTest::newRow("tasmota") << "tasmota/plug:2"
                                 << "stat/plug/+ tele/plug/LWT tele/plug/STATE";
        QTest::newRow("shelly") << "shelly/s1"
                                << "s1/events/rpc s1/online inpout32-4242-1/rpc";
        QTest::newRow("z2m") << "z2m/Lamp"
                             << "zigbee2mqtt/Lamp zigbee2mqtt/Lamp/availability";
    }

    void subscriptionTopics()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, topics);
        QStringList got;
        for (const std::string& t : subscriptions(mappingOf(mapping), kRequester))
            got << QString::fromStdString(t);
        QCOMPARE(got.join(' '), topics);
    }

    // The report column is written as reportText gives it. States are those of the relays, before
    // any inversion, and an empty column means that the message must be ignored altogether.
    void reports_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("report");
        // Tasmota
        QTest::newRow("tasmota POWER is relay 1") << "tasmota/p"
                                                  << "stat/p/POWER"
                                                  << "ON"
                                                  << "1=on";
        // The mapping says channel 1, but a device with one relay may leave the number out.
        // Without this match a command to POWER1 would not be confirmed by the answer on POWER,
        // and it would be retried again and again.
        QTest::newRow("tasmota single relay answers POWER to POWER1") << "tasmota/p:1"
                                                                      << "stat/p/POWER"
                                                                      << "OFF"
                                                                      << "1=off";
        QTest::newRow("tasmota POWER2") << "tasmota/p:1,2"
                                        << "stat/p/POWER2"
                                        << "ON"
                                        << "2=on";
        QTest::newRow("tasmota lower case") << "tasmota/p"
                                            << "stat/p/POWER"
                                            << "on"
                                            << "1=on";
        QTest::newRow("tasmota RESULT") << "tasmota/p:1"
                                        << "stat/p/RESULT"
                                        << R"({"POWER1":"ON"})"
                                        << "1=on";
        QTest::newRow("tasmota RESULT, single relay") << "tasmota/p"
                                                      << "stat/p/RESULT"
                                                      << R"({"POWER":"OFF"})"
                                                      << "1=off";
        QTest::newRow("tasmota STATE")
            << "tasmota/p:1,2"
            << "tele/p/STATE"
            << R"({"Time":"2024-01-01T00:00:00","POWER1":"ON","POWER2":"OFF","Wifi":{"RSSI":60}})"
            << "1=on 2=off";
        QTest::newRow("tasmota RESULT of another command") << "tasmota/p"
                                                           << "stat/p/RESULT"
                                                           << R"({"Command":"Unknown"})"
                                                           << "";
        QTest::newRow("tasmota wrong type") << "tasmota/p"
                                            << "stat/p/RESULT"
                                            << R"({"POWER":1})"
                                            << "";
        QTest::newRow("tasmota toggle is no state") << "tasmota/p"
                                                    << "stat/p/POWER"
                                                    << "TOGGLE"
                                                    << "";
        QTest::newRow("tasmota POWER9") << "tasmota/p"
                                        << "stat/p/POWER9"
                                        << "ON"
                                        << "";
        QTest::newRow("tasmota POWER0") << "tasmota/p"
                                        << "stat/p/POWER0"
                                        << "ON"
                                        << "";
        QTest::newRow("tasmota another device") << "tasmota/p"
                                                << "stat/q/POWER"
                                                << "ON"
                                                << "";
        // "pp" begins with the mapped name "p". The name has to match as a whole topic level,
        // since a comparison of prefixes would take a neighbour's state for this plug's.
        QTest::newRow("tasmota a longer name") << "tasmota/p"
                                               << "stat/pp/POWER"
                                               << "ON"
                                               << "";
        QTest::newRow("tasmota online") << "tasmota/p"
                                        << "tele/p/LWT"
                                        << "Online"
                                        << "online";
        QTest::newRow("tasmota offline") << "tasmota/p"
                                         << "tele/p/LWT"
                                         << "Offline"
                                         << "offline";
        QTest::newRow("tasmota LWT junk") << "tasmota/p"
                                          << "tele/p/LWT"
                                          << "maybe"
                                          << "";
        QTest::newRow("tasmota broken JSON") << "tasmota/p"
                                             << "stat/p/RESULT"
                                             << R"({"POWER":"ON")"
                                             << "";
        // The two values contradict each other and a reader could pick either, so the whole
        // message is dropped instead of one of them being believed.
        QTest::newRow("tasmota duplicate key") << "tasmota/p"
                                               << "stat/p/RESULT"
                                               << R"({"POWER":"ON","POWER":"OFF"})"
                                               << "";
        // Shelly
        QTest::newRow("shelly NotifyStatus")
            << "shelly/s"
            << "s/events/rpc"
            << R"({"src":"s","dst":"s/events","method":"NotifyStatus","params":{"ts":1.5,"switch:0":{"id":0,"output":true,"source":"button"}}})"
            << "1=on";
        // The states come out in the order of the message, switch:1 first, although the mapping
        // lists 1 before 2. The zigbee2mqtt row with two endpoints differs: there the order is
        // that of the mapping.
        QTest::newRow("shelly NotifyStatus, two switches")
            << "shelly/s:1,2"
            << "s/events/rpc"
            << R"({"method":"NotifyStatus","params":{"switch:1":{"output":false},"switch:0":{"output":true}}})"
            << "2=off 1=on";
        // A notification may carry other values of a switch, here its power, without saying
        // whether it is on. A missing output must not be read as off, or the reconciler would
        // correct a relay that had not changed.
        QTest::newRow("shelly NotifyStatus without output")
            << "shelly/s"
            << "s/events/rpc"
            << R"({"method":"NotifyStatus","params":{"switch:0":{"id":0,"apower":12.5}}})"
            << "";
        QTest::newRow("shelly output of the wrong type")
            << "shelly/s"
            << "s/events/rpc"
            << R"({"method":"NotifyStatus","params":{"switch:0":{"output":"true"}}})"
            << "";
        QTest::newRow("shelly another method")
            << "shelly/s"
            << "s/events/rpc"
            << R"({"method":"NotifyEvent","params":{"switch:0":{"output":true}}})"
            << "";
        // The switch is named inside the result: "id":1 there is relay 2. The outer "id":7 is the
        // number of the request and says nothing about a relay.
        QTest::newRow("shelly GetStatus reply")
            << "shelly/s:2"
            << "inpout32-4242-1/rpc"
            << R"({"id":7,"src":"shellyplus2-ab","dst":"inpout32-4242-1","result":{"id":1,"source":"init","output":true}})"
            << "2=on";
        // was_on is the state before the command, so taking it as a report would make a successful
        // switch look like a failed one.
        QTest::newRow("shelly Set reply says nothing") << "shelly/s"
                                                       << "inpout32-4242-1/rpc"
                                                       << R"({"id":7,"src":"s","result":{"was_on":false}})"
                                                       << "";
        QTest::newRow("shelly error reply") << "shelly/s"
                                            << "inpout32-4242-1/rpc"
                                            << R"({"id":7,"error":{"code":-105,"message":"not found"}})"
                                            << "";
        // 0.5 is no switch number. Cutting it down to 0 would report relay 1 on from a message
        // that names no switch.
        QTest::newRow("shelly reply with a fractional id") << "shelly/s"
                                                           << "inpout32-4242-1/rpc"
                                                           << R"({"result":{"id":0.5,"output":true}})"
                                                           << "";
        QTest::newRow("shelly reply to another client") << "shelly/s"
                                                        << "other/rpc"
                                                        << R"({"result":{"id":0,"output":true}})"
                                                        << "";
        QTest::newRow("shelly online") << "shelly/s"
                                       << "s/online"
                                       << "true"
                                       << "online";
        QTest::newRow("shelly offline") << "shelly/s"
                                        << "s/online"
                                        << "false"
                                        << "offline";
        // zigbee2mqtt
        QTest::newRow("z2m plug state") << "z2m/Lamp"
                                        << "zigbee2mqtt/Lamp"
                                        << R"({"linkquality":120,"state":"ON","power":3.5})"
                                        << "1=on";
        // The relay is reported as off although its channel is inverted. The '!' concerns the step
        // from the byte to the relay, so reports stay comparable with what relayStates asks for.
        QTest::newRow("z2m plug, channel 1 reads state") << "z2m/Lamp:!1"
                                                         << "zigbee2mqtt/Lamp"
                                                         << R"({"state":"OFF"})"
                                                         << "1=off";
        // With several endpoints mapped, the bare "state" is passed over in favour of state_l1 and
        // state_l2. The result follows the mapping's 2,1 and not the order of the keys.
        QTest::newRow("z2m endpoints") << "z2m/wall:2,1"
                                       << "zigbee2mqtt/wall"
                                       << R"({"state_l1":"ON","state_l2":"OFF","state":"ON"})"
                                       << "2=off 1=on";
        QTest::newRow("z2m null state") << "z2m/Lamp"
                                        << "zigbee2mqtt/Lamp"
                                        << R"({"state":null})"
                                        << "";
        QTest::newRow("z2m state not an object") << "z2m/Lamp"
                                                 << "zigbee2mqtt/Lamp"
                                                 << R"(["state","ON"])"
                                                 << "";
        QTest::newRow("z2m availability JSON") << "z2m/Lamp"
                                               << "zigbee2mqtt/Lamp/availability"
                                               << R"({"state":"offline"})"
                                               << "offline";
        QTest::newRow("z2m availability plain") << "z2m/Lamp"
                                                << "zigbee2mqtt/Lamp/availability"
                                                << "online"
                                                << "online";
        QTest::newRow("z2m availability wrong type") << "z2m/Lamp"
                                                     << "zigbee2mqtt/Lamp/availability"
                                                     << R"({"state":true})"
                                                     << "";
        QTest::newRow("z2m another device") << "z2m/Lamp"
                                            << "zigbee2mqtt/Lamp2"
                                            << R"({"state":"ON"})"
                                            << "";
        // The payload is the same as that of a state message, but on /set it is a request. Reading
        // it as a report would let the library's own command confirm itself before the plug had
        // done anything.
        QTest::newRow("z2m set topic echoes nothing") << "z2m/Lamp"
                                                      << "zigbee2mqtt/Lamp/set"
                                                      << R"({"state":"ON"})"
                                                      << "";
    }

    void reports()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, topic);
        QFETCH(QString, payload);
        QFETCH(QString, report);
        const QByteArray p = payload.toUtf8();
        const Report r = parseReport(mappingOf(mapping), kRequester, topic.toStdString(), p.toStdString());
        QCOMPARE(reportText(r), report);
    }

    // A payload over 64 KiB is dropped unread, one of 64 KiB is read.
    void payloadBound_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("payload");
        QTest::newRow("tasmota") << "tasmota/p"
                                 << "stat/p/RESULT"
                                 << R"({"POWER":"ON"})";
        QTest::newRow("shelly") << "shelly/s"
                                << "s/events/rpc"
                                << R"({"method":"NotifyStatus","params":{"switch:0":{"output":true}}})";
        QTest::newRow("z2m") << "z2m/Lamp"
                             << "zigbee2mqtt/Lamp"
                             << R"({"state":"ON"})";
    }

    void payloadBound()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, topic);
        QFETCH(QString, payload);
        const Mapping m = mappingOf(mapping);
        std::string text = payload.toStdString();
        // The padding is blanks after the closing brace, which JSON allows, so the content is the
        // same on both sides of the bound and the length alone decides. At kMaxPayload bytes the
        // report is read; the one blank added below makes it empty.
        text.resize(kMaxPayload, ' ');
        QCOMPARE(reportText(parseReport(m, kRequester, topic.toStdString(), text)), QString("1=on"));
        text += ' ';
        QVERIFY(parseReport(m, kRequester, topic.toStdString(), text).empty());
    }

    void json_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("object") << QByteArray(R"( {"a":[1,-2.5e3,true,false,null,"x"]} )") << true;
        // The last two escapes are a surrogate pair and together make one character. Either half
        // alone is refused by the two "lone surrogate" rows.
        QTest::newRow("escapes") << QByteArray("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"]")
                                 << true;
        QTest::newRow("UTF-8") << QByteArray("[\"\xd0\xbb\xd0\xb0\xd0\xbc\xd0\xbf\xd0\xb0\"]") << true;
        QTest::newRow("zero") << QByteArray("0") << true;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("blanks only") << QByteArray("  ") << false;
        QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << false;
        QTest::newRow("trailing comma in array") << QByteArray("[1,]") << false;
        QTest::newRow("two values") << QByteArray("{} {}") << false;
        QTest::newRow("single quotes") << QByteArray("{'a':1}") << false;
        QTest::newRow("comment") << QByteArray("{/*x*/}") << false;
        QTest::newRow("leading zero") << QByteArray("01") << false;
        QTest::newRow("plus sign") << QByteArray("+1") << false;
        QTest::newRow("bare dot") << QByteArray("1.") << false;
        QTest::newRow("NaN") << QByteArray("NaN") << false;
        // The text is valid JSON by its grammar, but the value is beyond the largest double, about
        // 1.8e308. It is refused so that no infinity gets into a number.
        QTest::newRow("overflowing number") << QByteArray("1e400") << false;
        QTest::newRow("control byte in a string") << QByteArray("\"a\tb\"") << false;
        // The length of 5 keeps the bytes after the NUL: quote, a, NUL, b, quote. Without it the
        // row would test only an unclosed string.
        QTest::newRow("NUL in a string") << QByteArray("\"a\0b\"", 5) << false;
        QTest::newRow("bad escape") << QByteArray(R"("\x")") << false;
        QTest::newRow("lone surrogate") << QByteArray(R"("\ud83d")") << false;
        QTest::newRow("lone low surrogate") << QByteArray(R"("\ude00")") << false;
        // The bytes C0 AF spell '/' in two bytes where one is enough. Together with the next two
        // rows this pins strict UTF-8: no longer form than needed, no encoded surrogate (ED A0 80
        // is U+D800) and no sequence that ends early.
        QTest::newRow("overlong UTF-8") << QByteArray("\"\xc0\xaf\"") << false;
        QTest::newRow("UTF-8 surrogate") << QByteArray("\"\xed\xa0\x80\"") << false;
        QTest::newRow("cut UTF-8") << QByteArray("\"\xd0\"") << false;
        QTest::newRow("Latin-1") << QByteArray("\"\xe9t\xe9\"") << false;
        // Both values are equal here and the text is still refused, so the rule is about the key
        // being repeated and not about a contradiction.
        QTest::newRow("duplicate key") << QByteArray(R"({"a":1,"a":1})") << false;
        QTest::newRow("missing colon") << QByteArray(R"({"a" 1})") << false;
        QTest::newRow("key not a string") << QByteArray("{1:2}") << false;
        QTest::newRow("unclosed") << QByteArray(R"({"a":[1,2)") << false;
        QTest::newRow("truncated literal") << QByteArray("[tru]") << false;
        // The depth limit lies between this row and the next: 16 open brackets are read, 17 are
        // not. Objects count like arrays, as the row with 17 nested objects shows.
        QTest::newRow("16 deep") << QByteArray(16, '[') + QByteArray(16, ']') << true;
        QTest::newRow("17 deep") << QByteArray(17, '[') + QByteArray(17, ']') << false;
        QTest::newRow("deep objects")
            << QByteArray(R"({"a":)").repeated(17) + "1" + QByteArray(17, '}') << false;
        // 60000 bytes are fewer than the 64 KiB a payload may have, so the size bound would let
        // this text through. It is the depth limit that has to stop it.
        QTest::newRow("very deep") << QByteArray(60000, '[') << false;
    }

    void json()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(parseJson(std::string_view(text.constData(), size_t(text.size()))).has_value(), valid);
    }

    void jsonValues()
    {
        const auto j = parseJson(R"({"s":"\u00e9","n":-12.5,"i":3,"b":false,"a":[1,{"x":null}]})");
        QVERIFY(j);
        QCOMPARE(*j->member("s")->string(), std::string("\xc3\xa9"));
        QCOMPARE(*j->member("n")->number(), -12.5);
        QVERIFY(!j->member("n")->index());
        QCOMPARE(*j->member("i")->index(), 3u);
        QCOMPARE(*j->member("b")->boolean(), false);
        QVERIFY(!j->member("b")->string());
        QCOMPARE(j->member("a")->elements().size(), size_t(2));
        QCOMPARE(j->member("a")->elements()[1].member("x")->type(), Json::Null);
        QVERIFY(!j->member("missing"));
        QCOMPARE(jsonString("a\"b\\c\x01"), std::string("\"a\\\"b\\\\c\\u0001\""));
        // What jsonString writes must be readable again. The reader refuses raw control bytes
        // inside a string, so this fails if the 0x01 or the newline is written unescaped.
        QVERIFY(parseJson(jsonString("a\"b\\c\x01\n")));
    }

    // Random bytes, and every cut and many mutations of real payloads, on
    // every family's topics: no crash, no relay outside 1..8, and a cut
    // JSON object never reads as a report.
    void hostilePayloads()
    {
        struct Case {
            const char* mapping;
            const char* topic;
            const char* payload;
        };
        const Case cases[] = {
            { "tasmota/p:1,2", "stat/p/RESULT", R"({"POWER1":"ON","POWER2":"OFF"})" },
            { "tasmota/p:1,2", "tele/p/STATE", R"({"Time":"x","POWER1":"ON","Wifi":{"AP":1,"SSId":"n"}})" },
            { "shelly/s:1,2", "s/events/rpc",
                R"({"method":"NotifyStatus","params":{"ts":1.0,"switch:0":{"id":0,"output":true},"switch:1":{"output":false}}})" },
            { "shelly/s:1,2", "inpout32-4242-1/rpc",
                R"({"id":7,"result":{"id":1,"output":true,"temperature":{"tC":41.2}}})" },
            { "z2m/L:1,2", "zigbee2mqtt/L", R"({"state_l1":"ON","state_l2":"OFF","linkquality":99})" },
            { "z2m/L", "zigbee2mqtt/L/availability", R"({"state":"online"})" },
        };
        // A fixed seed gives the same sequence on every run, so a payload that fails once fails
        // again. Adding a case or changing the number of rounds shifts the sequence for everything
        // after it.
        std::mt19937 random(23);
        // The characters are those of JSON's syntax and of the words the readers look for, with a
        // control byte and two bytes that break UTF-8. Edits drawn from them stay close to real
        // messages and get further into the readers than arbitrary bytes would.
        const std::string alphabet
            = "{}[]:,\"\\ 0123456789.-+eEtrufalsnONOFFPOWERstate_l1switch:output\x01\xc3\xff";
        size_t reports = 0;
        auto check = [&](const Case& c, const std::string& payload) {
            const Report r = parseReport(mappingOf(c.mapping), kRequester, c.topic, payload);
            for (const auto& [number, on] : r.states) {
                Q_UNUSED(on);
                // A failed check leaves the lambda alone and the loops go on, but Qt Test has
                // marked the test as failed by then. The message shows the payload that caused it.
                QVERIFY2(number >= 1 && number <= 8, payload.c_str());
            }
            reports += r.empty() ? 0 : 1;
            // The result is dropped on purpose, since all that is asked is that the reader
            // returns. The direct call also gives it payloads that parseReport may turn away
            // earlier or read as plain text.
            parseJson(payload);
        };
        for (const Case& c : cases) {
            const std::string whole = c.payload;
            // The untouched payload has to give a report first. Otherwise the checks on its cuts
            // would hold for a case that says nothing at any length, for instance because of a
            // mistyped topic.
            QVERIFY2(!parseReport(mappingOf(c.mapping), kRequester, c.topic, whole).empty(), c.payload);
            // The cut runs from 0, the empty payload, to one byte short of the whole. Each case is
            // an object whose last byte is its closing brace, so every one of these beginnings is
            // incomplete JSON.
            for (size_t cut = 0; cut < whole.size(); ++cut) {
                QVERIFY2(parseReport(mappingOf(c.mapping), kRequester, c.topic, whole.substr(0, cut)).empty(),
                    whole.substr(0, cut).c_str());
                // The other half of the cut gets only the check of the relay numbers: the tail at
                // cut 0 is the whole payload and does report.
                check(c, whole.substr(cut));
            }
            for (int round = 0; round < 3000; ++round) {
                std::string mutated = whole;
                const int edits = 1 + int(random() % 4);
                for (int e = 0; e < edits; ++e) {
                    // The remainder needs a string that is not empty, as a division by zero would
                    // follow otherwise. An erase of up to three bytes can empty a short one, which
                    // is why a '{' is put back after the edit.
                    const size_t at = random() % mutated.size();
                    switch (random() % 3) {
                    case 0:
                        mutated[at] = alphabet[random() % alphabet.size()];
                        break;
                    case 1:
                        mutated.erase(at, 1 + random() % 3);
                        break;
                    default:
                        mutated.insert(at, 1, alphabet[random() % alphabet.size()]);
                    }
                    if (mutated.empty())
                        mutated.push_back('{');
                }
                check(c, mutated);
            }
            for (int round = 0; round < 2000; ++round) {
                // Lengths run from 0 to 199, so the empty payload comes up too. Odd rounds draw
                // from the alphabet and even rounds take any byte value.
                std::string noise(random() % 200, '\0');
                for (char& ch : noise)
                    ch = round % 2 ? alphabet[random() % alphabet.size()] : char(random());
                check(c, noise);
            }
        }
        // The mutations kept some reports whole: the fuzzing reached the readers.
        QVERIFY(reports > 0);
    }

    void reconciler_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("script");
        // On connecting nothing is wanted yet, so both relays are asked for their state. The want
        // of 1 then finds neither state known and commands both: bit 0 is set, C0+, and bit 1 is
        // clear, C1-. A relay that should be off is told so as well, since it might be on.
        QTest::newRow("none known: each mapped relay commanded") << "tasmota/p:1,2"
                                                                 << "@0 up -> Q0 Q1; @0 want 1 -> C0+ C1-";
        QTest::newRow("reports agree: nothing published")
            << "tasmota/p:1,2"
            << "@0 up -> Q0 Q1; @5 rep 1 on -> -; @5 rep 2 off -> -; @10 want 1 -> -; @10 due -> due=none";
        QTest::newRow("confirmed: no retry, nothing due")
            << "tasmota/p"
            << "@0 up -> Q0; @0 want 1 -> C0+; @40 rep 1 on -> -; @1000 tick -> -; @1000 due -> due=none";
        // The gaps are 1, 2, 4, 8 and 16 s, which puts the retries at 1000, 3000, 7000, 15000 and
        // 31000. The next gap would be 32 s and is held to 30, hence 61000 and 91000. The ticks
        // one millisecond earlier show that no retry goes out too soon, and the report at 91500
        // ends them.
        QTest::newRow("not confirmed: again after 1 s, then doubling up to 30 s")
            << "tasmota/p"
            << "@0 up -> Q0; @0 want 1 -> C0+; @0 due -> due=1000; @999 tick -> -; @1000 tick -> C0+;"
               "@2999 tick -> -; @3000 tick -> C0+; @6999 tick -> -; @7000 tick -> C0+; @15000 tick -> C0+;"
               "@31000 tick -> C0+; @60999 tick -> -; @61000 tick -> C0+; @61000 due -> due=91000;"
               "@91000 tick -> C0+; @91500 rep 1 on -> -; @200000 tick -> -";
        QTest::newRow("steady calls every 50 ms for a minute publish nothing")
            << "tasmota/p:1,2"
            << "@0 up -> Q0 Q1; @0 rep 1 on -> -; @0 rep 2 on -> -; @0..60000/50 want 3 -> -";
        // The calls begin after the report has confirmed the command and go on for 1201 passes,
        // well beyond the first retry times. A want equal to the one before must neither publish
        // nor leave a deadline behind.
        QTest::newRow("steady after the first command")
            << "z2m/L"
            << "@0 up -> Q0; @0 want 1 -> C0+; @30 rep 1 on -> -;"
               "@50..60050/50 want 1 -> -; @60100 due -> due=none";
        QTest::newRow("a button press corrected at once")
            << "tasmota/p"
            << "@0 up -> Q0; @0 rep 1 on -> -; @0 want 1 -> -; @5000 rep 1 off -> C0+; @5030 rep 1 on -> -";
        // The off at 5001 repeats what is already known, so the command sent at 5000 is left to do
        // its work. In the row after next the off at 100 is the first state heard from the relay,
        // and there a second command does go out, ahead of the retry due at 1000.
        QTest::newRow("a press reported twice: corrected once")
            << "tasmota/p"
            << "@0 up -> Q0; @0 rep 1 on -> -; @0 want 1 -> -; @5000 rep 1 off -> C0+; @5001 rep 1 off -> -;"
               "@5030 rep 1 on -> -; @5031 rep 1 on -> -; @9000 tick -> -";
        QTest::newRow("a new wanted state published at once")
            << "shelly/s"
            << "@0 up -> Q0; @0 rep 1 on -> -; @0 want 1 -> -; @100 want 0 -> C0-; @120 rep 1 off -> -";
        QTest::newRow("a differing report while a command is out: corrected at once")
            << "tasmota/p"
            << "@0 up -> Q0; @0 want 1 -> C0+; @100 rep 1 off -> C0+; @200 rep 1 on -> -";
        // The single channel is relay 2, so its actions are C0. Reports of relays 1 and 3 leave no
        // trace; the one for relay 2 at the end shows that the reconciler was still listening.
        QTest::newRow("channels not mapped are left alone")
            << "tasmota/p:2"
            << "@0 up -> Q0; @0 rep 2 on -> -; @0 want 1 -> -; @10 rep 1 off -> -; @20 rep 3 off -> -;"
               "@30 rep 2 off -> C0+";
        // Bit 0 belongs to relay 2, inverted, and bit 1 to relay 1. Wanting 1 makes both off: the
        // set bit is flipped and the other is clear. Wanting 2 makes both on. The second pair goes
        // out at 10 ms, as a new wish does not wait for the retry of the old one.
        QTest::newRow("D0 first, inverted") << "tasmota/p:!2,1"
                                            << "@0 up -> Q0 Q1; @0 want 1 -> C0- C1-; @10 want 2 -> C0+ C1+";
        // The want of 0 is kept while the device is away and compared with the last report, on,
        // when it returns. A second offline raises no second event. The command at 7000 is not
        // confirmed by any report, so it is repeated a second later like any other.
        QTest::newRow("offline: nothing published, one event; back: one command")
            << "tasmota/p"
            << "@0 up -> Q0; @0 rep 1 on -> -; @0 want 1 -> -; @100 offline -> !offline; @200 want 0 -> -;"
               "@5000 tick -> -; @5000 due -> due=none; @6000 offline -> -; @7000 online -> C0- !back;"
               "@7100 tick -> -; @8000 tick -> C0-";
        // The report from before the absence still counts when the device comes back, and it
        // agrees with the want. Losing the broker is different: there the old reports are given
        // up, as the reconnect rows below expect.
        QTest::newRow("back online in the wanted state: no command")
            << "shelly/s"
            << "@0 up -> Q0; @0 want 1 -> C0+; @10 rep 1 on -> -; @100 offline -> !offline;"
               "@200 online -> !back; @1200 tick -> -";
        QTest::newRow("offline stops the retries")
            << "tasmota/p"
            << "@0 up -> Q0; @0 want 1 -> C0+; @500 offline -> !offline; @1000 tick -> -; @100000 tick -> -";
        // A want that exists at connect is commanded directly, with no query before it. The online
        // that follows was not preceded by an offline, so it raises no event, and it leaves the
        // retry at 1000 where it was.
        QTest::newRow("online said after the first command: not sent again")
            << "tasmota/p"
            << "@0 want 1 -> -; @0 up -> C0+; @5 online -> -; @500 tick -> -; @1000 tick -> C0+";
        QTest::newRow("offline at connect: nothing")
            << "z2m/L"
            << "@0 up -> Q0; @1 offline -> !offline; @2 want 1 -> -; @3000 tick -> -";
        // Relay 1 was last reported on and is wanted on, yet C0+ goes out at 9000: reports from
        // before the break no longer count, since the plug may have been switched unseen. While
        // disconnected, neither the want nor the tick publishes anything and nothing is due.
        QTest::newRow("disconnected: nothing; reconnected: reconciled at once")
            << "tasmota/p:1,2"
            << "@0 up -> Q0 Q1; @0 rep 1 on -> -; @0 rep 2 on -> -; @0 want 3 -> -; @100 down -> -;"
               "@200 want 1 -> -; @2000 tick -> -; @2000 due -> due=none; @9000 up -> C0+ C1-";
        QTest::newRow("a reconnect forgets the reports")
            << "tasmota/p"
            << "@0 up -> Q0; @0 rep 1 on -> -; @0 want 1 -> -; @100 down -> -; @900 up -> C0+; @950 rep 1 on "
               "-> -";
        // The reports at 20 cause no action because there is no wanted state to hold them against.
        // A new connection asks for both relays again, including the one that had answered.
        QTest::newRow("nothing wanted: one query per connection")
            << "shelly/s:1,2"
            << "@0 up -> Q0 Q1; @10 tick -> -; @20 rep 1 on -> -; @3000 tick -> -; @4000 down -> -;"
               "@5000 up -> Q0 Q1";
    }

    void reconciler()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, script);
        const QString failure = runScript(mapping, script);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // Someone else switches the lamp back each time: ten corrections within
    // a minute go out at once, the eleventh says so once, and from then on
    // one correction per 30 s until a minute passes without one.
    void fighting()
    {
        // This first command comes from a want and is not counted as a correction, so the eleventh
        // press in the loop below is the eleventh correction. The confirming report in the same
        // millisecond keeps retries out of the count.
        QString script = "@0 up -> Q0; @0 want 1 -> C0+; @0 rep 1 on -> -;";
        for (int k = 1; k <= 11; ++k)
            script += QString("@%1 rep 1 off -> C0+%2; @%3 rep 1 on -> -;")
                          .arg(k * 1000)
                          .arg(k == 11 ? " !fight" : "")
                          .arg(k * 1000 + 10);
        // Backed off: the next correction waits for 30 s after the last.
        script += "@12000 rep 1 off -> -; @12000 due -> due=41000; @40999 tick -> -; @41000 tick -> C0+;"
                  "@41010 rep 1 on -> -; @42000 rep 1 off -> -; @70999 tick -> -; @71000 tick -> C0+;"
                  "@71010 rep 1 on -> -;";
        // A wanted change is no correction: it goes out at once.
        script += "@72000 want 0 -> C0-; @72010 rep 1 off -> -; @72020 want 1 -> C0+; @72030 rep 1 on -> -;";
        // A minute after the last correction the fight is over.
        script += "@131000 rep 1 off -> C0+; @131010 rep 1 on -> -; @131020 rep 1 off -> C0+; @131030 rep 1 "
                  "on -> -";
        const QString failure = runScript("tasmota/p", script);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
};

// No application object is made: the tests need no event loop, timer or socket, as messages are
// passed in by hand and time comes from the scripts.
QTEST_APPLESS_MAIN(TestMqttRules)
#include "tst_mqtt_rules.moc"
