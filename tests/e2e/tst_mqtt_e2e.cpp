// SPDX-License-Identifier: MIT
// The real programs on a plug through a real broker: lampswitch clicked with
// xdotool in a private Xvfb, and the clock keeping the plug to config.lamp.
// What went over the broker is read from the broker's side by the recorder,
// the plug's relay from the emulator.
#include "tests/support/mqtt_broker.h"
#include "tests/support/process_support.h"

#include <QtTest>

using testsupport::BrokerRecorder;
using testsupport::Delivered;
using testsupport::MqttBroker;
using testsupport::PlugEmulator;

namespace {

constexpr int kWaitMs = 10000;

// Polls check every 20 ms until it holds or 10 s have passed.
template <class Check> bool eventually(Check check)
{
    for (QDeadlineTimer deadline(kWaitMs); !deadline.hasExpired(); QThread::msleep(20))
        if (check())
            return true;
    return check();
}

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(kWaitMs)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A private X server, stopped by its pid.
class Display {
public:
    bool start()
    {
        xvfb_.start(
            "Xvfb", { "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset" });
        if (!xvfb_.waitForStarted(kWaitMs))
            return false;
        for (QDeadlineTimer deadline(kWaitMs); !xvfb_.canReadLine() && !deadline.hasExpired();)
            xvfb_.waitForReadyRead(100);
        const QByteArray number = xvfb_.readLine().trimmed();
        name_ = number.isEmpty() ? QString() : ':' + QString::fromLatin1(number);
        return !name_.isEmpty();
    }
    ~Display()
    {
        xvfb_.terminate();
        xvfb_.waitForFinished();
    }
    const QString& name() const { return name_; }

private:
    QProcess xvfb_;
    QString name_;
};

// One of the real programs in a working folder of its own, on the plug:
// the port library's settings come from the environment only, its runtime
// folder is the test's.
class LampProgram {
public:
    bool start(const QString& program, const QString& display, const QString& folder,
        const QMap<QString, QString>& vars)
    {
        QProcessEnvironment env = testsupport::libraryEnvironment(vars);
        env.insert("INPOUT32_BACKEND", "mqtt");
        env.insert("DISPLAY", display);
        env.insert("XDG_RUNTIME_DIR", folder + "/run");
        // Window titles are UTF-8: xdotool matches them only in a UTF-8 locale.
        env.insert("LC_ALL", "C.UTF-8");
        env.remove("QT_QPA_PLATFORM");
        QDir(folder).mkpath("run");
        QFile::setPermissions(folder + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env_ = env;
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(folder);
        // Into files, read whenever asked: nothing waits on a pipe.
        errFile_ = folder + '/' + QFileInfo(program).fileName() + ".err";
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(errFile_);
        process_.start(program, {});
        return process_.waitForStarted(kWaitMs);
    }
    // The id of its one mapped window titled exactly title, waiting up to 10 s.
    QString window(const QString& title)
    {
        QString id;
        eventually([&] {
            id = run("xdotool", { "search", "--onlyvisible", "--name", '^' + title + '$' }, env_)
                     .section('\n', 0, 0);
            return !id.isEmpty();
        });
        return id;
    }
    // Raises the window and clicks at x,y inside it, as a user would.
    void click(const QString& window, int x, int y)
    {
        run("xdotool", { "windowraise", window }, env_);
        run("xdotool",
            { "mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1" }, env_);
    }
    // What it printed on stderr so far: the library's diagnostics.
    QString errors()
    {
        QFile f(errFile_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    ~LampProgram()
    {
        process_.terminate();
        if (!process_.waitForFinished(kWaitMs))
            process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
    QProcessEnvironment env_;
    QString errFile_;
};

// The broker, the recorder on '#' and a Tasmota plug, started in that order.
struct Rig {
    MqttBroker broker;
    BrokerRecorder recorder;
    PlugEmulator plug { PLUG_EMULATOR };
    QString name = QStringLiteral("lamp-plug");
    QTemporaryDir folder;
    Display display;

    explicit Rig(MqttBroker::Auth auth = MqttBroker::Auth::Anonymous, const QString& certificateHost = {})
        : broker(auth, certificateHost)
    {
    }
    bool start()
    {
        if (!folder.isValid() || !display.start())
            return fail("no temp folder or no Xvfb");
        if (!broker.start())
            return fail(broker.error());
        if (!plug.start(broker, "tasmota", name))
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
    QMap<QString, QString> vars() const
    {
        const bool tls = broker.clientArgs().contains("--cafile");
        QMap<QString, QString> v { { "INPOUT32_MQTT", "tasmota/" + name },
            { "INPOUT32_MQTT_BROKER",
                QString(tls ? "mqtts://%1:%2" : "mqtt://%1:%2").arg(broker.host()).arg(broker.port()) } };
        if (tls)
            v["INPOUT32_MQTT_CAFILE"] = broker.caFile();
        return v;
    }
    bool startProgram(LampProgram& program, const QString& binary)
    {
        return program.start(binary, display.name(), folder.path(), vars());
    }
    void writeState(const QByteArray& bytes)
    {
        QFile f(folder.filePath("config.lamp"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // Every message on the plug's command topics from index from on.
    QList<Delivered> commands(qsizetype from = 0)
    {
        QList<Delivered> found;
        const QList<Delivered>& all = recorder.messages();
        for (qsizetype i = from; i < all.size(); ++i)
            if (all[i].topic.startsWith("cmnd/" + name + "/"))
                found << all[i];
        return found;
    }
    // A marker sent through the emulator after all it has published: once
    // the recorder has it, everything before has been recorded.
    qsizetype sync(const QString& text)
    {
        if (!plug.control("mark " + text))
            return -1;
        return recorder.waitFor(
            QRegularExpression("^emulator/mark " + QRegularExpression::escape(text) + '$'));
    }
};

QString texts(const QList<Delivered>& messages)
{
    QStringList lines;
    for (const Delivered& d : messages)
        lines << QString("%1%2 (QoS %3)").arg(d.retained ? "[retained] " : "", d.text()).arg(d.qos);
    return lines.join('\n');
}

// The switch panel's button, inside its window (both buttons lie there).
constexpr int kSwitchX = 68;
constexpr int kSwitchY = 44;

} // namespace

class TestMqttE2e : public QObject {
    Q_OBJECT

private slots:
    // A click on the panel: one command, QoS 1, not retained, and the plug
    // follows; only the payloads the click asked for, nothing else.
    void panelClickReachesPlug()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.writeState("0");
        LampProgram panel;
        QVERIFY(rig.startProgram(panel, LAMPSWITCH));
        const QString window = panel.window("Лампа 1.0");
        QVERIFY2(!window.isEmpty(), qPrintable(panel.errors()));

        const struct {
            const char* payload;
            const char* relay;
        } clicks[] = { { "ON", "1" }, { "OFF", "0" } };
        for (const auto& c : clicks) {
            const qsizetype before = rig.recorder.messages().size();
            panel.click(window, kSwitchX, kSwitchY);
            QVERIFY2(rig.recorder.waitFor(
                         QRegularExpression(QString("^cmnd/%1/POWER %2$").arg(rig.name, c.payload)), before)
                    >= 0,
                qPrintable(rig.recorder.dump(before) + '\n' + panel.errors()));
            QVERIFY2(eventually([&] { return rig.plug.state() == c.relay; }), qPrintable(rig.plug.log()));
            // Past the 1 s after which an unconfirmed command would be repeated.
            QThread::msleep(1500);
            const qsizetype end = rig.sync(QString("after %1").arg(c.payload));
            QVERIFY(end >= 0);
            QList<Delivered> sent = rig.commands(before);
            // A state query (an empty command) at the first call is allowed.
            sent.removeIf([](const Delivered& d) { return d.payload.isEmpty(); });
            QVERIFY2(sent.size() == 1, qPrintable(texts(sent)));
            QCOMPARE(sent[0].topic, "cmnd/" + rig.name + "/POWER");
            QCOMPARE(sent[0].payload, QByteArray(c.payload));
            QCOMPARE(sent[0].qos, 1);
            QVERIFY(!sent[0].retained);
        }
        // A live subscriber is not told that a message was retained: a new
        // one gets the broker's store, which must hold no command.
        BrokerRecorder store;
        QVERIFY2(store.start(rig.broker, "cmnd/" + rig.name + "/#"), qPrintable(store.error()));
        QList<Delivered> stored = store.messages();
        stored.removeIf([](const Delivered& d) { return d.topic == "lamp-test/sync"; });
        QVERIFY2(stored.isEmpty(), qPrintable("retained: " + texts(stored)));
        QCOMPARE(panel.errors(), QString());
    }

    // The clock on the plug with config.lamp holding 1: it switches the plug
    // on, then keeps quiet while the plug agrees, and a press of the plug's
    // button is corrected once, within a tick of the plug's report.
    void clockKeepsPlug()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.writeState("1");
        LampProgram clock;
        QVERIFY(rig.startProgram(clock, CLOCK));
        QVERIFY2(!clock.window("Лампа 2.0").isEmpty(), qPrintable(clock.errors()));
        QVERIFY2(eventually([&] { return rig.plug.state() == "1"; }),
            qPrintable(rig.recorder.dump() + '\n' + clock.errors()));
        QVERIFY(rig.recorder.waitFor(QRegularExpression("^stat/" + rig.name + "/POWER ON$")) >= 0);

        // Steady: the clock calls every 50 ms and the plug agrees.
        QThread::msleep(1500);
        const qsizetype steadyFrom = rig.sync("steady");
        QVERIFY(steadyFrom >= 0);
        QThread::sleep(10);
        const qsizetype steadyEnd = rig.sync("steady end");
        const QList<Delivered> steady = rig.commands(steadyFrom);
        QVERIFY2(steady.isEmpty(),
            qPrintable(QString("%1 commands in a steady 10 s, the first:\n").arg(steady.size())
                + texts(steady.mid(0, 5))));
        QVERIFY(steadyEnd >= 0);

        // The plug's own button turns it off.
        QVERIFY(rig.plug.control("press 1"));
        const qsizetype report
            = rig.recorder.waitFor(QRegularExpression("^stat/" + rig.name + "/POWER OFF$"), steadyEnd);
        QVERIFY(report >= 0);
        const qsizetype correction
            = rig.recorder.waitFor(QRegularExpression("^cmnd/" + rig.name + "/POWER ON$"), report);
        QVERIFY2(correction >= 0, qPrintable(rig.recorder.dump(steadyEnd) + '\n' + clock.errors()));
        const qint64 ns = rig.recorder.messages()[correction].ns - rig.recorder.messages()[report].ns;
        qInfo("report to correction, as the broker delivered both: %.1f ms", ns / 1e6);
        QVERIFY2(ns < 1000000000, qPrintable(QString("%1 ms").arg(ns / 1e6)));
        QVERIFY(eventually([&] { return rig.plug.state() == "1"; }));
        QThread::msleep(1500);
        QVERIFY(rig.sync("corrected") >= 0);
        const QList<Delivered> sent = rig.commands(steadyEnd);
        QVERIFY2(sent.size() == 1, qPrintable("commands since the press:\n" + texts(sent)));
        QCOMPARE(clock.errors(), QString());
    }

    // mqtts to a broker whose certificate, signed by the CA the program
    // trusts, is for another host name: refused with one line naming the
    // certificate and the broker, however many ticks call, and nothing is
    // published.
    void otherHostCertificateRefused()
    {
        Rig rig(MqttBroker::Auth::Tls, QStringLiteral("lamp-broker.invalid"));
        QVERIFY(rig.start());
        rig.writeState("1");
        LampProgram clock;
        QVERIFY(rig.startProgram(clock, CLOCK));
        QVERIFY2(!clock.window("Лампа 2.0").isEmpty(), qPrintable(clock.errors()));
        const bool said = eventually([&] { return clock.errors().contains("certificate"); });
        // Some 60 ticks more: still nothing published, and the one line.
        QThread::sleep(3);
        QVERIFY(rig.sync("refused") >= 0);
        QVERIFY2(rig.commands().isEmpty(), qPrintable(texts(rig.commands())));
        QCOMPARE(rig.plug.state(), "0");
        QVERIFY2(said, qPrintable(clock.errors()));
        const QStringList lines = clock.errors().split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == 1, qPrintable(clock.errors()));
        QVERIFY2(lines[0].contains("certificate") && lines[0].contains("host name")
                && lines[0].contains(rig.broker.host() + ':' + QString::number(rig.broker.port())),
            qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestMqttE2e)
#include "tst_mqtt_e2e.moc"
