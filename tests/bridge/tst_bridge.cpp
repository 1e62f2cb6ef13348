// SPDX-License-Identifier: MIT
// lamp-mqtt as built, in a temp folder of its own, against a real
// mosquitto: the other side is mosquitto_pub and the recorder
// (tests/support/mqtt_broker.h); the port is the virtual port file and its
// trace, the state file is read back byte for byte.
#include "lamp-mqtt/bridge_rules.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/process_support.h"

#include <QtTest>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

using testsupport::BrokerRecorder;
using testsupport::Delivered;
using testsupport::MqttBroker;

namespace {

// The longest that starting, ending or a log line may take. Waits return as soon as the thing
// happens, so a passing run doesn't spend this time.
constexpr int kWaitMs = 10000;
// Handed to the bridge as INPOUT32_BRIDGE_TOPIC. The patterns below spell it out as "lamp/test",
// and the discovery topic as "lamp_test", so a change here must be made there too.
const QString kRoot = QStringLiteral("lamp/test");

// Wall-clock time, to be set against the recorder's ns stamp of a delivered message in
// stateFollowsFile.
qint64 realtimeNs()
{
    timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Stamps each set in thousandSets; the time of the matching port write, from the trace, is
// subtracted from it there. The two clocks must not be swapped.
qint64 monotonicNs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file that is missing or can't be opened reads as empty, so an empty result alone doesn't show
// that the file exists.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates and rewrites the same file, as an editor saving in place does. A failed check marks
// the test as failed but returns only from this function, not from the caller.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The p-th percentile of values (sorted here).
double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // The index is p percent of the count, cut to a whole number: of 1000 values p50 takes index
    // 500 and p99 index 990. For p100 it would be 1000, past the end, hence the limit to the last
    // one. No values give 0.
    return values.isEmpty() ? 0 : values[qMin(values.size() - 1, qsizetype(p / 100 * values.size()))];
}

// The bridge in folder, on broker, its port files there too.
class Bridge {
public:
    // Starts nothing, and keeps only a reference to broker, which must therefore outlive this
    // object.
    Bridge(const QString& folder, const MqttBroker& broker)
        : folder_(folder)
        , broker_(broker)
    {
    }
    ~Bridge() { stop(); }

    QString file() const { return folder_ + "/config.lamp"; }
    QString portFile() const { return folder_ + "/ports/ports"; }
    QString traceFile() const { return folder_ + "/ports/trace"; }

    // Starts it with extra variables, as nobody when asked (root only).
    bool start(const QMap<QString, QString>& extra = {}, bool asNobody = false)
    {
        // The port file and the trace both lie in this subfolder, so it has to be there before the
        // program runs.
        QDir(folder_).mkpath("ports");
        QMap<QString, QString> vars { { "INPOUT32_BACKEND", "virtual" },
            { "INPOUT32_VIRTUAL_FILE", portFile() }, { "INPOUT32_TRACE", traceFile() },
            { "INPOUT32_MQTT_BROKER", QString("mqtt://%1:%2").arg(broker_.host()).arg(broker_.port()) },
            { "INPOUT32_BRIDGE_TOPIC", kRoot } };
        for (auto it = extra.begin(); it != extra.end(); ++it)
            vars[it.key()] = it.value();
        process_.setProcessEnvironment(testsupport::libraryEnvironment(vars));
        // No variable set here names config.lamp; the program gets its folder as the working
        // directory.
        process_.setWorkingDirectory(folder_);
        if (asNobody)
            testsupport::startAsNobody(process_, QStringLiteral(LAMP_MQTT), {});
        else
            process_.start(QStringLiteral(LAMP_MQTT), {});
        // True says only that the process runs, not that it has reached the broker. Callers wait
        // for a state message or a log line next.
        return process_.waitForStarted(kWaitMs);
    }
    qint64 pid() const { return process_.processId(); }
    // SIGKILL leaves the program no chance to publish anything itself. Call this only while it
    // runs: processId() is 0 otherwise, and a signal to 0 goes to the test's own process group.
    void kill() { ::kill(pid_t(process_.processId()), SIGKILL), process_.waitForFinished(kWaitMs); }
    void stop()
    {
        // Makes a second call harmless, as when offline has ended the program and the destructor
        // then calls stop again.
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        // SIGTERM first, so that the program can say goodbye to the broker; it is killed only if
        // it is still there after the wait.
        if (!process_.waitForFinished(kWaitMs))
            process_.kill();
        process_.waitForFinished();
    }
    QString log()
    {
        // Reading empties the process's buffer, so the output is gathered in err_. Every call thus
        // returns all of stderr since the start, and counts of lines cover the whole run.
        err_ += process_.readAllStandardError();
        return QString::fromLocal8Bit(err_);
    }
    // Waits (up to 10 s) for a line that holds text.
    bool waitForLine(const QString& text)
    {
        // The log is looked at before each wait of at most 50 ms, so text that is already there is
        // found at once. That includes text from long before the call: a match doesn't prove that
        // the line is new.
        for (QDeadlineTimer d(kWaitMs); !d.hasExpired(); process_.waitForReadyRead(50))
            if (log().contains(text))
                return true;
        return false;
    }
    // The lamp port's values in the trace, in order.
    QList<int> lampWrites() const { return traced().second; }
    // Entry i belongs to entry i of lampWrites(), as both come from the same trace lines.
    QList<qint64> lampWriteTimes() const { return traced().first; }

private:
    // Reads the trace anew at each call, so polling it sees the writes made since.
    std::pair<QList<qint64>, QList<int>> traced() const
    {
        std::pair<QList<qint64>, QList<int>> out;
        for (const QByteArray& line : readAll(traceFile()).split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            // A trace line is time, port and value: "5000 888 1" gives time 5000 and value 1.
            // Lines for other ports are passed over, and so is the empty piece that split leaves
            // after the last line break.
            if (f.size() == 3 && f[1] == "888") {
                out.first.append(f[0].toLongLong());
                out.second.append(f[2].toInt());
            }
        }
        return out;
    }

    QString folder_;
    const MqttBroker& broker_;
    QProcess process_;
    QByteArray err_;
};

} // namespace

// Qt Test calls init before and cleanup after every test function, and for each of its data rows.
// Each row so gets a new broker, recorder and bridge, none of them started; only the folder is
// shared, and init empties it. Most tests bring the three up with startAll, and those that need
// something in place before the bridge connects start them one by one.
class TestBridge : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Declared before the bridge, which refers to it: members are destroyed in reverse order, so
    // the broker goes last.
    std::unique_ptr<MqttBroker> broker_;
    std::unique_ptr<BrokerRecorder> recorder_;
    std::unique_ptr<Bridge> bridge_;

    // A broker, a recorder on every topic, and the bridge in a fresh folder
    // whose config.lamp holds content; up once its state is published.
    bool startAll(const QByteArray& content, const QMap<QString, QString>& extra = {}, bool asNobody = false)
    {
        // The order matters: the file is there before the bridge first reads it, and the recorder
        // listens before the bridge says anything, so that the first state is not missed.
        writeAll(dir_.filePath("config.lamp"), content);
        if (!broker_->start()) {
            qWarning() << broker_->error();
            return false;
        }
        if (!recorder_->start(*broker_)) {
            qWarning() << recorder_->error();
            return false;
        }
        if (!bridge_->start(extra, asNobody))
            return false;
        // Any state will do here, UNKNOWN too. Since it has arrived on return, a test that notes
        // messages().size() next can wait for a later state without matching this one.
        if (recorder_->waitFor(QRegularExpression("^lamp/test/state ")) < 0) {
            qWarning() << bridge_->log();
            return false;
        }
        return true;
    }

    bool publish(const QString& topic, const QByteArray& payload, bool retain = false)
    {
        QStringList args { "-q", "1", "-t", topic };
        if (retain)
            args << "-r";
        // An empty payload needs mosquitto_pub's own option for it, -n. The others go as a command
        // argument, which can't carry a NUL or keep bytes above 0x7f as they are; garbageIgnored
        // sends those through stdin instead.
        if (payload.isEmpty())
            args << "-n";
        else
            args << "-m" << QString::fromLatin1(payload);
        return broker_->publish(args);
    }

    // The state messages delivered from index from on.
    QStringList states(qsizetype from = 0)
    {
        QStringList out;
        const auto& all = recorder_->messages();
        // With from at the end of the list the result is empty, which is how readOnlyFile shows
        // that no new state was published.
        for (qsizetype i = from; i < all.size(); ++i)
            if (all[i].topic == kRoot + "/state")
                out << QString::fromUtf8(all[i].payload);
        return out;
    }

private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        // What one row leaves behind must not reach the next: commandLine, for one, checks that no
        // config.lamp has been made.
        for (const QString& f : QDir(dir_.path()).entryList(QDir::Files | QDir::NoDotAndDotDot))
            QFile::remove(dir_.filePath(f));
        // Takes the old trace with it. Tests compare the whole list of lamp writes, so it has to
        // begin empty.
        QDir(dir_.filePath("ports")).removeRecursively();
        broker_ = std::make_unique<MqttBroker>();
        recorder_ = std::make_unique<BrokerRecorder>();
        // Bound to this very broker: a test that replaces broker_ must make a new bridge as well,
        // as login does.
        bridge_ = std::make_unique<Bridge>(dir_.path(), *broker_);
    }

    void cleanup()
    {
        // Both logs are printed before the resets below, which destroy the objects that hold them.
        if (QTest::currentTestFailed() && bridge_)
            qWarning().noquote() << "bridge:" << bridge_->log() << "\nbroker:" << recorder_->dump();
        // The bridge goes first, while the broker it refers to still exists.
        bridge_.reset();
        recorder_.reset();
        broker_.reset();
    }

    void commandWords_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("on"); // -1: not a command
        QTest::newRow("ON") << QByteArray("ON") << 1;
        QTest::newRow("on") << QByteArray("on") << 1;
        QTest::newRow("oN") << QByteArray("oN") << 1;
        QTest::newRow("1") << QByteArray("1") << 1;
        QTest::newRow("OFF") << QByteArray("OFF") << 0;
        QTest::newRow("Off") << QByteArray("Off") << 0;
        QTest::newRow("0") << QByteArray("0") << 0;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("blank before") << QByteArray(" ON") << -1;
        QTest::newRow("line break after") << QByteArray("ON\n") << -1;
        QTest::newRow("ONN") << QByteArray("ONN") << -1;
        QTest::newRow("2") << QByteArray("2") << -1;
        QTest::newRow("01") << QByteArray("01") << -1;
        QTest::newRow("true") << QByteArray("true") << -1;
        QTest::newRow("toggle") << QByteArray("TOGGLE") << -1;
        // The length is given because the constructor would otherwise stop at the NUL and test a
        // plain "ON", which is a command.
        QTest::newRow("NUL after") << QByteArray("ON\0", 3) << -1;
        QTest::newRow("dotless i") << QByteArray("\xc4\xb1on") << -1;
    }
    void commandWords()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, on);
        // Pointer and size, not a C string, so that a NUL within the payload reaches the parser.
        const std::optional<bool> got
            = bridge::parseCommand(std::string_view(payload.data(), payload.size()));
        // Folds three outcomes into one number: no command is -1, off is 0 and on is 1.
        QCOMPARE(got.has_value() ? int(*got) : -1, on);
    }

    void stateWords_data()
    {
        QTest::addColumn<QByteArray>("firstLine");
        QTest::addColumn<QString>("state");
        QTest::newRow("1") << QByteArray("1") << "ON";
        QTest::newRow("0") << QByteArray("0") << "OFF";
        QTest::newRow("empty") << QByteArray() << "UNKNOWN";
        QTest::newRow("01") << QByteArray("01") << "UNKNOWN";
        QTest::newRow("blank after 1") << QByteArray("1 ") << "UNKNOWN";
        // The literal is in two parts because a hex escape takes in every hex digit that follows:
        // in one piece, "\xbf1" would be read as a single escape.
        QTest::newRow("BOM before 1") << QByteArray("\xef\xbb\xbf"
                                                    "1")
                                      << "UNKNOWN";
        QTest::newRow("on") << QByteArray("on") << "UNKNOWN";
    }
    void stateWords()
    {
        QFETCH(QByteArray, firstLine);
        QFETCH(QString, state);
        QCOMPARE(QString(bridge::stateText(firstLine)), state);
    }

    // What it says and exits with before it connects anywhere.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("topic"); // INPOUT32_BRIDGE_TOPIC
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        QTest::newRow("--help") << QStringList { "--help" } << "" << 0 << "bridge_discovery";
        QTest::newRow("an unknown argument")
            << QStringList { "--verbose" } << "" << 2
            << "lamp-mqtt: unknown argument '--verbose'; see lamp-mqtt --help";
        QTest::newRow("a topic with a wildcard")
            << QStringList() << "lamp/#" << 2 << "lamp-mqtt: bridge_topic 'lamp/#' holds a wildcard";
        QTest::newRow("a topic ending in /")
            << QStringList() << "lamp/" << 2 << "lamp-mqtt: bridge_topic 'lamp/' starts or ends with '/'";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, topic);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QProcess p;
        QMap<QString, QString> vars { { "INPOUT32_BACKEND", "virtual" },
            { "INPOUT32_VIRTUAL_FILE", dir_.filePath("ports-unused") } };
        // An empty topic in a row leaves the variable unset, so the program runs with no topic
        // from the test.
        if (!topic.isEmpty())
            vars["INPOUT32_BRIDGE_TOPIC"] = topic;
        p.setProcessEnvironment(testsupport::libraryEnvironment(vars));
        p.setWorkingDirectory(dir_.path());
        p.start(QStringLiteral(LAMP_MQTT), args);
        // Ending by itself is part of what is tested: a bridge that accepted these arguments would
        // go on running and the wait would fail.
        QVERIFY(p.waitForFinished(kWaitMs));
        QCOMPARE(p.exitCode(), exitCode);
        // Help and error text are looked for in both streams together; which of them carries the
        // text isn't checked.
        const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        QVERIFY2(out.contains(said), qPrintable(out));
        QVERIFY(!QFile::exists(dir_.filePath("config.lamp")));
    }

    // A set switches the port first, then the first line; every other byte
    // of the file stays (line breaks made CR LF, as the panel saves them).
    void setSwitches_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("port");
        // 20 is the full byte count, needed because of the NUL inside: 3 for the first line, 7 for
        // "notes" with its break, 2 raw bytes, 6 for " bytes" and 2 for the last break.
        QTest::newRow("ON over 0") << QByteArray("0\r\nnotes\r\n\xff\x00 bytes\r\n", 20) << QByteArray("ON")
                                   << QByteArray("1\r\nnotes\r\n\xff\x00 bytes\r\n", 20) << 1;
        QTest::newRow("off over 1") << QByteArray("1\r\nrest") << QByteArray("off") << QByteArray("0\r\nrest")
                                    << 0;
        // A first line that is neither 0 nor 1 is replaced whole: "lamp" becomes "1", and the
        // second line stays.
        QTest::newRow("1 over no state")
            << QByteArray("lamp\r\nx\r\n") << QByteArray("1") << QByteArray("1\r\nx\r\n") << 1;
        // An empty file gets the one digit and no line break after it.
        QTest::newRow("0 over an empty file") << QByteArray() << QByteArray("0") << QByteArray("0") << 0;
        QTest::newRow("ON over LF lines")
            << QByteArray("0\nkeep\nme\n") << QByteArray("On") << QByteArray("1\r\nkeep\r\nme\r\n") << 1;
    }
    void setSwitches()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, after);
        QFETCH(int, port);
        QVERIFY(startAll(before));
        // Noted after startAll, so that the wait below can't be met by the state published at the
        // start.
        const qsizetype from = recorder_->messages().size();
        QVERIFY(publish(kRoot + "/set", payload));
        const QString state = port ? "ON" : "OFF";
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state " + state + "$"), from) >= 0);
        // Exactly one write: starting up and reading the file must not touch the port. The state
        // has arrived by now, so the set has been dealt with and the trace can be read without a
        // further wait.
        QCOMPARE(bridge_->lampWrites(), QList<int> { port });
        QCOMPARE(readAll(bridge_->file()), after);
        QFile ports(bridge_->portFile());
        // The virtual port file holds one byte per port at the port's own number as offset, so the
        // lamp port is byte 888.
        QVERIFY(ports.open(QIODevice::ReadOnly) && ports.seek(888));
        QCOMPARE(int(ports.read(1).at(0)), port);
    }

    // Not a command: one line each, nothing written, the bridge still there.
    void garbageIgnored()
    {
        const QByteArray content("0\r\nstays\r\n");
        QVERIFY(startAll(content));
        const QList<QByteArray> payloads { "", "ONN", " on", "2", "toggle", QByteArray(100, 'O'),
            QByteArray("\xff\xfe\x00\x01", 4), QByteArray(70000, '1') };
        for (const QByteArray& p : payloads) {
            if (!p.isEmpty()) { // bytes as they are, from stdin
                QProcess pub;
                // With -s all of stdin becomes one message, NUL and line breaks included.
                pub.start("mosquitto_pub",
                    broker_->clientArgs() + QStringList { "-q", "1", "-t", kRoot + "/set", "-s" });
                pub.write(p);
                pub.closeWriteChannel();
                QVERIFY(pub.waitForFinished(kWaitMs));
            } else {
                QVERIFY(publish(kRoot + "/set", p));
            }
        }
        // This payload is sent last, and each publisher has ended before the next starts. Once its
        // line is there, the lines for the others are too, and they can be counted.
        QVERIFY(bridge_->waitForLine("ignored a message of 70000 bytes"));
        QCOMPARE(bridge_->log().count("ignored"), payloads.size());
        QVERIFY(bridge_->log().contains("ignored 'ONN' on lamp/test/set (expected ON, OFF, 1 or 0)"));
        QVERIFY(bridge_->log().contains("ignored '\\xff\\xfe\\x00\\x01'"));
        QCOMPARE(bridge_->lampWrites(), QList<int> {});
        QCOMPARE(readAll(bridge_->file()), content);
        // Still listening.
        QVERIFY(publish(kRoot + "/set", "1"));
        // No start index is needed: the file began with 0 and nothing before this set may switch
        // the lamp, so the first ON must come from it.
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state ON$")) >= 0);
    }

    // A retained set is what the broker delivers again at every reconnect:
    // never acted on, and the line says how to clear it.
    void retainedSetIgnored()
    {
        const QByteArray content("0\r\nx");
        writeAll(dir_.filePath("config.lamp"), content);
        QVERIFY(broker_->start());
        // Published before the bridge exists, so that the message reaches it as a retained one
        // when it subscribes. This is why startAll isn't used here.
        QVERIFY(publish(kRoot + "/set", "ON", true));
        QVERIFY(recorder_->start(*broker_));
        QVERIFY(bridge_->start());
        QVERIFY(bridge_->waitForLine("mosquitto_pub -r -n -t 'lamp/test/set'"));
        QVERIFY(bridge_->log().contains("ignored the retained 'ON' on lamp/test/set"));
        // The state comes from the file, which still says 0; the retained ON has changed nothing.
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state OFF$")) >= 0);
        QCOMPARE(bridge_->lampWrites(), QList<int> {});
        QCOMPARE(readAll(bridge_->file()), content);
    }

    // Whoever changes the file, the state follows: an editor writing in
    // place, one renaming a new file over it, a removal.
    void stateFollowsFile_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("state");
        QTest::newRow("in place, on") << QByteArray("0\r\n") << "write" << QByteArray("1\r\nnote") << "ON";
        QTest::newRow("in place, off") << QByteArray("1") << "write" << QByteArray("0") << "OFF";
        QTest::newRow("renamed over, on") << QByteArray("0") << "rename" << QByteArray("1\n") << "ON";
        QTest::newRow("neither") << QByteArray("1") << "write" << QByteArray("on\r\n") << "UNKNOWN";
        QTest::newRow("emptied") << QByteArray("0") << "write" << QByteArray() << "UNKNOWN";
        QTest::newRow("removed") << QByteArray("1") << "remove" << QByteArray() << "UNKNOWN";
    }
    void stateFollowsFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, how);
        QFETCH(QByteArray, written);
        QFETCH(QString, state);
        QVERIFY(startAll(before));
        // The starting state must differ from the expected one, or its arrival later would say
        // nothing about the change.
        QVERIFY(!states().isEmpty() && states().last() != state);
        const qsizetype from = recorder_->messages().size();
        // Taken before the change, so the time printed below includes making the change itself.
        const qint64 t0 = realtimeNs();
        if (how == "write") {
            writeAll(bridge_->file(), written);
        } else if (how == "rename") {
            writeAll(dir_.filePath("config.lamp.new"), written);
            // rename(2) replaces an existing file in one step; QFile::rename would refuse because
            // the target exists.
            QVERIFY(::rename(qPrintable(dir_.filePath("config.lamp.new")), qPrintable(bridge_->file())) == 0);
        } else {
            QVERIFY(QFile::remove(bridge_->file()));
        }
        // Only the expected state is waited for. Writing in place truncates first, so a state
        // published for the file while it is empty may come in between and doesn't fail the test.
        const qsizetype at = recorder_->waitFor(QRegularExpression("^lamp/test/state " + state + "$"), from);
        QVERIFY(at >= 0);
        const double ms = (recorder_->messages()[at].ns - t0) / 1e6;
        qInfo("file changed -> state published: %.1f ms", ms);
        QVERIFY2(ms < 2000, "the state came far too late");
        QVERIFY(recorder_->messages()[at].qos >= 1);
    }

    // The state, availability and config are retained; HA's own online
    // brings the config again.
    void discovery()
    {
        QVERIFY(startAll("1"));
        // Searched from the first message on, because the config may arrive before or after the
        // state that startAll waited for.
        const qsizetype at
            = recorder_->waitFor(QRegularExpression("^homeassistant/switch/lamp_test/lamp/config \\{"));
        QVERIFY(at >= 0);
        const QByteArray payload = recorder_->messages()[at].payload;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonObject c = doc.object();
        QCOMPARE(c["command_topic"].toString(), kRoot + "/set");
        QCOMPARE(c["state_topic"].toString(), kRoot + "/state");
        QCOMPARE(c["availability_topic"].toString(), kRoot + "/availability");
        QCOMPARE(c["payload_on"].toString(), "ON");
        QCOMPARE(c["payload_off"].toString(), "OFF");
        QCOMPARE(c["payload_available"].toString(), "online");
        QCOMPARE(c["payload_not_available"].toString(), "offline");
        QVERIFY(!c["unique_id"].toString().isEmpty());
        QVERIFY(!c["name"].toString().isEmpty());
        // The default of true makes a missing key fail as well: the config has to say false
        // outright. A retained set would be ignored by the bridge, as retainedSetIgnored shows.
        QCOMPARE(c["retain"].toBool(true), false);
        QVERIFY(!c["device"].toObject()["identifiers"].toArray().isEmpty());
        QVERIFY(!c["device"].toObject()["name"].toString().isEmpty());

        // Retained, as the state and the availability.
        QProcess sub;
        // A new subscriber is given retained messages only, so what it prints is what the broker
        // has kept. It would wait for more without end; -W stops it after 2 seconds.
        sub.start("mosquitto_sub",
            broker_->clientArgs() + QStringList { "-v", "--retained-only", "-t", "#", "-W", "2" });
        QVERIFY(sub.waitForFinished(kWaitMs));
        const QString retained = QString::fromUtf8(sub.readAllStandardOutput());
        QVERIFY2(retained.contains("lamp/test/state ON\n")
                && retained.contains("lamp/test/availability online\n")
                && retained.contains("homeassistant/switch/lamp_test/lamp/config {"),
            qPrintable(retained));

        // Leaves out the config sent at the start, so that only one sent after the "online" below
        // counts.
        const qsizetype from = recorder_->messages().size();
        QVERIFY(publish("homeassistant/status", "online"));
        QVERIFY(
            recorder_->waitFor(QRegularExpression("^homeassistant/switch/lamp_test/lamp/config \\{"), from)
            >= 0);
    }

    void discoveryOff()
    {
        // The variable is set but empty, which turns discovery off.
        QVERIFY(startAll("1", { { "INPOUT32_BRIDGE_DISCOVERY", "" } }));
        QVERIFY(publish("homeassistant/status", "online"));
        QVERIFY(publish(kRoot + "/set", "0"));
        // The set was published after "online", so its answer marks a point by which the bridge
        // has had both. That makes the check for no config below meaningful without a fixed wait.
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state OFF$")) >= 0);
        QVERIFY2(!recorder_->dump().contains("/config"), qPrintable(recorder_->dump()));
    }

    // Killed outright, the broker's will says offline; stopped, it says so itself.
    void offline_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("SIGKILL: the will") << true;
        QTest::newRow("SIGTERM") << false;
    }
    void offline()
    {
        QFETCH(bool, killed);
        QVERIFY(startAll("0"));
        // From here on only the goodbye can match. After SIGKILL it must come from the broker, as
        // the program can no longer send.
        const qsizetype from = recorder_->messages().size();
        if (killed)
            bridge_->kill();
        else
            bridge_->stop();
        const qsizetype at = recorder_->waitFor(QRegularExpression("^lamp/test/availability offline$"), from);
        QVERIFY(at >= 0);
        QVERIFY(recorder_->messages()[at].qos >= 1);
    }

    // The broker restarted (its retained messages gone with it): the bridge
    // connects again and publishes the state the file holds now.
    void brokerRestart()
    {
        QVERIFY(startAll("0"));
        recorder_->stop();
        broker_->stop();
        // The file may change only once the bridge has noticed the loss; otherwise the new state
        // could still go to the old broker.
        QVERIFY(bridge_->waitForLine("was lost"));
        writeAll(bridge_->file(), "1\r\nchanged meanwhile");
        QTest::qWait(1500);
        QVERIFY(broker_->start());
        QVERIFY(bridge_->waitForLine("connected to the broker"));
        // A new recorder starts with no messages, so an ON found below was delivered by the
        // restarted broker.
        recorder_ = std::make_unique<BrokerRecorder>();
        QVERIFY(recorder_->start(*broker_));
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state ON$")) >= 0);
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/availability online$")) >= 0);
        // Neither the change to the file nor the new connection may write the port; only a set
        // does.
        QCOMPARE(bridge_->lampWrites(), QList<int> {});
        QCOMPARE(readAll(bridge_->file()), QByteArray("1\r\nchanged meanwhile"));
        // And it still switches.
        QVERIFY(publish(kRoot + "/set", "OFF"));
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state OFF$")) >= 0);
    }

    // A file it may not save: the port is written all the same, the error
    // said on stderr and on the error topic, the file as it was.
    void readOnlyFile()
    {
        const QByteArray content("0\r\nlocked\r\n");
        const bool root = ::geteuid() == 0;
        writeAll(dir_.filePath("config.lamp"), content);
        if (root) {
            // Permission bits don't stop root, but the immutable flag does. Not every file system
            // has it, hence the skip.
            if (QProcess::execute("chattr", { "+i", dir_.filePath("config.lamp") }) != 0)
                QSKIP("chattr +i is not supported here, and root may write any file");
        } else {
            QVERIFY(QFile::setPermissions(dir_.filePath("config.lamp"), QFile::ReadOwner | QFile::ReadGroup));
        }
        // Runs on every way out, a failed check included. With the flag left on, neither init nor
        // the temp folder could remove the file. The permissions set in the other branch need no
        // undoing, since removal depends on the folder's.
        const auto unlock = qScopeGuard([&] {
            if (root)
                QProcess::execute("chattr", { "-i", dir_.filePath("config.lamp") });
        });
        // startAll would write config.lamp first, which is already locked, so the parts are
        // started here one by one.
        QVERIFY(broker_->start());
        QVERIFY(recorder_->start(*broker_));
        QVERIFY(bridge_->start());
        QVERIFY(recorder_->waitFor(QRegularExpression("^lamp/test/state OFF$")) >= 0);
        const qsizetype from = recorder_->messages().size();
        QVERIFY(publish(kRoot + "/set", "ON"));
        const qsizetype at = recorder_->waitFor(QRegularExpression("^lamp/test/error "), from);
        QVERIFY(at >= 0);
        const QString error = QString::fromLocal8Bit(recorder_->messages()[at].payload);
        QVERIFY2(error.startsWith("Cannot create file \"" + dir_.filePath("config.lamp") + "\". "),
            qPrintable(error));
        // The reason differs with the lock: the immutable flag gives EPERM, missing write
        // permission EACCES.
        QVERIFY2(error.contains(testsupport::cLocaleText(root ? EPERM : EACCES)), qPrintable(error));
        QVERIFY(bridge_->waitForLine(error));
        QCOMPARE(bridge_->lampWrites(), QList<int> { 1 });
        QCOMPARE(readAll(bridge_->file()), content);
        // The error has arrived by now, and no state came with it: what is published follows the
        // file, and the file still says 0.
        QVERIFY(states(from).isEmpty());
    }

    // The backend's login rules: a refused login or certificate is one
    // line naming the settings to check, not one per retry.
    void login_data()
    {
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("password"); // "<right>": the broker's
        QTest::addColumn<bool>("otherCa");
        QTest::addColumn<QString>("line");
        QTest::newRow("password") << int(MqttBroker::Auth::Password) << "<right>" << false
                                  << "connected to the broker";
        QTest::newRow("wrong password") << int(MqttBroker::Auth::Password) << "wrong" << false
                                        << "check mqtt_user and mqtt_password; trying again in 30 s";
        QTest::newRow("TLS") << int(MqttBroker::Auth::Tls) << "" << false << "connected to the broker";
        QTest::newRow("TLS, another CA") << int(MqttBroker::Auth::Tls) << "" << true
                                         << "check mqtt_cafile and mqtt_broker; trying again in 30 s";
    }
    void login()
    {
        QFETCH(int, auth);
        QFETCH(QString, password);
        QFETCH(bool, otherCa);
        QFETCH(QString, line);
        // The old bridge refers to the old broker, so it goes before the broker is replaced.
        bridge_.reset();
        broker_ = std::make_unique<MqttBroker>(MqttBroker::Auth(auth));
        bridge_ = std::make_unique<Bridge>(dir_.path(), *broker_);
        writeAll(dir_.filePath("config.lamp"), "1");
        QVERIFY2(broker_->start(), qPrintable(broker_->error()));
        QMap<QString, QString> vars;
        if (MqttBroker::Auth(auth) == MqttBroker::Auth::Tls) {
            vars["INPOUT32_MQTT_BROKER"] = QString("mqtts://127.0.0.1:%1").arg(broker_->port());
            vars["INPOUT32_MQTT_CAFILE"] = otherCa ? broker_->otherCaFile() : broker_->caFile();
        } else {
            vars["INPOUT32_MQTT_USER"] = broker_->user();
            vars["INPOUT32_MQTT_PASSWORD"] = password == "<right>" ? broker_->password() : password;
        }
        // No recorder is started in this test: its connection would be counted along with the
        // bridge's at the end.
        QVERIFY(bridge_->start(vars));
        QVERIFY(bridge_->waitForLine(line));
        // Time for a second line or a second attempt to show up, if there were one.
        QTest::qWait(1500);
        const QString log = bridge_->log();
        QCOMPARE(log.count("\n"), 1);
        QVERIFY2(!log.contains(broker_->password()), qPrintable(log));
        // One attempt in those 1.5 s: a refused one is not tried again at once.
        QCOMPARE(broker_->log().count("New connection from"), 1);
    }

    // 1,000 sets at 100 a second, the file read all the while: always
    // whole, its other lines always there, the last set the last word.
    // Prints set -> port write.
    void thousandSets()
    {
        const QByteArray rest("\r\nsecond line\r\n\xd0\x9b\xd0\xb0\xd0\xbc\xd0\xbf\xd0\xb0\r\nlast");
        QVERIFY(startAll("0" + rest));
        QProcess pub;
        // With -l every line of stdin is a message of its own, all from one client, so the sets
        // keep their order.
        pub.start(
            "mosquitto_pub", broker_->clientArgs() + QStringList { "-q", "1", "-t", kRoot + "/set", "-l" });
        QVERIFY(pub.waitForStarted(kWaitMs));
        QList<qint64> sent;
        QList<int> wanted;
        int bad = 0, reads = 0;
        QByteArray badContent;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 1000; ++i) {
            // A fixed pattern, the same in every run: on when i leaves 1 on division by 3, so off,
            // on, off, off, on, off and so forth. It holds both changes and repeats, and ends with
            // off at i = 999.
            const bool on = (i * 7919 + i / 3) % 2;
            wanted << int(on);
            // Set i is due i times 10 ms after the start, number 250 at 2.5 s, so a late one
            // doesn't delay those after it. The 64-bit product matters: the last is 9,990,000,000
            // ns, too large for 32 bits.
            while (clock.nsecsElapsed() < qint64(i) * 10000000) {
                const QByteArray now = readAll(bridge_->file());
                ++reads;
                // Only the old or the new file, whole, is good. A missing or half-written one
                // counts as bad, since readAll gives empty bytes for what it can't open.
                if (now != "0" + rest && now != "1" + rest)
                    ++bad, badContent = now;
                QCoreApplication::processEvents();
                QThread::usleep(500);
            }
            // Taken before the write, so the times include mosquitto_pub and the broker as well as
            // the bridge.
            sent << monotonicNs();
            pub.write(on ? "ON\n" : "off\n");
            pub.waitForBytesWritten(1000);
        }
        // End of input is what makes mosquitto_pub finish.
        pub.closeWriteChannel();
        QVERIFY2(pub.waitForFinished(30000), pub.readAllStandardError().constData());
        QDeadlineTimer deadline(30000);
        // Polls the trace for the last writes. Running out of time isn't reported here; the
        // comparison of the lists below then fails.
        while (bridge_->lampWrites().size() < 1000 && !deadline.hasExpired())
            QTest::qWait(50);
        QCOMPARE(bad, 0);
        QVERIFY(badContent.isEmpty());
        // Every set writes the port, a repeated one too, and in the order sent: 1000 sets give
        // 1000 entries.
        QCOMPARE(bridge_->lampWrites(), wanted);
        const QByteArray last = (wanted.last() ? "1" : "0") + rest;
        QCOMPARE(readAll(bridge_->file()), last);
        QVERIFY(recorder_->waitFor(
                    QRegularExpression(QString("^lamp/test/state %1$").arg(wanted.last() ? "ON" : "OFF")),
                    recorder_->messages().size() - 3)
            >= 0);
        QList<double> ms;
        const QList<qint64> times = bridge_->lampWriteTimes();
        // Write i belongs to set i only because the lists were found equal above; that check also
        // ensures that times has 1000 entries.
        for (int i = 0; i < 1000; ++i)
            ms << (times[i] - sent[i]) / 1e6;
        // The times are printed for information; no limit is set on them.
        qInfo(
            "set -> port write over 1000 sets at 100/s: p50 %.2f ms, p99 %.2f ms (%d reads of the file, all "
            "whole)",
            percentile(ms, 50), percentile(ms, 99), reads);
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
