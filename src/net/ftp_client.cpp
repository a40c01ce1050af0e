#include "net/ftp_client.h"

#include "common/error.h"
#include "common/gbk_text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace au::net {

namespace {

// Data moves in large blocks: the socket keeps at most this much in memory, however large the file,
// and every block is written to disk as soon as it is read.
constexpr qint64 blockSize = 1024 * 1024;
// How much of a fetched file accumulates before its write-back to the disk is started.
constexpr qint64 writeBackChunk = 8 * 1024 * 1024;
// A listing is held in memory whole; a server that sends without end must not exhaust it.
constexpr qsizetype maxListingSize = 64 * 1024 * 1024;

QString describe(const FtpReply& reply)
{
    QByteArray lines;
    for (const QByteArray& line : reply.lines) {
        if (!lines.isEmpty()) {
            lines += '\n';
        }
        lines += line;
    }
    return decodeGbk(lines);
}

[[noreturn]] void refuse(const FtpReply& reply)
{
    throw FtpReplyFailure(reply.code, describe(reply));
}

void checkArgument(QByteArrayView argument)
{
    // A line break would end the command early and let the rest of the argument become a command of
    // its own, so such an argument never reaches the server.
    if (argument.contains('\r') || argument.contains('\n')) {
        throw NetFailure("An FTP command argument holds a line break; nothing was sent.");
    }
}

// "229 Entering Extended Passive Mode (|||6446|)": the port between the fourth and fifth delimiter.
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

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the parentheses: the port of the
// first run of six comma-separated numbers. The address is not needed (see openDataChannel).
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

// Listens for the one data connection of an active-mode transfer. Only a connection from the host at
// the other end of the control connection is taken; any other is closed at once and the listener goes
// on waiting, so that a third party cannot slip its own data into the transfer (the standard safe form).
class DataListener final : public QTcpServer {
public:
    explicit DataListener(const QHostAddress& server)
        : m_server(server)
    {
    }

    // The accepted connection, once there is one; the listener stops listening then.
    std::unique_ptr<QTcpSocket> take()
    {
        if (m_accepted) {
            close();
        }
        return std::move(m_accepted);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto socket = std::make_unique<QTcpSocket>();
        // Bounded before the first byte can arrive, so that the buffer never holds more than a block.
        socket->setReadBufferSize(blockSize);
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(static_cast<int>(descriptor));
            return;
        }
        if (m_accepted || !socket->peerAddress().isEqual(m_server, QHostAddress::TolerantConversion)) {
            socket->abort();
            return;
        }
        m_accepted = std::move(socket);
    }

private:
    QHostAddress m_server;
    std::unique_ptr<QTcpSocket> m_accepted;
};

} // namespace

struct FtpClient::DataChannel {
    std::unique_ptr<DataListener> listener;
    std::unique_ptr<QTcpSocket> socket;

    QTcpSocket* connection()
    {
        if (!socket && listener) {
            socket = listener->take();
        }
        return socket.get();
    }

    void close()
    {
        if (listener) {
            listener->close();
        }
        if (socket) {
            socket->abort();
        }
    }
};

// Marks the client busy for one public call. A second call while one waits is refused, except abort(),
// which takes over the conversation and leaves a mark that makes the interrupted call fail.
class FtpClient::Operation {
public:
    explicit Operation(FtpClient& client)
        : m_client(client)
        , m_savedBusy(client.m_busy)
        , m_savedAborting(client.m_aborting)
        , m_savedMark(client.m_operationMark)
    {
        if (client.m_busy) {
            throw NetFailure("The FTP client is busy with another call.");
        }
        client.m_busy = true;
        client.m_operationMark = client.m_abortCount;
    }

    struct AbortTag {};
    Operation(FtpClient& client, AbortTag)
        : m_client(client)
        , m_savedBusy(client.m_busy)
        , m_savedAborting(client.m_aborting)
        , m_savedMark(client.m_operationMark)
    {
        if (client.m_aborting) {
            throw NetFailure("The FTP client is aborting already.");
        }
        if (client.m_busy) {
            ++client.m_abortCount;
        }
        client.m_busy = true;
        client.m_aborting = true;
        client.m_operationMark = client.m_abortCount;
    }

    ~Operation()
    {
        m_client.m_busy = m_savedBusy;
        m_client.m_aborting = m_savedAborting;
        m_client.m_operationMark = m_savedMark;
    }

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    FtpClient& m_client;
    bool m_savedBusy;
    bool m_savedAborting;
    std::uint64_t m_savedMark;
};

FtpClient::FtpClient(QObject* parent)
    : QObject(parent)
{
}

FtpClient::~FtpClient() = default;

bool FtpClient::connected() const
{
    return m_control && m_control->state() == QAbstractSocket::ConnectedState;
}

// The one place where the client waits. It runs the thread's events rather than an event loop of its
// own: QCoreApplication::quit() ends every running exec() at once, and the call must go on to its end
// when the window is closed in the middle of it.
bool FtpClient::waitUntil(const std::function<bool()>& ready)
{
    if (QCoreApplication::instance() == nullptr) {
        throw NetFailure("The FTP client needs a QCoreApplication to wait for the server.");
    }
    const QDeadlineTimer idle(m_idleTimeout, Qt::PreciseTimer);
    // Wakes the event dispatcher when the idle time is up, since nothing else may arrive to wake it.
    QTimer alarm;
    alarm.setSingleShot(true);
    alarm.setTimerType(Qt::PreciseTimer);
    for (;;) {
        failIfAborted();
        if (ready()) {
            return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle.remainingTimeAsDuration());
        if (left <= std::chrono::milliseconds::zero()) {
            return false;
        }
        alarm.start(left);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void FtpClient::failIfAborted() const
{
    if (m_abortCount != m_operationMark) {
        throw NetFailure("The FTP operation was aborted.");
    }
}

void FtpClient::failLost(const QString& what)
{
    drop();
    throw NetFailure(what);
}

// Closes both connections. The socket objects stay until the next connect(), because a call that an
// abort() interrupted may still look at them when it resumes.
void FtpClient::drop()
{
    if (m_channel) {
        m_channel->close();
    }
    if (m_control) {
        m_control->abort();
    }
    m_awaitingReply = false;
}

bool FtpClient::controlLost() const
{
    return !connected();
}

void FtpClient::readControl()
{
    if (m_control && m_control->bytesAvailable() > 0) {
        m_replies.feed(m_control->readAll());
    }
}

void FtpClient::sendCommand(const QByteArray& line)
{
    if (!connected()) {
        throw NetFailure("The FTP client is not connected.");
    }
    if (!m_awaitingReply) {
        // Whatever the server said unasked (a notice before it hangs up, a stray reply) is not the
        // answer to this command.
        readControl();
        while (m_replies.next()) {
        }
    }
    const QByteArray bytes = line + "\r\n";
    if (m_control->write(bytes) != bytes.size()) {
        failLost(QStringLiteral("The connection to the FTP server was lost: %1").arg(m_control->errorString()));
    }
    m_control->flush();
    m_awaitingReply = true;
}

FtpReply FtpClient::awaitReply()
{
    for (;;) {
        readControl();
        while (std::optional<FtpReply> reply = m_replies.next()) {
            if (!reply->isPreliminary()) {
                m_awaitingReply = false;
                return std::move(*reply);
            }
        }
        if (controlLost()) {
            failLost(QStringLiteral("The connection to the FTP server was lost: %1").arg(m_control->errorString()));
        }
        if (!waitUntil([this] { return m_control->bytesAvailable() > 0 || controlLost(); })) {
            failLost(
                QStringLiteral("The FTP server did not answer for %1 seconds.").arg(m_idleTimeout.count() / 1000.0));
        }
    }
}

FtpReply FtpClient::command(const QByteArray& line)
{
    sendCommand(line);
    return awaitReply();
}

// After a transfer failed on our side, the server still owes the transfer command's final reply; it is
// read and dropped here, so that the next command meets its own reply.
void FtpClient::settleReply() noexcept
{
    if (m_awaitingReply && connected()) {
        try {
            (void)awaitReply();
        } catch (const Failure&) {
            // awaitReply has closed the connection; the caller's own failure is the one to report.
        }
    }
}

void FtpClient::connect(const QString& host, quint16 port, const QByteArray& user, const QByteArray& password)
{
    const Operation operation(*this);
    const bool wasConnected = connected();
    drop();
    if (wasConnected) {
        throw NetFailure("The FTP client is connected already; the connection was closed.");
    }
    checkArgument(user);
    checkArgument(password);

    m_control = std::make_unique<QTcpSocket>();
    m_replies = FtpReplyParser();
    m_epsvRefused = false;
    try {
        m_control->connectToHost(host, port);
        const auto settled = [this] {
            const QAbstractSocket::SocketState state = m_control->state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        };
        if (!waitUntil(settled)) {
            failLost(QStringLiteral("The FTP server %1 did not answer for %2 seconds.")
                         .arg(host)
                         .arg(m_idleTimeout.count() / 1000.0));
        }
        if (!connected()) {
            failLost(QStringLiteral("Cannot connect to the FTP server %1 port %2: %3")
                         .arg(host)
                         .arg(port)
                         .arg(m_control->errorString()));
        }
        m_awaitingReply = true;
        const FtpReply greeting = awaitReply();
        if (greeting.code != 220) {
            refuse(greeting);
        }
        FtpReply login = command("USER " + user);
        if (login.code == 331) {
            login = command("PASS " + password);
        }
        if (login.code != 230 && login.code != 202) {
            refuse(login);
        }
        const FtpReply type = command("TYPE I");
        if (!type.isPositive()) {
            refuse(type);
        }
    } catch (...) {
        drop();
        throw;
    }
}

void FtpClient::changeDir(const QByteArray& path)
{
    const Operation operation(*this);
    checkArgument(path);
    const FtpReply reply = command("CWD " + path);
    if (reply.code != 200 && reply.code != 250) {
        refuse(reply);
    }
}

QList<ListEntry> FtpClient::list()
{
    const Operation operation(*this);
    QByteArray text;
    transfer("LIST", [&text](QByteArrayView block) {
        if (text.size() + block.size() > maxListingSize) {
            throw NetFailure("The FTP server sent a listing larger than 64 MiB.");
        }
        text.append(block);
    });
    return parseListing(text, QDateTime::currentDateTime());
}

std::int64_t FtpClient::size(const QByteArrayView path)
{
    const Operation operation(*this);
    checkArgument(path);
    const FtpReply reply = command("SIZE " + path.toByteArray());
    if (reply.code != 213) {
        return -1;
    }
    bool ok = false;
    const qlonglong size = reply.text().trimmed().toLongLong(&ok);
    return ok && size >= 0 ? size : -1;
}

void FtpClient::get(const QByteArray& remotePath, const QString& localPath, bool overwrite, bool resume,
                    const BlockTap& tap)
{
    const Operation operation(*this);
    checkArgument(remotePath);
    if (resume) {
        throw NetFailure("Resuming a transfer is not supported; nothing was sent.");
    }
    if (!connected()) {
        throw NetFailure("The FTP client is not connected.");
    }
    const QFileInfo existing(localPath);
    if (existing.exists() || existing.isSymLink()) {
        if (!overwrite) {
            throw NetFailure(QStringLiteral("The local file %1 exists already.").arg(localPath));
        }
        // Checked here rather than left to open(): the program may run as root, who may write anything,
        // and a file its owner marked read-only is still not to be replaced.
        if (existing.isFile() && !existing.permissions().testFlag(QFileDevice::WriteOwner)) {
            throw NetFailure(QStringLiteral("The local file %1 is read-only.").arg(localPath));
        }
    }
    QFile file(localPath);
    // Unbuffered, so that each block goes to the file in one write and is not copied again on the way.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw NetFailure(QStringLiteral("Cannot create the local file %1: %2").arg(localPath, file.errorString()));
    }
    qint64 written = 0;
    qint64 writeBackStart = 0;
    transfer("RETR " + remotePath, [&](QByteArrayView block) {
        if (file.write(block.data(), block.size()) != block.size()) {
            throw NetFailure(QStringLiteral("Cannot write the local file %1: %2").arg(localPath, file.errorString()));
        }
        written += block.size();
        // The install step flushes every file before it renames it into place. Starting the write-back
        // while the data still arrives lets the disk work during the transfer, instead of leaving a
        // large file's whole write for that flush. Only a hint; a refusal changes nothing.
        if (written - writeBackStart >= writeBackChunk) {
            static_cast<void>(
                ::sync_file_range(file.handle(), writeBackStart, written - writeBackStart, SYNC_FILE_RANGE_WRITE));
            writeBackStart = written;
        }
        if (tap) {
            tap(block);
        }
    });
}

void FtpClient::abort()
{
    const Operation operation(*this, Operation::AbortTag{});
    if (!connected()) {
        throw NetFailure("The FTP client is not connected.");
    }
    // The interrupted call may still owe its final reply; the server sends that one first, then the
    // answer to ABOR.
    const bool owed = m_awaitingReply;
    sendCommand("ABOR");
    if (m_channel) {
        m_channel->close();
    }
    FtpReply reply = awaitReply();
    // A first 225 answers ABOR itself: the server had no transfer under way and owes nothing more.
    if ((owed && reply.code != 225) || reply.code == 426) {
        m_awaitingReply = true;
        reply = awaitReply();
    }
    if (reply.code != 225 && reply.code != 226) {
        refuse(reply);
    }
}

void FtpClient::quit()
{
    const Operation operation(*this);
    if (!connected()) {
        drop();
        return;
    }
    const auto disconnect = qScopeGuard([this] { drop(); });
    (void)command("QUIT");
}

void FtpClient::openDataChannel(DataChannel& channel)
{
    if (m_passive) {
        const quint16 port = passivePort();
        channel.socket = std::make_unique<QTcpSocket>();
        QTcpSocket& socket = *channel.socket;
        socket.setReadBufferSize(blockSize);
        // The data connection goes to the host of the control connection whatever address the reply
        // named, as curl does: a reply naming another host would let the server send us anywhere, and a
        // server behind NAT names an address we cannot reach.
        socket.connectToHost(m_control->peerAddress(), port);
        const bool settled = waitUntil([&socket] {
            const QAbstractSocket::SocketState state = socket.state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        });
        if (!settled || socket.state() != QAbstractSocket::ConnectedState) {
            throw NetFailure(QStringLiteral("Cannot open the FTP data connection to port %1: %2")
                                 .arg(port)
                                 .arg(settled ? socket.errorString() : QStringLiteral("no answer")));
        }
        return;
    }
    const QHostAddress local = m_control->localAddress();
    channel.listener = std::make_unique<DataListener>(m_control->peerAddress());
    if (!channel.listener->listen(local, 0)) {
        throw NetFailure(
            QStringLiteral("Cannot listen for the FTP data connection: %1").arg(channel.listener->errorString()));
    }
    const FtpReply reply = command(activeModeCommand(local, channel.listener->serverPort()));
    if (!reply.isPositive()) {
        refuse(reply);
    }
}

quint16 FtpClient::passivePort()
{
    if (!m_epsvRefused) {
        const FtpReply reply = command("EPSV");
        if (reply.code == 229) {
            if (const std::optional<quint16> port = extendedPassivePort(reply.text())) {
                return *port;
            }
            refuse(reply);
        }
        if (reply.code < 500) {
            refuse(reply);
        }
        // A server that does not know EPSV will not learn it during this connection.
        m_epsvRefused = true;
    }
    const FtpReply reply = command("PASV");
    if (reply.code != 227) {
        refuse(reply);
    }
    if (const std::optional<quint16> port = passiveModePort(reply.text())) {
        return *port;
    }
    refuse(reply);
}

void FtpClient::transfer(const QByteArray& command, const Sink& sink)
{
    if (!connected()) {
        throw NetFailure("The FTP client is not connected.");
    }
    DataChannel channel;
    m_channel = &channel;
    const auto forget = qScopeGuard([this] { m_channel = nullptr; });
    openDataChannel(channel);
    if (m_observer) {
        m_observer->workBegin(0);
    }
    try {
        failIfAborted();
        sendCommand(command);
        receive(channel, sink);
    } catch (...) {
        channel.close();
        settleReply();
        if (m_observer) {
            m_observer->workEnd();
        }
        throw;
    }
    if (m_observer) {
        m_observer->workEnd();
    }
}

void FtpClient::receive(DataChannel& channel, const Sink& sink)
{
    QByteArray block(blockSize, Qt::Uninitialized);
    std::int64_t count = 0;
    bool sending = false; // a preliminary reply came: the server has begun to send
    bool dataEnded = false;
    std::optional<FtpReply> final;
    for (;;) {
        QTcpSocket* const data = channel.connection();
        if (data) {
            qint64 got = 0;
            while ((got = data->read(block.data(), blockSize)) > 0) {
                count += got;
                sink(QByteArrayView(block.constData(), got));
                if (m_observer) {
                    m_observer->work(count);
                }
                failIfAborted();
            }
            dataEnded = data->state() == QAbstractSocket::UnconnectedState && data->bytesAvailable() == 0;
        }

        readControl();
        while (!final) {
            std::optional<FtpReply> reply = m_replies.next();
            if (!reply) {
                break;
            }
            if (reply->isPreliminary()) {
                sending = true;
            } else {
                final = std::move(reply);
                m_awaitingReply = false;
            }
        }

        if (final && !final->isPositive() && !(sending && data && !dataEnded)) {
            refuse(*final);
        }
        if (final && dataEnded) {
            if (data->error() != QAbstractSocket::RemoteHostClosedError &&
                data->error() != QAbstractSocket::UnknownSocketError) {
                throw NetFailure(QStringLiteral("The FTP data connection failed: %1").arg(data->errorString()));
            }
            if (!final->isPositive()) {
                refuse(*final);
            }
            return;
        }
        // The server may hang up right after its last data; those bytes are still to be written first.
        if (!final && controlLost() && (!data || dataEnded)) {
            failLost(QStringLiteral("The connection to the FTP server was lost: %1").arg(m_control->errorString()));
        }

        const bool moved = waitUntil([&] {
            QTcpSocket* const current = channel.connection();
            if (current != data || (current && current->bytesAvailable() > 0)) {
                return true;
            }
            if (current && !dataEnded && current->state() == QAbstractSocket::UnconnectedState) {
                return true;
            }
            return m_control->bytesAvailable() > 0 || (!final && controlLost() && (!current || dataEnded));
        });
        if (!moved) {
            if (final) {
                // The conversation is in step, so only this transfer fails; the connection stays.
                channel.close();
                if (!final->isPositive()) {
                    refuse(*final);
                }
                throw NetFailure("The FTP data connection stalled after the server reported the transfer done.");
            }
            failLost(QStringLiteral("The FTP server sent nothing for %1 seconds.").arg(m_idleTimeout.count() / 1000.0));
        }
    }
}

} // namespace au::net
