#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace au::test {

// nginx as Debian ships it, run by the test program itself (not the system's service) on 127.0.0.1 and
// a free port, with a prefix, configuration, pid file, logs and temporary folders of its own, serving
// rootFolder over TLS with the test authority's certificate for the loopback names (TestCertificates),
// HTTP/2 on. extraDirectives go into its server block as they stand (a redirect, a location that serves
// other bytes). It dies with the test program.
class WebServer {
public:
    explicit WebServer(const QString& rootFolder, const QByteArray& extraDirectives = {});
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
