// SPDX-License-Identifier: MIT
// The mqtt backend as built, against a real mosquitto and our plug
// emulators: the library runs in out32_call (one-shot, or a long-lived
// program fed over stdin as the panel and the clock call it) and the
// inpout32 tool; what it published is read from the broker's side by the
// recorder, and the plug's state from the emulator.
#include "tests/support/mqtt_broker.h"
#include "tests/support/process_support.h"

#include <QtTest>

#include <sys/stat.h>

using testsupport::BrokerRecorder;
using testsupport::Delivered;
using testsupport::MqttBroker;
using testsupport::PlugEmulator;

namespace {

constexpr int kWaitMs = 10000;

struct Run {
    int exitCode = -1;
    QString err;
    QString out;
};

Run runProgram(const QString& program, const QStringList& args, const QMap<QString, QString>& vars,
    const QString& configHome = QStringLiteral("/nonexistent/inpout32-tests"))
{
    QProcess p;
    p.setProcessEnvironment(testsupport::libraryEnvironment(vars, configHome));
    p.start(program, args);
    const testsupport::Finished f = testsupport::waitForExit(p);
    return Run { f.exitCode, QString::fromUtf8(f.err), QString::fromUtf8(f.out) };
}

// A long-lived program of the library: out32_call --stdin.
class Program {
public:
    bool start(const QMap<QString, QString>& vars)
    {
        process_.setProcessEnvironment(testsupport::libraryEnvironment(vars));
        process_.start(QStringLiteral(OUT32_CALL), { "--stdin" });
        return process_.waitForStarted(kWaitMs);
    }
    // One Out32(0x378, value); false when it did not return within 10 s.
    bool call(int value)
    {
        process_.write(QByteArray("0x378 ") + QByteArray::number(value) + "\n");
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(kWaitMs))
                return false;
        return process_.readLine() == "done\n";
    }
    qint64 pid() const { return process_.processId(); }
    // Waits (up to 10 s) for a line of the library's on stderr that holds text.
    bool waitForLine(const QString& text)
    {
        for (QDeadlineTimer deadline(kWaitMs); !deadline.hasExpired(); process_.waitForReadyRead(50)) {
            err_ += process_.readAllStandardError();
            if (err_.contains(text.toUtf8()))
                return true;
        }
        return false;
    }
    QString stop()
    {
        process_.closeWriteChannel();
        const bool exited = process_.waitForFinished(kWaitMs);
        if (!exited)
            process_.kill();
        process_.waitForFinished();
        const QString err = QString::fromUtf8(err_ + process_.readAllStandardError());
        // At its end of input the program returns from main: the client
        // thread must not keep it from exiting.
        return exited ? err : err + "\nout32_call did not exit within 10 s\n";
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning)
            stop();
    }

private:
    QProcess process_;
    QByteArray err_;
};

// The broker, the recorder on '#' and one emulator, started in that order.
struct Rig {
    MqttBroker broker;
    BrokerRecorder recorder;
    PlugEmulator plug { PLUG_EMULATOR };
    QString family, name;

    explicit Rig(MqttBroker::Auth auth = MqttBroker::Auth::Anonymous)
        : broker(auth)
    {
    }
    bool start(const QString& f, const QString& n, int relays = 1)
    {
        family = f;
        name = n;
        if (!broker.start())
            return fail(broker.error());
        if (!plug.start(broker, f, n, relays))
            return fail(plug.error());
        if (!recorder.start(broker))
            return fail(recorder.error());
        return true;
    }
    static bool fail(const QString& why)
    {
        qWarning("%s", qPrintable(why));
        return false;
    }
    QMap<QString, QString> vars(const QString& mapping) const
    {
        const bool tls = broker.clientArgs().contains("--cafile");
        QMap<QString, QString> v { { "INPOUT32_MQTT", mapping },
            { "INPOUT32_MQTT_BROKER",
                QString(tls ? "mqtts://%1:%2" : "mqtt://%1:%2").arg(broker.host()).arg(broker.port()) } };
        if (broker.clientArgs().contains("-u")) {
            v["INPOUT32_MQTT_USER"] = broker.user();
            v["INPOUT32_MQTT_PASSWORD"] = broker.password();
        }
        if (tls)
            v["INPOUT32_MQTT_CAFILE"] = broker.caFile();
        return v;
    }
    // The topics the library commands the device on.
    bool isCommand(const Delivered& d) const
    {
        if (family == "tasmota")
            return d.topic.startsWith("cmnd/" + name + "/POWER");
        if (family == "shelly")
            return d.topic == name + "/rpc" && !d.payload.contains("\"src\":\"barrier\"");
        return d.topic == "zigbee2mqtt/" + name + "/set" || d.topic == "zigbee2mqtt/" + name + "/get";
    }
    QStringList commands(qsizetype from)
    {
        QStringList out;
        const QList<Delivered>& all = recorder.messages();
        for (qsizetype i = from; i < all.size(); ++i)
            if (isCommand(all[i]))
                out << all[i].text();
        return out;
    }
    // A request the emulator answers on a topic of its own: once its answer
    // is recorded, everything the device got before it has been dealt with.
    bool barrier()
    {
        const qsizetype from = recorder.messages().size();
        QStringList pub;
        QString answer;
        if (family == "tasmota") {
            pub = { "-t", "cmnd/" + name + "/STATUS", "-n" };
            answer = "^stat/" + name + "/STATUS ";
        } else if (family == "shelly") {
            pub = { "-t", name + "/rpc", "-m",
                R"({"id":99,"src":"barrier","method":"Switch.GetStatus","params":{"id":0}})" };
            answer = "^barrier/rpc ";
        } else {
            pub = { "-t", "zigbee2mqtt/bridge/request/health_check", "-n" };
            answer = "^zigbee2mqtt/bridge/response/health_check ";
        }
        return broker.publish(pub) && recorder.waitFor(QRegularExpression(answer), from) >= 0;
    }
    // Waits (up to 10 s) for the plug's relays to read state.
    bool plugReaches(const QString& state)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (plug.state() != state) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    // Messages the broker keeps retained on the device's command topics.
    QStringList retainedCommands()
    {
        QProcess sub;
        sub.start("mosquitto_sub",
            broker.clientArgs() + QStringList { "-t", "#", "--retained-only", "-v", "-W", "1" });
        sub.waitForFinished(kWaitMs);
        QStringList out;
        for (const QString& l :
            QString::fromUtf8(sub.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            if (Delivered d { 0, true, 0, l.section(' ', 0, 0), l.section(' ', 1).toUtf8() }; isCommand(d))
                out << l;
        return out;
    }
};

// Lines of the library ("inpout32: ...") in a program's stderr that hold text.
int linesWith(const QString& err, const QString& text)
{
    int n = 0;
    for (const QString& l : err.split('\n'))
        n += l.contains(text);
    return n;
}

} // namespace

class TestMqtt : public QObject {
    Q_OBJECT

private slots:
    // A one-shot program's single call switches the plug: each family by
    // its mapping, D0 first, inversion.
    void families_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("relays");
        QTest::addColumn<QString>("mapping"); // after the family's "/p"
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("state"); // the plug's relays after, relay 1 first
        QTest::newRow("tasmota, one relay") << "tasmota" << 1 << "" << 1 << "1";
        QTest::newRow("tasmota, two relays, D0 first") << "tasmota" << 2 << ":2,1" << 1 << "01";
        QTest::newRow("tasmota, inverted") << "tasmota" << 2 << ":!2,1" << 3 << "10";
        QTest::newRow("shelly, one relay") << "shelly" << 1 << "" << 1 << "1";
        QTest::newRow("shelly, two relays") << "shelly" << 2 << ":1,2" << 2 << "01";
        QTest::newRow("shelly, inverted") << "shelly" << 1 << ":!1" << 0 << "1";
        QTest::newRow("z2m, one relay") << "z2m" << 1 << "" << 1 << "1";
        QTest::newRow("z2m, two relays") << "z2m" << 2 << ":2,1" << 3 << "11";
        QTest::newRow("z2m, inverted single plug") << "z2m" << 1 << ":!1" << 0 << "1";
    }
    void families()
    {
        QFETCH(QString, family);
        QFETCH(int, relays);
        QFETCH(QString, mapping);
        QFETCH(int, value);
        QFETCH(QString, state);
        Rig rig;
        QVERIFY(rig.start(family, "p", relays));
        const Run r
            = runProgram(OUT32_CALL, { "0x378", QString::number(value) }, rig.vars(family + "/p" + mapping));
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(rig.plugReaches(state), qPrintable(rig.plug.state() + "\n" + rig.recorder.dump() + r.err));
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        QVERIFY(rig.barrier());
        for (const Delivered& d : rig.recorder.messages())
            QVERIFY2(!rig.isCommand(d) || !d.payload.toUpper().contains("TOGGLE"), qPrintable(d.text()));
        QCOMPARE(rig.retainedCommands(), QStringList());
    }

    // The clock's steady calls with the plug agreeing publish nothing on
    // the command topics: 10 s of calls every 50 ms (the rule is the same
    // for a minute: nothing is due in a steady state), and no command is
    // ever retained.
    void steadyPublishesNothing_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("tasmota") << "tasmota";
        QTest::newRow("shelly") << "shelly";
        QTest::newRow("z2m") << "z2m";
    }
    void steadyPublishesNothing()
    {
        QFETCH(QString, family);
        Rig rig;
        QVERIFY(rig.start(family, "p", 2));
        Program program;
        QVERIFY(program.start(rig.vars(family + "/p:1,2")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("10"));
        QVERIFY(rig.barrier());
        QTest::qWait(1500); // past the first retry, had the command not been confirmed
        const qsizetype from = rig.recorder.messages().size();
        for (int i = 0; i < 200; ++i) {
            QVERIFY(program.call(1));
            QTest::qWait(50);
        }
        QVERIFY(rig.barrier());
        QCOMPARE(rig.commands(from), QStringList());
        QCOMPARE(rig.retainedCommands(), QStringList());
        QCOMPARE(rig.plug.state(), QStringLiteral("10"));
    }

    // The plug's own button: corrected once, by the client thread, at the
    // report (the program makes no call meanwhile).
    void buttonCorrected_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("tasmota") << "tasmota";
        QTest::newRow("shelly") << "shelly";
        QTest::newRow("z2m") << "z2m";
    }
    void buttonCorrected()
    {
        QFETCH(QString, family);
        Rig rig;
        QVERIFY(rig.start(family, "p"));
        Program program;
        QVERIFY(program.start(rig.vars(family + "/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        QVERIFY(rig.barrier());
        const qsizetype from = rig.recorder.messages().size();
        QVERIFY(rig.plug.control("press 1"));
        QVERIFY2(rig.plugReaches("1"), qPrintable(rig.recorder.dump(from)));
        QVERIFY(rig.barrier());
        QTest::qWait(1500); // a retry would come after 1 s
        QVERIFY(rig.barrier());
        const QStringList commands = rig.commands(from);
        QVERIFY2(commands.size() == 1, qPrintable(rig.recorder.dump(from)));
        // The figure: from the press's report to the correction, as the broker saw them.
        const QList<Delivered>& all = rig.recorder.messages();
        qint64 report = 0, command = 0;
        for (qsizetype i = from; i < all.size(); ++i) {
            if (!report && !rig.isCommand(all[i]))
                report = all[i].ns;
            if (!command && rig.isCommand(all[i]))
                command = all[i].ns;
        }
        qInfo("report -> correction: %.1f ms", double(command - report) / 1e6);
    }

    // Someone else keeps switching the plug: ten corrections within a
    // minute go out at once, the eleventh too and says so once, and then
    // the plug is corrected at most every 30 s.
    void fightBacksOff()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        Program program;
        QVERIFY(program.start(rig.vars("tasmota/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        for (int press = 1; press <= 11; ++press) {
            QVERIFY(rig.plug.control("press 1"));
            QVERIFY2(rig.plugReaches("1"), qPrintable(QString("press %1 not corrected").arg(press)));
        }
        QVERIFY(program.waitForLine("keeps switching"));
        QVERIFY(rig.barrier());
        const qsizetype from = rig.recorder.messages().size();
        QVERIFY(rig.plug.control("press 1"));
        QTest::qWait(1500);
        QVERIFY(rig.barrier());
        QCOMPARE(rig.commands(from), QStringList());
        QCOMPARE(rig.plug.state(), QStringLiteral("0"));
        QCOMPARE(linesWith(program.stop(), "keeps switching"), 1);
    }

    // Offline: nothing published, one line; back: one command, as the
    // plug differs from what was wanted meanwhile.
    void offlineThenBack()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        Program program;
        QVERIFY(program.start(rig.vars("tasmota/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        QVERIFY(rig.barrier());
        const qsizetype from = rig.recorder.messages().size();
        QVERIFY(rig.plug.control("offline"));
        QVERIFY(program.waitForLine("is offline"));
        QVERIFY(program.call(0));
        QTest::qWait(2500); // two retries' worth
        QVERIFY2(rig.commands(from).isEmpty(), qPrintable(rig.recorder.dump(from)));
        const qsizetype back = rig.recorder.messages().size();
        QVERIFY(rig.plug.control("online"));
        QVERIFY2(rig.plugReaches("0"), qPrintable(rig.recorder.dump(from)));
        QVERIFY(rig.barrier());
        QTest::qWait(1500);
        QVERIFY(rig.barrier());
        QCOMPARE(rig.commands(back), QStringList { "cmnd/p/POWER OFF" });
        const QString err = program.stop();
        QCOMPARE(linesWith(err, "is offline"), 1);
        QCOMPARE(linesWith(err, "back online"), 1);
    }

    // The broker stopped: calls still return at once; restarted: the client
    // reconnects by itself (at most 5 s between tries) and delivers what
    // was wanted meanwhile.
    void brokerRestart()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        Program program;
        QVERIFY(program.start(rig.vars("tasmota/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        rig.recorder.stop();
        rig.broker.stop();
        QTest::qWait(1000); // past the first tries to reconnect
        QElapsedTimer calls;
        calls.start();
        for (int i = 0; i < 100; ++i)
            QVERIFY(program.call(i < 50 ? 1 : 0));
        // 100 calls that each waited for the broker would take 9 s or more.
        QVERIFY2(calls.elapsed() < 3000, qPrintable(QString::number(calls.elapsed())));
        QVERIFY(rig.broker.start());
        QVERIFY(rig.recorder.start(rig.broker));
        QVERIFY2(rig.plugReaches("0"), qPrintable(rig.recorder.dump() + rig.plug.log()));
        const QString err = program.stop();
        QVERIFY2(linesWith(err, "is not reached") == 1, qPrintable(err));
        QVERIFY2(err.contains(QString("mqtt://127.0.0.1:%1").arg(rig.broker.port())), qPrintable(err));
    }

    // inpout32 on/off/set exit 0 once the plug reported the new state, else
    // 1 with the step that failed, in one line.
    void tool_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("setup"); // a control line for the plug first, "stop" the broker, or ""
        QTest::addColumn<QString>("change"); // NAME=VALUE over the rig's variables, or ""
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said"); // a word of the one line; empty: nothing said
        QTest::newRow("reported") << "anonymous"
                                  << ""
                                  << "" << 0 << "";
        QTest::newRow("no such device") << "anonymous"
                                        << ""
                                        << "INPOUT32_MQTT=tasmota/nope" << 1 << "check the name";
        QTest::newRow("device silent") << "anonymous"
                                       << "silent on"
                                       << "" << 1 << "no report";
        QTest::newRow("device offline") << "anonymous"
                                        << "offline"
                                        << "" << 1 << "offline";
        QTest::newRow("broker stopped") << "anonymous"
                                        << "stop"
                                        << "" << 1 << "is not reached";
        QTest::newRow("unix socket") << "anonymous"
                                     << ""
                                     << "INPOUT32_MQTT_BROKER=unix" << 0 << "";
        QTest::newRow("password") << "password"
                                  << ""
                                  << "" << 0 << "";
        QTest::newRow("wrong password") << "password"
                                        << ""
                                        << "INPOUT32_MQTT_PASSWORD=wrong-one" << 1 << "mqtt_password";
        QTest::newRow("no user") << "password"
                                 << ""
                                 << "INPOUT32_MQTT_USER=" << 1 << "mqtt_user";
        QTest::newRow("tls") << "tls"
                             << ""
                             << "" << 0 << "";
        QTest::newRow("tls, wrong CA") << "tls"
                                       << ""
                                       << "INPOUT32_MQTT_CAFILE=other" << 1 << "mqtt_cafile";
        QTest::newRow("tls, system CAs only") << "tls"
                                              << ""
                                              << "INPOUT32_MQTT_CAFILE=" << 1 << "certificate";
        QTest::newRow("plain to a tls broker") << "tls"
                                               << ""
                                               << "INPOUT32_MQTT_BROKER=plain" << 1 << "mqtt";
    }
    void tool()
    {
        QFETCH(QString, auth);
        QFETCH(QString, setup);
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        Rig rig(auth == "tls"        ? MqttBroker::Auth::Tls
                : auth == "password" ? MqttBroker::Auth::Password
                                     : MqttBroker::Auth::Anonymous);
        QVERIFY(rig.start("tasmota", "p"));
        if (setup == "stop")
            rig.broker.stop();
        else if (!setup.isEmpty())
            QVERIFY(rig.plug.control(setup));
        QMap<QString, QString> vars = rig.vars("tasmota/p");
        if (!change.isEmpty()) {
            QString value = change.section('=', 1);
            if (value == "other")
                value = rig.broker.otherCaFile();
            if (value == "unix")
                value = "unix:" + rig.broker.unixSocket();
            if (value == "plain")
                value = QString("mqtt://127.0.0.1:%1").arg(rig.broker.port());
            vars[change.section('=', 0, 0)] = value;
        }
        const Run r = runProgram(INPOUT32_TOOL, { "on" }, vars);
        QVERIFY2(r.exitCode == exitCode, qPrintable(QString::number(r.exitCode) + "\n" + r.err));
        if (said.isEmpty()) {
            QCOMPARE(r.err, QString());
            QCOMPARE(rig.plug.state(), QStringLiteral("1"));
        } else {
            QCOMPARE(linesWith(r.err, said), 1);
        }
        QVERIFY2(!r.err.contains(rig.broker.password()) && !r.err.contains("wrong-one"), qPrintable(r.err));
        if (exitCode == 0) {
            QCOMPARE(runProgram(INPOUT32_TOOL, { "off" }, vars).exitCode, 0);
            QCOMPARE(rig.plug.state(), QStringLiteral("0"));
        }
    }

    // show names the broker, the topics, what is reached and the state,
    // never the password.
    void show()
    {
        Rig rig(MqttBroker::Auth::Password);
        QVERIFY(rig.start("tasmota", "p"));
        QVERIFY(rig.plug.control("press 1"));
        const Run r = runProgram(INPOUT32_TOOL, { "show" }, rig.vars("tasmota/p"));
        QCOMPARE(r.exitCode, 0);
        for (const QString& text : { QString("backend: mqtt"),
                 QString("broker: mqtt://127.0.0.1:%1, user lamp with a password").arg(rig.broker.port()),
                 QString("commands to: cmnd/p/POWER"), QString("broker reached: yes"),
                 QString("device: online"), QString("reported state: relay 1 on") })
            QVERIFY2(r.out.contains(text), qPrintable(text + " not in:\n" + r.out));
        QVERIFY(!r.out.contains(rig.broker.password()) && !r.err.contains(rig.broker.password()));
    }

    // list with a broker set: the devices it announces (Tasmota's LWT,
    // Shelly's online, zigbee2mqtt's retained device list).
    void list()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        PlugEmulator shelly { PLUG_EMULATOR };
        QVERIFY(shelly.start(rig.broker, "shelly", "shellyplus1-a1"));
        QVERIFY(rig.broker.publish({ "-r", "-t", "zigbee2mqtt/bridge/devices", "-m",
            R"([{"friendly_name":"Coordinator","type":"Coordinator"},{"friendly_name":"Desk lamp","type":"Router"}])" }));
        const Run r = runProgram(INPOUT32_TOOL, { "list" }, rig.vars("tasmota/p"));
        QCOMPARE(r.exitCode, 0);
        for (const char* line : { "MQTT devices (mqtt):\n", "  tasmota/p  online\n",
                 "  shelly/shellyplus1-a1  online\n", "  z2m/Desk lamp  known to zigbee2mqtt\n" })
            QVERIFY2(r.out.contains(line), qPrintable(line + QString(" not in:\n") + r.out));
        QVERIFY2(!r.out.contains("Coordinator"), qPrintable(r.out));
        const Run none = runProgram(INPOUT32_TOOL, { "list" }, {});
        QVERIFY2(none.out.contains("set mqtt_broker"), qPrintable(none.out));
    }

    // A settings file that holds the password is used only when no one
    // else may read it (the mode bits: root is refused too).
    void passwordFile_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("backend");
        QTest::newRow("0600") << 0600 << "mqtt";
        QTest::newRow("0640: the group may read it") << 0640 << "none";
        QTest::newRow("0604: anyone may read it") << 0604 << "none";
    }
    void passwordFile()
    {
        QFETCH(int, mode);
        QFETCH(QString, backend);
        QTemporaryDir config;
        const QString file = config.filePath("inpout32.conf");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mqtt = tasmota/p\nbackend = mqtt\nmqtt_user = lamp\nmqtt_password = pw-in-a-file\n");
        f.close();
        QCOMPARE(::chmod(qPrintable(file), mode_t(mode)), 0);
        const Run r = runProgram(INPOUT32_TOOL, { "show", "--backend" }, {}, config.path());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2((r.out.trimmed() == "mqtt") == (backend == "mqtt"), qPrintable(r.out + r.err));
        QCOMPARE(linesWith(r.err, "others may read it"), backend == "none" ? 1 : 0);
        if (backend == "none")
            QVERIFY2(r.err.contains("chmod 600 " + file), qPrintable(r.err));
        QVERIFY(!r.err.contains("pw-in-a-file") && !r.out.contains("pw-in-a-file"));
    }

    // What the broker delivers is outside input: nothing a device sends
    // crashes the program, stalls a call or passes for a report.
    void hostilePayloads_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        const QByteArray pad(70 * 1024, ' ');
        QTest::newRow("over 64 KiB") << "stat/p/RESULT" << QByteArray("{\"POWER\":\"OFF\"" + pad + "}");
        QTest::newRow("over 64 KiB, plain") << "stat/p/POWER" << QByteArray("OFF" + pad);
        QTest::newRow("broken JSON") << "stat/p/RESULT" << QByteArray("{\"POWER\":\"OFF\"");
        QTest::newRow("a number for the state") << "stat/p/RESULT" << QByteArray("{\"POWER\":0}");
        QTest::newRow("an array for the state") << "stat/p/RESULT" << QByteArray("{\"POWER\":[\"OFF\"]}");
        QTest::newRow("a key twice") << "tele/p/STATE" << QByteArray("{\"POWER\":\"ON\",\"POWER\":\"OFF\"}");
        QTest::newRow("deep nesting") << "stat/p/RESULT" << QByteArray(100000, '[');
        QTest::newRow("not UTF-8") << "stat/p/RESULT" << QByteArray("{\"POWER\":\"OFF\xff\"}");
        QTest::newRow("a NUL in the state") << "stat/p/POWER" << QByteArray("OFF\0", 4);
        QTest::newRow("availability garbage") << "tele/p/LWT" << QByteArray("Offline!");
    }
    void hostilePayloads()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        Program program;
        QVERIFY(program.start(rig.vars("tasmota/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        QVERIFY(rig.barrier());
        const qsizetype from = rig.recorder.messages().size();
        QTemporaryFile body;
        QVERIFY(body.open());
        body.write(payload);
        body.flush();
        QVERIFY(rig.broker.publish({ "-t", topic, "-f", body.fileName() }));
        for (int i = 0; i < 10; ++i)
            QVERIFY(program.call(1));
        QTest::qWait(300);
        QVERIFY(program.call(1));
        QVERIFY(rig.barrier());
        QCOMPARE(rig.commands(from), QStringList());
        // Still keeping the plug: a press is corrected.
        QVERIFY(rig.plug.control("press 1"));
        QVERIFY(rig.plugReaches("1"));
        QVERIFY(rig.barrier());
        QCOMPARE(rig.commands(from).size(), 1);
    }

    // A forked child's first call gets a client of its own (its own id: the
    // broker drops nobody) and the parent keeps working.
    void forkedChild()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        const Run r = runProgram(OUT32_CALL, { "--fork", "3", "0x378", "1", "0x378" }, rig.vars("tasmota/p"));
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QVERIFY(rig.plugReaches("1"));
        QSet<QString> ids;
        QString log;
        const QRegularExpression connected(" as (inpout32-[0-9]+-[0-9a-f]+) ");
        for (QDeadlineTimer deadline(kWaitMs); ids.size() < 4 && !deadline.hasExpired(); QTest::qWait(50)) {
            log = rig.broker.log();
            for (auto it = connected.globalMatch(log); it.hasNext();)
                ids << it.next().captured(1);
        }
        QVERIFY2(ids.size() == 4, qPrintable(log)); // the parent and three children
        QVERIFY2(!log.contains("already connected"), qPrintable(log));
    }

    // No descriptor of the library's is inherited by a program the caller
    // executes: every one it opened (the broker's socket, its eventfd) is
    // close-on-exec.
    void closeOnExec()
    {
        Rig rig;
        QVERIFY(rig.start("tasmota", "p"));
        Program program;
        QVERIFY(program.start(rig.vars("tasmota/p")));
        QVERIFY(program.call(1));
        QVERIFY(rig.plugReaches("1"));
        int checked = 0;
        const QString fds = QString("/proc/%1/fd").arg(program.pid());
        for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds + "/" + fd);
            if (fd.toInt() <= 2 || !(target.contains("socket:") || target.contains("eventfd")))
                continue;
            QFile info(QString("/proc/%1/fdinfo/%2").arg(program.pid()).arg(fd));
            QVERIFY(info.open(QIODevice::ReadOnly));
            const QString flags
                = QString::fromLatin1(info.readAll()).section("flags:", 1).section('\n', 0, 0);
            QVERIFY2(
                flags.trimmed().toUInt(nullptr, 8) & 02000000, qPrintable(fd + " " + target + " " + flags));
            ++checked;
        }
        QVERIFY2(checked >= 2, "no socket and eventfd found");
    }
};

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
