#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class QTcpSocket;

namespace au::net {

// The data connection's side of the FTP conversation: reading where a passive-mode server listens,
// naming where we listen in active mode, and holding the one connection of a transfer. The replies
// read here come from the server and are hostile text until they parse; the parsers take any bytes and
// answer with a port or nothing.

// "229 Entering Extended Passive Mode (|||6446|)": the port between the fourth and fifth delimiter of
// the first parenthesis; nothing unless the delimiters agree and the port lies in 1..65535.
[[nodiscard]] std::optional<quint16> extendedPassivePort(QByteArrayView text);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the parentheses: the port of the
// first run of six comma-separated numbers of at most 255 each; nothing when there is none or its port
// is 0. The address is not read: the data connection always goes to the control connection's host.
[[nodiscard]] std::optional<quint16> passiveModePort(QByteArrayView text);

// The command that tells the server where we listen: PORT for an IPv4 address, EPRT for IPv6.
[[nodiscard]] QByteArray activeModeCommand(const QHostAddress& address, quint16 port);

// Listens for the one data connection of an active-mode transfer. Only a connection from the host at
// the other end of the control connection is taken; any other is closed at once and the listener goes
// on waiting, so that a third party cannot slip its own data into the transfer (the standard safe form).
class DataListener final : public QTcpServer {
public:
    // bufferSize bounds the read buffer of the accepted socket from its first byte on; tls makes it a
    // QSslSocket, ready for its handshake, and a plain socket otherwise.
    DataListener(const QHostAddress& server, qint64 bufferSize, bool tls);
    ~DataListener() override;
    DataListener(const DataListener&) = delete;
    DataListener& operator=(const DataListener&) = delete;

    // The accepted connection, once there is one; the listener stops listening then.
    [[nodiscard]] std::unique_ptr<QTcpSocket> take();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QHostAddress m_server;
    qint64 m_bufferSize;
    bool m_tls;
    std::unique_ptr<QTcpSocket> m_accepted;
};

// The data connection of one transfer, opened by us (passive mode) or accepted by the listener (active
// mode), and the state of its TLS handshake. The socket is a QSslSocket exactly when the conversation
// is under TLS.
struct DataChannel {
    DataChannel();
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::unique_ptr<DataListener> listener;
    std::unique_ptr<QTcpSocket> socket;
    // Under TLS: called once when the connection is there, to start its handshake.
    std::function<void(QSslSocket&)> secure;
    bool secured = false;       // the TLS handshake of the data connection completed
    QList<QString> tlsProblems; // why the TLS handshake failed, when it did

    // The connection, taking it from the listener (and starting its handshake) once it arrived;
    // nullptr while none is there.
    [[nodiscard]] QTcpSocket* connection();
    // Stops listening and drops the connection; the transfer cannot go on after it.
    void close();
};

} // namespace au::net
