#include "net/data_channel.h"

#include "platform/unique_fd.h"

#include <QSslSocket>

#include <array>

namespace au::net {

std::optional<quint16> extendedPassivePort(QByteArrayView text)
{
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.indexOf(')', open + 1);
    if (open < 0 || close < open + 6) {
        return std::nullopt;
    }
    const QByteArrayView inside = text.sliced(open + 1, close - open - 1);
    const char delimiter = inside[0];
    if (inside[1] != delimiter || inside[2] != delimiter || inside.back() != delimiter) {
        return std::nullopt;
    }
    bool ok = false;
    const uint port = inside.sliced(3, inside.size() - 4).toByteArray().toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? std::optional<quint16>(static_cast<quint16>(port)) : std::nullopt;
}

std::optional<quint16> passiveModePort(QByteArrayView text)
{
    for (qsizetype start = 0; start < text.size(); ++start) {
        if (text[start] < '0' || text[start] > '9' || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9')) {
            continue;
        }
        std::array<int, 6> numbers = {};
        int count = 0;
        qsizetype i = start;
        while (count < 6) {
            qsizetype digits = 0;
            int value = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
                value = value * 10 + (text[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || value > 255) {
                break;
            }
            numbers[count++] = value;
            if (count < 6) {
                if (i >= text.size() || text[i] != ',') {
                    break;
                }
                ++i;
            }
        }
        if (count == 6) {
            const int port = numbers[4] * 256 + numbers[5];
            if (port > 0) {
                return static_cast<quint16>(port);
            }
        }
    }
    return std::nullopt;
}

QByteArray activeModeCommand(const QHostAddress& address, quint16 port)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        return "PORT " + QByteArray::number(v4 >> 24) + ',' + QByteArray::number((v4 >> 16) & 0xFF) + ',' +
               QByteArray::number((v4 >> 8) & 0xFF) + ',' + QByteArray::number(v4 & 0xFF) + ',' +
               QByteArray::number(port >> 8) + ',' + QByteArray::number(port & 0xFF);
    }
    QHostAddress bare = address;
    bare.setScopeId(QString());
    return "EPRT |2|" + bare.toString().toLatin1() + '|' + QByteArray::number(port) + '|';
}

DataListener::DataListener(const QHostAddress& server, qint64 bufferSize, bool tls)
    : m_server(server)
    , m_bufferSize(bufferSize)
    , m_tls(tls)
{
}

DataListener::~DataListener() = default;

std::unique_ptr<QTcpSocket> DataListener::take()
{
    if (m_accepted) {
        close();
    }
    return std::move(m_accepted);
}

void DataListener::incomingConnection(qintptr descriptor)
{
    // Owned until the socket takes it, so that a refused descriptor is not left open.
    platform::UniqueFd owned(static_cast<int>(descriptor));
    std::unique_ptr<QTcpSocket> socket = m_tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    // Bounded before the first byte can arrive, so that the buffer never holds more than a block.
    socket->setReadBufferSize(m_bufferSize);
    if (!socket->setSocketDescriptor(owned.get())) {
        return;
    }
    static_cast<void>(owned.release());
    if (m_accepted || !socket->peerAddress().isEqual(m_server, QHostAddress::TolerantConversion)) {
        socket->abort();
        return;
    }
    m_accepted = std::move(socket);
}

DataChannel::DataChannel() = default;

DataChannel::~DataChannel() = default;

QTcpSocket* DataChannel::connection()
{
    if (!socket && listener) {
        socket = listener->take();
        if (socket && secure) {
            secure(static_cast<QSslSocket&>(*socket)); // the listener of a TLS conversation makes QSslSockets
        }
    }
    return socket.get();
}

void DataChannel::close()
{
    if (listener) {
        listener->close();
    }
    if (socket) {
        socket->abort();
    }
}

} // namespace au::net
