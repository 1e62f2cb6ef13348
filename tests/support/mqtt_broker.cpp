// SPDX-License-Identifier: MIT
#include "tests/support/mqtt_broker.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

namespace {

// Milliseconds for one wait, not for a whole call: start() may spend it once on the process coming
// up and again on the "running" line, stop() once after terminate() and again after kill().
constexpr int kWaitMs = 10000;

// A port of 127.0.0.1 that nobody listens on now. Another program may take
// it before the broker does: start() then fails, saying so.
quint16 freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    quint16 port = 0;
    // sin_port is still 0 here, which makes the kernel pick an unused port. bind() does not write
    // the choice back, so getsockname() has to fetch it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    // Left open, this socket would keep the port and the broker could not bind it.
    close(fd);
    return port;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

} // namespace

MqttBroker::MqttBroker(Auth auth, QString certificateHost)
    : auth_(auth)
    , certificateHost_(std::move(certificateHost))
{
    // mosquitto logs to stderr, while start(), stop() and log() read standard output; merging the
    // channels brings the log there.
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

MqttBroker::~MqttBroker()
{
    stop();
}

bool MqttBroker::run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The openssl commands name their files without a path, such as ca.key and server.csr, so this
    // is what puts them in the temp folder.
    p.setWorkingDirectory(dir_.path());
    p.start(program, args);
    // A program that cannot be started ends up here too, since waitForFinished() then returns
    // false. The exit code means something only after a normal exit, hence the check of
    // exitStatus() before it.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_
            = program + ' ' + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()) + p.errorString();
        return false;
    }
    return true;
}

// Picks the port and writes every file mosquitto.conf refers to. The order of the conf lines
// matters: the TLS options belong to the listener named last before them.
bool MqttBroker::prepare()
{
    if (!dir_.isValid()) {
        error_ = "no temp folder: " + dir_.errorString();
        return false;
    }
    port_ = freePort();
    if (port_ == 0) {
        error_ = "no free port on 127.0.0.1";
        return false;
    }
    QByteArray conf = "persistence false\n"
                      "log_dest stderr\n"
                      "log_type all\n"
                      "connection_messages true\n"
                      "per_listener_settings false\n";
    if (geteuid() == 0)
        conf += "user root\n";
    conf += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
    if (auth_ == Auth::Tls) {
        const QString ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
        // No shell is involved: the text is cut at spaces, so "-subj /CN=lamp-test-ca" becomes two
        // arguments and no single argument may contain a space.
        auto req = [&](const QString& args) { return run("openssl", args.split(' ', Qt::SkipEmptyParts)); };
        const QString cn = certificateHost_.isEmpty() ? QStringLiteral("localhost") : certificateHost_;
        const QByteArray names = certificateHost_.isEmpty() ? QByteArray("IP:127.0.0.1,DNS:localhost")
                                                            : "DNS:" + certificateHost_.toUtf8();
        // Each step needs files from those before it: the last one signs server.csr with ca.key
        // and copies the names from server.ext. The second CA signs nothing here; it only has to
        // exist as the wrong one to trust.
        if (!writeFile(dir_.filePath("server.ext"), "subjectAltName=" + names + "\n")
            || !req("req -x509 -newkey " + ec
                + " -nodes -days 2 -subj /CN=lamp-test-ca -keyout ca.key -out ca.crt")
            || !req("req -x509 -newkey " + ec
                + " -nodes -days 2 -subj /CN=lamp-other-ca -keyout other-ca.key -out other-ca.crt")
            || !req("req -newkey " + ec + " -nodes -subj /CN=" + cn + " -keyout server.key -out server.csr")
            || !req("x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile server.ext -out server.crt"))
            return false;
        conf += "cafile " + caFile().toUtf8() + "\ncertfile " + dir_.filePath("server.crt").toUtf8()
            + "\nkeyfile " + dir_.filePath("server.key").toUtf8() + "\n";
    }
    // Port 0 with a path means a Unix socket. Placed above the TLS lines, this listener would take
    // them over from the TCP one.
    conf += "listener 0 " + unixSocket().toUtf8() + "\n";
    if (auth_ == Auth::Password) {
        // -c creates the file and -b takes the password from the command line; without -b the
        // program would prompt for it.
        if (!run("mosquitto_passwd", { "-c", "-b", dir_.filePath("passwd"), user(), password() }))
            return false;
        // With per_listener_settings false, this holds for both listeners, the Unix socket
        // included.
        conf += "allow_anonymous false\npassword_file " + dir_.filePath("passwd").toUtf8() + "\n";
    } else {
        conf += "allow_anonymous true\n";
    }
    if (!writeFile(dir_.filePath("mosquitto.conf"), conf)) {
        error_ = "cannot write " + dir_.filePath("mosquitto.conf");
        return false;
    }
    // Set only once every file is in place: after a failure the next start() prepares again from
    // the beginning, with a newly chosen port.
    prepared_ = true;
    return true;
}

bool MqttBroker::start()
{
    error_.clear();
    if (!prepared_ && !prepare())
        return false;
    // A "running" line left from an earlier run would end the loop below at once.
    output_.clear();
    process_.start("mosquitto", { "-v", "-c", dir_.filePath("mosquitto.conf") });
    if (!process_.waitForStarted(kWaitMs)) {
        error_ = "mosquitto: " + process_.errorString() + " (scripts/install-deps.sh test installs it)";
        return false;
    }
    const QDeadlineTimer deadline(kWaitMs);
    // The search covers all output so far, so a line that arrives in two pieces is still found.
    while (!output_.contains(" running")) {
        // A broker that exits early, for instance because its port was taken, ends the wait at
        // once instead of after the full time.
        if (process_.state() != QProcess::Running || deadline.hasExpired()) {
            output_ += process_.readAll();
            error_ = "mosquitto did not report running: " + QString::fromLocal8Bit(output_);
            stop();
            return false;
        }
        process_.waitForReadyRead(100);
        output_ += process_.readAll();
    }
    return true;
}

void MqttBroker::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(kWaitMs)) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
    // Keeps the last lines, written during shutdown, for log().
    output_ += process_.readAll();
}

QString MqttBroker::log()
{
    output_ += process_.readAll();
    return QString::fromLocal8Bit(output_);
}

// Needs the port, so it is of use only after start(). PlugEmulator::start() also searches this
// list to learn which login and TLS options apply.
QStringList MqttBroker::clientArgs() const
{
    QStringList args { "-h", host(), "-p", QString::number(port_) };
    if (auth_ == Auth::Password)
        args << "-u" << user() << "-P" << password();
    if (auth_ == Auth::Tls)
        args << "--cafile" << caFile();
    // Drops only the check of the host name; the certificate must still be signed by the CA given
    // above.
    if (auth_ == Auth::Tls && !certificateHost_.isEmpty())
        args << "--insecure";
    return args;
}

bool MqttBroker::publish(const QStringList& args)
{
    return run("mosquitto_pub", clientArgs() + args);
}

BrokerRecorder::~BrokerRecorder()
{
    stop();
}

bool BrokerRecorder::start(MqttBroker& broker, const QString& filter)
{
    // mosquitto_sub receives a backslash and a t and turns them into a tab itself. read() depends
    // on these five fields in this order.
    QStringList args = broker.clientArgs() << "-q"
                                           << "2"
                                           << "-F"
                                           << "%U\\t%r\\t%q\\t%t\\t%x"
                                           << "-t" << filter;
    // "#" already covers the marker's topic; a narrower filter may not, and start() would then
    // never see its marker.
    if (filter != "#")
        args << "-t"
             << "lamp-test/sync";
    process_.start("mosquitto_sub", args);
    if (!process_.waitForStarted(kWaitMs)) {
        error_ = "mosquitto_sub: " + process_.errorString();
        return false;
    }
    // Until it is subscribed, a marker is lost: send them until one arrives.
    const QString marker = QString("recorder %1").arg(process_.processId());
    // The process id in the marker keeps one recorder from taking another's marker for its own.
    // Markers stay in messages_, and one sent in an earlier round may still arrive later, so tests
    // should not assume an empty list.
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        if (!broker.publish({ "-t", "lamp-test/sync", "-m", marker })) {
            error_ = broker.error();
            return false;
        }
        process_.waitForReadyRead(100);
        read();
        for (const Delivered& d : messages_)
            if (d.topic == "lamp-test/sync" && d.payload == marker.toUtf8())
                return true;
        if (process_.state() != QProcess::Running)
            break;
    }
    error_ = "mosquitto_sub did not subscribe: " + QString::fromLocal8Bit(process_.readAllStandardError());
    return false;
}

void BrokerRecorder::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(kWaitMs)) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

void BrokerRecorder::read()
{
    pending_ += process_.readAllStandardOutput();
    // An unfinished last line waits in pending_ for the next call. The removal sits in the loop
    // header so that a line skipped by continue is dropped as well; otherwise the loop would never
    // end.
    for (qsizetype nl; (nl = pending_.indexOf('\n')) >= 0; pending_.remove(0, nl + 1)) {
        const QList<QByteArray> f = pending_.left(nl).split('\t');
        if (f.size() != 5)
            continue;
        Delivered d;
        const QList<QByteArray> t = f[0].split('.');
        // The fraction is padded on the right to nine digits before it counts as nanoseconds:
        // "1700000000.25" gives 1700000000 s plus 250000000 ns, not 25 ns.
        d.ns = t.value(0).toLongLong() * 1000000000 + t.value(1).leftJustified(9, '0').toLongLong();
        d.retained = f[1] == "1";
        d.qos = f[2].toInt();
        d.topic = QString::fromUtf8(f[3]);
        d.payload = QByteArray::fromHex(f[4]);
        messages_ << d;
    }
}

// Messages are only ever appended, so an index taken from this list stays valid for waitFor() and
// dump().
const QList<Delivered>& BrokerRecorder::messages()
{
    read();
    return messages_;
}

// Messages already received count too, so pass the list's size from before the action to match
// only what follows it. The pattern may match anywhere in the text unless it is anchored. Returns
// -1 early if mosquitto_sub has ended.
qsizetype BrokerRecorder::waitFor(const QRegularExpression& text, qsizetype from)
{
    const QDeadlineTimer deadline(kWaitMs);
    for (;;) {
        read();
        for (qsizetype i = from; i < messages_.size(); ++i)
            if (text.match(messages_[i].text()).hasMatch())
                return i;
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return -1;
        process_.waitForReadyRead(100);
    }
}

QString BrokerRecorder::dump(qsizetype from)
{
    read();
    QStringList lines;
    // Both strings go into one arg() call, so a "%3" inside a topic or payload is not taken for a
    // placeholder.
    for (qsizetype i = from; i < messages_.size(); ++i)
        lines << QString("%1: %2%3")
                     .arg(i)
                     .arg(messages_[i].retained ? "[retained] " : "", messages_[i].text());
    return lines.join('\n');
}

PlugEmulator::PlugEmulator(QString program)
    : program_(std::move(program))
{
}

PlugEmulator::~PlugEmulator()
{
    stop();
}

bool PlugEmulator::start(const MqttBroker& broker, const QString& family, const QString& name, int relays,
    const QStringList& extra)
{
    QStringList args { "--family", family, "--name", name, "--relays", QString::number(relays), "--host",
        broker.host(), "--port", QString::number(broker.port()) };
    const QStringList client = broker.clientArgs();
    if (client.contains("-u"))
        args << "--user" << broker.user() << "--password" << broker.password();
    if (client.contains("--cafile"))
        args << "--cafile" << broker.caFile();
    if (client.contains("--insecure"))
        args << "--insecure";
    process_.start(program_, args + extra);
    if (!process_.waitForStarted(kWaitMs)) {
        error_ = program_ + ": " + process_.errorString();
        return false;
    }
    // The emulator prints this once its subscription is acknowledged, so a command published after
    // start() reaches it.
    return waitForLine("ready");
}

// Takes lines off out_ until one begins with the given text; those before it are discarded, those
// after it stay for the next call. Answers must therefore be awaited in the order they come.
bool PlugEmulator::waitForLine(const QString& line, QString* got)
{
    const QDeadlineTimer deadline(kWaitMs);
    for (;;) {
        out_ += process_.readAllStandardOutput();
        for (qsizetype nl; (nl = out_.indexOf('\n')) >= 0;) {
            const QString l = QString::fromUtf8(out_.left(nl));
            out_.remove(0, nl + 1);
            if (l.startsWith(line)) {
                if (got)
                    *got = l;
                return true;
            }
        }
        if (deadline.hasExpired() || process_.state() != QProcess::Running) {
            error_ = "plug_emulator gave no '" + line + "': " + log();
            return false;
        }
        process_.waitForReadyRead(100);
    }
}

// An "error" answer is passed over like any other line, so a refused command returns false only
// after the full wait. "state" has an answer of its own and must go through state().
bool PlugEmulator::control(const QString& line)
{
    process_.write((line + '\n').toUtf8());
    return waitForLine("ok " + line);
}

QString PlugEmulator::state()
{
    process_.write("state\n");
    QString got;
    // Cuts the six characters of "state ": "state 01" gives "01". The emulator has at least one
    // relay, so an empty result means that no answer came.
    return waitForLine("state ", &got) ? got.mid(6) : QString();
}

void PlugEmulator::kill()
{
    process_.kill();
    process_.waitForFinished(kWaitMs);
}

void PlugEmulator::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // End of input makes the emulator leave its loop and exit by itself; kill() is only for one
    // that does not.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kWaitMs))
        kill();
}

QString PlugEmulator::log()
{
    err_ += process_.readAllStandardError();
    return QString::fromLocal8Bit(err_);
}

} // namespace testsupport
