/*
 * Starts three local servers as child processes for tests and reads their logs back: nginx, a
 * misbehaving Python server and tinyproxy. nginx and tinyproxy go through startListening, which
 * picks a port, has the caller write a configuration for it, starts the program and probes until a
 * connection succeeds. The Python server instead reports its own port on standard output. A
 * constructor therefore returns only with a usable port or throws through failToStart.
 * Configuration and logs live in each object's temporary folder, and the request lists are read
 * from there on every call.
 */
#include "harness/web_servers.h"

#include "harness/test_failure.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace au::test {

namespace {

// Throws as well as reporting, so a constructor that calls it never completes and its class's
// destructor doesn't run. The members are still destroyed, and QProcess kills a child that is
// still running.
[[noreturn]] void failToStart(const QString& what, const QString& why)
{
    const std::string text = "the test harness could not start " + what.toStdString() + ": " + why.toStdString();
    AU_FAIL_RUNNING_TEST(text);
    throw std::runtime_error(text);
}

// Port 0 lets the system choose. The probe closes on return, so the port is only likely to be free
// afterwards, which is why startListening makes a second attempt.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        failToStart(QStringLiteral("a server"), QStringLiteral("no free port"));
    }
    return probe.serverPort();
}

// The file is closed on return, so the contents are on disk before a program started next reads
// them.
void writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        failToStart(path, file.errorString());
    }
}

// A file that can't be opened gives an empty list, the same as no requests. Text ending in a
// newline gives an empty last piece: "a\nb\n" becomes "a", "b" and "".
QList<QByteArray> readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().split('\n');
}

// Starts program and waits until its port takes connections; a port taken meanwhile by another test
// program is tried once more on another.
void startListening(QProcess& process, const QString& what, const QString& program,
                    const std::function<QStringList(quint16)>& argumentsFor, quint16& port)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // port refers to the caller's member, so after success it holds the port of the attempt
        // that worked. argumentsFor runs again for each attempt and must rewrite any configuration
        // that names the port.
        port = freePort();
        // Runs in the child before the program is loaded, and the setting survives the exec. Linux
        // ties the signal to the thread that started the child, so that thread has to outlive the
        // server.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, argumentsFor(port));
        // A program that can't be launched at all fails here without a second attempt, since
        // another port would not help.
        if (!process.waitForStarted(30000)) {
            failToStart(what, process.errorString() + QStringLiteral(" (scripts/setup installs it)"));
        }
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (process.state() == QProcess::Running && !deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(1000)) {
                return;
            }
            // A refused loopback connection returns at once, so without this pause the loop would
            // spin.
            QThread::msleep(20);
        }
        // The same QProcess is reused, and it can't be started again until the previous child has
        // ended.
        process.kill();
        process.waitForFinished(10000);
    }
    failToStart(what, QStringLiteral("it took no connection on two ports"));
}

} // namespace

WebServer::WebServer(const QString& rootFolder, const QByteArray& extraDirectives)
    : WebServer(rootFolder, extraDirectives, FtpServerCertificate::SignedForLoopback)
{
}

WebServer::WebServer(const QString& rootFolder, const QByteArray& extraDirectives, FtpServerCertificate certificate)
{
    const TestCertificates& certificates = TestCertificates::shared();
    // Certificate and key are chosen by the same flag because nginx refuses to start with a key
    // that doesn't belong to the certificate.
    const bool foreign = certificate == FtpServerCertificate::ForeignName;
    const QByteArray certificateFile =
        (foreign ? certificates.foreignNameCertificate : certificates.serverCertificate).toLocal8Bit();
    const QByteArray keyFile = (foreign ? certificates.foreignNameKey : certificates.serverKey).toLocal8Bit();
    const QString scratch = m_scratch.path();
    // nginx doesn't create the folder for its logs, nor missing parents of its temporary paths, so
    // both must exist before it starts.
    QDir().mkpath(scratch + QStringLiteral("/logs"));
    QDir().mkpath(scratch + QStringLiteral("/temp"));
    const auto path = [&scratch](const char* name) {
        return (scratch + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit();
    };
    startListening(
        m_process, QStringLiteral("nginx"), QStringLiteral("/usr/sbin/nginx"),
        [&](quint16 port) {
            // With no daemon and no master process, nginx stays the single direct child, so
            // killing m_process ends it whole. Paths are written unquoted, so rootFolder must
            // contain no space or semicolon. The log format yields lines such as "GET /a.bin
            // HTTP/2.0 200 512 -", which requests() returns unchanged.
            const QByteArray config =
                "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + path("nginx.pid") + ";\nerror_log " +
                path("logs/error.log") +
                " info;\nevents { worker_connections 512; }\nhttp {\n"
                "  default_type application/octet-stream;\n"
                "  log_format requests '$request_method $uri $server_protocol $status $body_bytes_sent "
                "$http_range';\n"
                "  access_log " +
                path("logs/requests.log") +
                " requests;\n"
                "  client_body_temp_path " +
                path("temp/body") + ";\n  proxy_temp_path " + path("temp/proxy") + ";\n  fastcgi_temp_path " +
                path("temp/fastcgi") + ";\n  uwsgi_temp_path " + path("temp/uwsgi") + ";\n  scgi_temp_path " +
                path("temp/scgi") +
                ";\n"
                "  server {\n    listen 127.0.0.1:" +
                QByteArray::number(port) +
                " ssl http2;\n"
                "    ssl_certificate " +
                certificateFile +
                ";\n"
                "    ssl_certificate_key " +
                keyFile +
                ";\n"
                "    root " +
                rootFolder.toLocal8Bit() + ";\n" + extraDirectives + "\n  }\n}\n";
            writeText(scratch + QStringLiteral("/nginx.conf"), config);
            // -e sends errors raised before the configuration is read to the scratch folder rather
            // than to nginx's built-in log path.
            return QStringList{QStringLiteral("-p"), scratch,
                               QStringLiteral("-e"), scratch + QStringLiteral("/logs/error.log"),
                               QStringLiteral("-c"), scratch + QStringLiteral("/nginx.conf")};
        },
        m_port);
}

WebServer::~WebServer()
{
    // The child is ended before the members go, so it no longer uses the scratch folder when
    // QTemporaryDir removes it.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QByteArray WebServer::origin() const
{
    return "https://127.0.0.1:" + QByteArray::number(m_port);
}

QList<QByteArray> WebServer::requests() const
{
    QList<QByteArray> lines = readLines(m_scratch.path() + QStringLiteral("/logs/requests.log"));
    // Drops the empty piece after the last newline, so the list's size is the number of logged
    // requests.
    lines.removeAll(QByteArray());
    return lines;
}

MisbehavingWebServer::MisbehavingWebServer(const QString& rootFolder, const QByteArray& path,
                                           WebMisbehaviour misbehaviour, qint64 after)
{
    const TestCertificates& certificates = TestCertificates::shared();
    const QString log = m_scratch.filePath(QStringLiteral("requests.log"));
    writeText(log, {});
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Only the error channel is forwarded; standard output must stay readable here because the
    // port arrives on it.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {sourceDir() + QStringLiteral("/tests/harness/misbehaving_web_server.py"), QStringLiteral("--root"),
                     rootFolder, QStringLiteral("--certificate"), certificates.serverCertificate,
                     QStringLiteral("--key"), certificates.serverKey, QStringLiteral("--log"), log,
                     QStringLiteral("--path"), QString::fromLatin1(path), QStringLiteral("--behaviour"),
                     misbehaviour == WebMisbehaviour::Stall ? QStringLiteral("stall") : QStringLiteral("endless"),
                     QStringLiteral("--after"), QString::number(after)});
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!m_process.canReadLine()) {
        // A one-second wait without output is not a failure by itself. The loop gives up only when
        // 30 seconds have passed or the process has ended, and a partly received line just means
        // another round.
        if (deadline.hasExpired() || !m_process.waitForReadyRead(1000)) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
                failToStart(QStringLiteral("the misbehaving web server"), QStringLiteral("no port"));
            }
        }
    }
    bool ok = false;
    m_port = static_cast<quint16>(m_process.readLine().trimmed().toUInt(&ok));
    // Text that isn't a number clears ok, and 0 is rejected because it can't be connected to.
    if (!ok || m_port == 0) {
        failToStart(QStringLiteral("the misbehaving web server"), QStringLiteral("its first line is not a port"));
    }
}

MisbehavingWebServer::~MisbehavingWebServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QByteArray MisbehavingWebServer::origin() const
{
    return "https://127.0.0.1:" + QByteArray::number(m_port);
}

QList<QByteArray> MisbehavingWebServer::requests() const
{
    QList<QByteArray> lines = readLines(m_scratch.filePath(QStringLiteral("requests.log")));
    lines.removeAll(QByteArray());
    return lines;
}

WebProxy::WebProxy()
{
    const QString scratch = m_scratch.path();
    startListening(
        m_process, QStringLiteral("tinyproxy"), QStringLiteral("/usr/bin/tinyproxy"),
        [&](quint16 port) {
            // Rewritten for each attempt, since the port is part of it. The log path must match
            // the one tunnels() reads.
            writeText(scratch + QStringLiteral("/tinyproxy.conf"),
                      "Port " + QByteArray::number(port) +
                          "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                          "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" +
                          (scratch + QStringLiteral("/proxy.log")).toLocal8Bit() + "\"\nPidFile \"" +
                          (scratch + QStringLiteral("/proxy.pid")).toLocal8Bit() + "\"\n");
            // -d keeps tinyproxy in the foreground, so m_process follows the proxy itself and the
            // destructor can kill it.
            return QStringList{QStringLiteral("-d"), QStringLiteral("-c"), scratch + QStringLiteral("/tinyproxy.conf")};
        },
        m_port);
}

WebProxy::~WebProxy()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QList<QByteArray> WebProxy::tunnels() const
{
    QList<QByteArray> connects;
    // The log is read afresh on each call, so a later call can return more lines. Before the log
    // exists the result is empty.
    for (const QByteArray& line : readLines(m_scratch.path() + QStringLiteral("/proxy.log"))) {
        if (line.contains("CONNECT")) {
            connects.append(line);
        }
    }
    return connects;
}

} // namespace au::test
