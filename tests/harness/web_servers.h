#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace au::test {

enum class FtpServerCertificate;

// nginx as Debian ships it, run by the test program itself (not the system's service) on 127.0.0.1 and
// a free port, with a prefix, configuration, pid file, logs and temporary folders of its own, serving
// rootFolder over TLS with the test authority's certificate for the loopback names (TestCertificates),
// HTTP/2 on, or with the self-signed certificate for another name (FtpServerCertificate::ForeignName) that
// only a pin accepts. extraDirectives go into its server block as they stand (a redirect, a location that
// serves other bytes, a rate limit). It dies with the test program.
class WebServer {
public:
    explicit WebServer(const QString& rootFolder, const QByteArray& extraDirectives = {});
    WebServer(const QString& rootFolder, const QByteArray& extraDirectives, FtpServerCertificate certificate);
    ~WebServer();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    [[nodiscard]] quint16 port() const { return m_port; }
    // "https://127.0.0.1:<port>"
    [[nodiscard]] QByteArray origin() const;
    // One line per request the server answered: "<method> <path> <protocol> <status> <bytes> <range>",
    // the range "-" when none was asked for.
    [[nodiscard]] QList<QByteArray> requests() const;

private:
    QTemporaryDir m_scratch;
    QProcess m_process;
    quint16 m_port = 0;
};

// What a broken or hostile web server does with one file that nginx cannot be made to do.
enum class WebMisbehaviour {
    Stall,   // announces the file's length, sends the first bytes of it, then nothing, the connection open
    Endless, // announces no length and sends bytes until the client goes
};

// A small https server (Python, HTTP/1.1, the test authority's certificate for the loopback names) that
// serves rootFolder as nginx does, except path, which it misbehaves on; after: the bytes sent before a
// stall. It dies with the test program.
class MisbehavingWebServer {
public:
    MisbehavingWebServer(const QString& rootFolder, const QByteArray& path, WebMisbehaviour misbehaviour,
                         qint64 after = 0);
    ~MisbehavingWebServer();

    MisbehavingWebServer(const MisbehavingWebServer&) = delete;
    MisbehavingWebServer& operator=(const MisbehavingWebServer&) = delete;

    [[nodiscard]] QByteArray origin() const;
    // One line per answer: "<method> <path> <status> <bytes sent>"; the misbehaving file's once its
    // connection has ended.
    [[nodiscard]] QList<QByteArray> requests() const;

private:
    QTemporaryDir m_scratch;
    QProcess m_process;
    quint16 m_port = 0;
};

// tinyproxy in front of anything on 127.0.0.1: an HTTP proxy that relays CONNECT, as a company's proxy
// does for https; it dies with the test program.
class WebProxy {
public:
    WebProxy();
    ~WebProxy();

    WebProxy(const WebProxy&) = delete;
    WebProxy& operator=(const WebProxy&) = delete;

    [[nodiscard]] quint16 port() const { return m_port; }
    // The CONNECT requests it relayed, as its log shows them.
    [[nodiscard]] QList<QByteArray> tunnels() const;

private:
    QTemporaryDir m_scratch;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace au::test
