// The transfers: the data connections (passive and active), RETR and LIST with their bounds, REST for a
// continued fetch, the rate limit, the low-speed watch, the work events, and the fetches of FileSource.
#include "common/error.h"
#include "common/gbk_text.h"
#include "net/data_channel.h"
#include "net/ftp_client.h"
#include "net/ftp_operation.h"
#include "net/local_file_writer.h"
#include "net/net_log.h"
#include "net/rate_limiter.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSslSocket>

#include <algorithm>
#include <optional>

namespace au::net {

namespace {

// Data moves in large blocks: the socket keeps at most this much in memory, however large the file,
// and every block is written to disk as soon as it is read.
constexpr qint64 kBlockSize = 1024 * 1024;
// Under TLS the socket's buffer is smaller: Qt copies everything its plain socket holds through a
// fresh buffer into OpenSSL on every read, and with a block of 1 MiB those copies, each into newly
// mapped memory, cost more than the decryption itself (three times the CPU of a transfer at 64 KiB).
constexpr qint64 kTlsSocketBufferSize = 64 * 1024;
// A listing is held in memory whole; a server that sends without end must not exhaust it.
constexpr qsizetype kMaxListingSize = 64 * 1024 * 1024;

// Fails unless the local file of a fetch may be written: new, or there and to be overwritten.
void checkLocalTarget(const QString& localPath, bool overwrite)
{
    const QFileInfo existing(localPath);
    if (!existing.exists() && !existing.isSymLink()) {
        return;
    }
    if (!overwrite) {
        throw NetFailure(reason::kDisk, AU_TR("ftp", "The local file %1 exists already.").arg(localPath));
    }
    // Checked here rather than left to open(): the program may run as root, who may write anything, and
    // a file its owner marked read-only is still not to be replaced.
    if (existing.isFile() && !existing.permissions().testFlag(QFileDevice::WriteOwner)) {
        throw NetFailure(reason::kDisk, AU_TR("ftp", "The local file %1 is read-only.").arg(localPath));
    }
}

// Watches a transfer for the speed that ends it: fewer than FtpClient::kLowSpeedBytesPerSecond on average
// over a whole window of the time-out, as curl's --speed-limit with --speed-time. A window in which our own
// rate cap held the data back does not count against the server.
class LowSpeedWatch {
public:
    explicit LowSpeedWatch(std::chrono::milliseconds window)
        : m_window(window)
        , m_end(window, Qt::PreciseTimer)
    {
    }

    [[nodiscard]] const QDeadlineTimer& windowEnd() const { return m_end; }
    [[nodiscard]] std::int64_t lastWindowMoved() const { return m_lastMoved; }
    void heldBack() { m_heldBack = true; }

    // count is what the transfer moved so far. False when the window that has just ended moved too
    // little; whenever a window ends, the next one begins.
    [[nodiscard]] bool keepsUp(std::int64_t count)
    {
        if (!m_end.hasExpired()) {
            return true;
        }
        const std::int64_t needed =
            std::max<std::int64_t>(1, FtpClient::kLowSpeedBytesPerSecond * m_window.count() / 1000);
        m_lastMoved = count - m_windowStart;
        const bool enough = m_heldBack || m_lastMoved >= needed;
        m_windowStart = count;
        m_heldBack = false;
        m_end = QDeadlineTimer(m_window, Qt::PreciseTimer);
        return enough;
    }

private:
    std::chrono::milliseconds m_window;
    QDeadlineTimer m_end;
    std::int64_t m_windowStart = 0;
    std::int64_t m_lastMoved = 0;
    bool m_heldBack = false;
};

// What a server that sent more than a fetch allows is told: the same whether the bytes went to a file or
// to memory.
OversizedTransfer oversized(const QByteArray& remotePath, std::int64_t maxBytes)
{
    return OversizedTransfer(reason::kFtpFetch, AU_TR("ftp", "The FTP server sent more than the %1 bytes allowed for "
                                                             "%2; the transfer was stopped and nothing was kept.")
                                                    .arg(maxBytes)
                                                    .arg(decodeGbk(remotePath)));
}

} // namespace

QList<ListEntry> FtpClient::list()
{
    const Operation operation(*this);
    QByteArray text;
    transfer("LIST", [&text](QByteArrayView block) {
        if (text.size() + block.size() > kMaxListingSize) {
            throw NetFailure(reason::kFtpFetch, AU_TR("ftp", "The FTP server sent a listing larger than 64 MiB."));
        }
        text.append(block);
    });
    return parseListing(text, QDateTime::currentDateTime());
}

std::int64_t FtpClient::get(const QByteArray& remotePath, const QString& localPath, bool overwrite, bool resume,
                            const BlockTap& tap, std::int64_t maxBytes, const StartTap& starts)
{
    const Operation operation(*this);
    checkArgument(remotePath);
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    checkLocalTarget(localPath, overwrite || resume);
    QFile file(localPath);
    // Unbuffered, so that each block goes to the file in one write and is not copied again on the way.
    const QIODevice::OpenMode mode = resume ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
    if (!file.open(mode | QIODevice::Unbuffered)) {
        throw LocalFileFailure(reason::kDisk,
                               AU_TR("ftp", "Cannot create the local file %1: %2").arg(localPath, file.errorString()));
    }
    // A file longer than its caller allows keeps nothing: its bytes cannot be trusted, and a partial
    // file must not look like a transfer that only broke off.
    bool tooLong = false;
    const auto removeTooLong = qScopeGuard([&] {
        if (tooLong) {
            file.close();
            file.remove();
        }
    });
    return retrieve(remotePath, file, localPath, tap, {maxBytes, resume ? file.size() : 0, 0}, starts, tooLong);
}

std::int64_t FtpClient::get(const QByteArray& remotePath, QFile& file, const QString& shownName, const BlockTap& tap,
                            std::int64_t maxBytes, std::int64_t resumeAt, const StartTap& starts)
{
    const Operation operation(*this);
    checkArgument(remotePath);
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    bool tooLong = false;
    return retrieve(remotePath, file, shownName, tap, {maxBytes, resumeAt, 0}, starts, tooLong);
}

std::int64_t FtpClient::retrieve(const QByteArray& remotePath, QFile& file, const QString& shownName,
                                 const BlockTap& tap, Retrieval bounds, const StartTap& starts, bool& tooLong)
{
    const std::int64_t maxBytes = bounds.maxBytes;
    std::int64_t offset = maxBytes >= 0 && bounds.offset > maxBytes ? 0 : bounds.offset;
    LocalFileWriter target(file, shownName);
    // REST goes after the data connection is set up, right before RETR, as servers expect. The transfer
    // announces what it brings: the expected bytes after those it continues.
    const auto prepare = [&] {
        offset = restartAt(offset);
        target.keepFirst(offset);
        if (starts) {
            starts(offset);
        }
        return std::max<std::int64_t>(bounds.expectedBytes - offset, 0);
    };
    transfer(
        "RETR " + remotePath,
        [&](QByteArrayView block) {
            if (maxBytes >= 0 && target.written() + block.size() > maxBytes) {
                tooLong = true;
                throw oversized(remotePath, maxBytes);
            }
            target.write(block);
            if (tap) {
                tap(block);
            }
        },
        prepare);
    return offset;
}

QByteArray FtpClient::fetchSmall(const QByteArray& path, std::int64_t maxBytes)
{
    const Operation operation(*this);
    checkArgument(path);
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    // Held in memory whole, as a listing is: the caller's bound is the hard cap of what it may hold.
    QByteArray content;
    transfer("RETR " + path, [&](QByteArrayView block) {
        if (maxBytes >= 0 && content.size() + block.size() > maxBytes) {
            throw oversized(path, maxBytes);
        }
        content.append(block);
    });
    return content;
}

std::int64_t FtpClient::fetch(const FetchRequest& request, QFile& file, const QString& shownName, const BlockTap& tap,
                              const StartTap& starts)
{
    const Operation operation(*this);
    checkArgument(request.path);
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    bool tooLong = false;
    return retrieve(request.path, file, shownName, tap, {request.maxBytes, request.offset, request.expectedBytes},
                    starts, tooLong);
}

// Asks the server to begin the next transfer at offset and gives the offset it will begin at: offset
// when the server answered 350, else 0. A REST that the server accepted for a transfer that never
// started is taken back here, before another transfer would begin at its offset.
std::int64_t FtpClient::restartAt(std::int64_t offset)
{
    if (offset <= 0 && !m_restartPending) {
        return 0;
    }
    const FtpReply reply = command("REST " + QByteArray::number(std::max<std::int64_t>(offset, 0)));
    m_restartPending = offset > 0 && reply.code == 350;
    return m_restartPending ? offset : 0;
}

void FtpClient::openDataChannel(DataChannel& channel)
{
    if (m_secured) {
        channel.secure = [this, &channel](QSslSocket& socket) { secureData(socket, channel); };
    }
    if (m_passive) {
        const quint16 port = passivePort();
        // In clear a plain socket: a QSslSocket relays every event of its own inner socket, which a
        // download of thousands of small files pays for each one.
        channel.socket = m_secured ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
        QTcpSocket& socket = *channel.socket;
        socket.setReadBufferSize(m_secured ? kTlsSocketBufferSize : kBlockSize);
        // The data connection goes to the host of the control connection whatever address the reply
        // named, as curl does: a reply naming another host would let the server send us anywhere, and a
        // server behind NAT names an address we cannot reach.
        socket.connectToHost(m_control->peerAddress(), port);
        const bool settled = waitUntil([&socket] {
            const QAbstractSocket::SocketState state = socket.state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        });
        if (!settled || socket.state() != QAbstractSocket::ConnectedState) {
            throw NetFailure(reason::kFtpData,
                             AU_TR("ftp", "Cannot open the FTP data connection to port %1: %2")
                                 .arg(port)
                                 .arg(settled ? Message::plain(socket.errorString()) : AU_TR("ftp", "no answer")));
        }
        if (channel.secure) {
            channel.secure(static_cast<QSslSocket&>(socket));
        }
        return;
    }
    const QHostAddress local = m_control->localAddress();
    channel.listener = std::make_unique<DataListener>(m_control->peerAddress(),
                                                      m_secured ? kTlsSocketBufferSize : kBlockSize, m_secured);
    if (!channel.listener->listen(local, 0)) {
        throw NetFailure(
            reason::kFtpData,
            AU_TR("ftp", "Cannot listen for the FTP data connection: %1").arg(channel.listener->errorString()));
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

void FtpClient::transfer(const QByteArray& command, const Sink& sink, const std::function<std::int64_t()>& prepare)
{
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    DataChannel channel;
    m_channel = &channel;
    const auto forget = qScopeGuard([this] { m_channel = nullptr; });
    openDataChannel(channel);
    std::int64_t announced = 0;
    if (prepare) {
        announced = prepare();
    } else {
        (void)restartAt(0);
    }
    if (m_observer) {
        m_observer->workBegin(announced);
    }
    try {
        failIfAborted();
        sendCommand(command, FtpPhase::Transfer);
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
    // One buffer for every transfer of the client: a fresh megabyte per file is a mapping and an unmapping
    // of memory each time, which a download of many small files pays thousands of times.
    if (m_block.size() != kBlockSize) {
        m_block = QByteArray(kBlockSize, Qt::Uninitialized);
    }
    QByteArray& block = m_block;
    std::int64_t count = 0;
    bool sending = false; // a preliminary reply came: the server has begun to send
    bool dataEnded = false;
    std::optional<FtpReply> final;
    // Once the data has ended, the final reply has the same time as any other reply to come.
    std::optional<QDeadlineTimer> replyLimit;
    LowSpeedWatch speed(m_timeout);
    for (;;) {
        QTcpSocket* const data = channel.connection();
        bool throttled = false;
        if (data) {
            dataEnded = drainData(*data, block, count, sink, throttled);
        }
        takeTransferReplies(final, sending);
        if (!channel.tlsProblems.isEmpty()) {
            throw NetFailure(reason::kFtpTls, AU_TR("ftp", "The TLS handshake of the FTP data connection failed: %1")
                                                  .arg(joinProblems(channel.tlsProblems)));
        }

        if (final && !final->isPositive() && !(sending && data && !dataEnded)) {
            refuse(*final);
        }
        if (final && dataEnded) {
            checkTransferEnd(channel, *data, *final);
            return;
        }
        // The server may hang up right after its last data; those bytes are still to be written first.
        if (!final && controlLost() && (!data || dataEnded)) {
            failLost(AU_TR("ftp", "The connection to the FTP server was lost: %1").arg(m_control->errorString()));
        }

        if (dataEnded && !final && !replyLimit) {
            replyLimit = QDeadlineTimer(m_timeout, Qt::PreciseTimer);
        }
        if (replyLimit && replyLimit->hasExpired()) {
            failLost(
                AU_TR("ftp", "The FTP server did not complete its reply within %1 seconds.").arg(seconds(m_timeout)));
        }
        if (!dataEnded && !speed.keepsUp(count)) {
            failStalled(channel, final, speed.lastWindowMoved());
        }
        if (throttled) {
            speed.heldBack();
            awaitGrant(channel, *data);
            continue;
        }
        // What ends the wait without an event (the end of the window, the reply's time) is judged above.
        (void)awaitTransferEvent(channel, data, dataEnded, final.has_value(),
                                 replyLimit ? *replyLimit : speed.windowEnd());
    }
}

// Moves what the data connection holds to the sink; true once the connection has ended and holds
// nothing more.
bool FtpClient::drainData(QTcpSocket& data, QByteArray& block, std::int64_t& count, const Sink& sink, bool& throttled)
{
    qint64 got = 0;
    while (data.isOpen() && (got = readGranted(data, block, throttled)) > 0) {
        count += got;
        sink(QByteArrayView(block.constData(), got));
        if (m_observer) {
            m_observer->work(count);
        }
        failIfAborted();
    }
    // A TLS peer ends its data with close_notify and may wait for the TCP connection to close before
    // it sends the final reply; the socket reports the end but stays connected.
    if (data.error() == QAbstractSocket::RemoteHostClosedError && data.state() != QAbstractSocket::UnconnectedState &&
        data.bytesAvailable() == 0) {
        data.abort();
    }
    return data.state() == QAbstractSocket::UnconnectedState && data.bytesAvailable() == 0;
}

// Reads what the rate limiter grants of what the socket holds; throttled when it grants nothing yet.
qint64 FtpClient::readGranted(QTcpSocket& data, QByteArray& block, bool& throttled)
{
    if (!m_rateLimiter) {
        return data.read(block.data(), kBlockSize);
    }
    const qint64 held = std::min(kBlockSize, data.bytesAvailable());
    if (held <= 0) {
        return 0;
    }
    const std::int64_t granted = m_rateLimiter->take(held);
    if (granted == 0) {
        throttled = true;
        return 0;
    }
    const qint64 got = data.read(block.data(), granted);
    m_rateLimiter->giveBack(granted - std::max<qint64>(got, 0));
    return got;
}

// Waits until the rate limiter grants the next read. What the server sends meanwhile stays in the
// socket's buffer and then in the system's, until TCP holds the server back: the line is shared by
// reading less, not by reading everything and pausing afterwards.
void FtpClient::awaitGrant(const DataChannel& channel, const QTcpSocket& data)
{
    const QDeadlineTimer granted(m_rateLimiter->delay(std::min(kBlockSize, data.bytesAvailable())), Qt::PreciseTimer);
    (void)waitUntil([&channel] { return !channel.tlsProblems.isEmpty(); }, &granted);
}

// Takes the replies that arrived during a transfer until the final one: a preliminary reply means the
// server has begun to send. Replies after the final one wait for the next command.
void FtpClient::takeTransferReplies(std::optional<FtpReply>& final, bool& sending)
{
    readControl();
    while (!final) {
        std::optional<FtpReply> reply = m_replies.next();
        if (!reply) {
            break;
        }
        const QByteArray trace = "< " + reply->lines.join("\n< ");
        if (reply->isPreliminary()) {
            sending = true;
            setPhase(m_phase, trace);
        } else {
            final = std::move(reply);
            setPhase(FtpPhase::Idle, trace);
        }
    }
}

// The data has ended and the final reply came: the transfer stands only if its data arrived whole,
// under TLS when the conversation is, and the server reports it done.
void FtpClient::checkTransferEnd(const DataChannel& channel, const QTcpSocket& data, const FtpReply& final) const
{
    // Under TLS, a data connection that ended without its handshake carried nothing we may take, even
    // when the server closed it cleanly.
    if (m_secured && !channel.secured) {
        throw NetFailure(reason::kFtpTls,
                         AU_TR("ftp", "The FTP data connection was not protected by TLS: %1").arg(data.errorString()));
    }
    if (data.error() != QAbstractSocket::RemoteHostClosedError && data.error() != QAbstractSocket::UnknownSocketError) {
        throw NetFailure(reason::kFtpData, AU_TR("ftp", "The FTP data connection failed: %1").arg(data.errorString()));
    }
    if (!final.isPositive()) {
        refuse(final);
    }
}

// Waits until something of the transfer moved: data, the end of the data, a reply, a failed TLS
// handshake, a lost control connection; false when nothing did by limit.
bool FtpClient::awaitTransferEvent(DataChannel& channel, const QTcpSocket* data, bool dataEnded, bool finalCame,
                                   const QDeadlineTimer& limit)
{
    return waitUntil(
        [&] {
            QTcpSocket* const current = channel.connection();
            if (current != data || (current && current->bytesAvailable() > 0) || !channel.tlsProblems.isEmpty()) {
                return true;
            }
            if (current && !dataEnded &&
                (current->state() == QAbstractSocket::UnconnectedState ||
                 current->error() == QAbstractSocket::RemoteHostClosedError)) {
                return true;
            }
            return m_control->bytesAvailable() > 0 || (!finalCame && controlLost() && (!current || dataEnded));
        },
        &limit);
}

void FtpClient::failStalled(DataChannel& channel, const std::optional<FtpReply>& final, std::int64_t moved)
{
    if (final) {
        // The conversation is in step, so only this transfer fails; the connection stays.
        channel.close();
        if (!final->isPositive()) {
            refuse(*final);
        }
        throw NetFailure(reason::kFtpData,
                         AU_TR("ftp", "The FTP data connection stalled after the server reported the transfer done."));
    }
    // The server, or the session on its side, no longer serves this transfer; another connection may.
    failLost(AU_TR("ftp", "The FTP server sent %1 bytes in %2 seconds, fewer than %3 a second; the transfer was "
                          "given up.")
                 .arg(moved)
                 .arg(seconds(m_timeout))
                 .arg(kLowSpeedBytesPerSecond));
}

} // namespace au::net
