// The calls that change the server: what a publisher needs to put a release in place. The client of the
// sites never calls them.
#include "common/error.h"
#include "common/gbk_text.h"
#include "net/data_channel.h"
#include "net/ftp_client.h"
#include "net/ftp_operation.h"
#include "net/net_log.h"
#include "platform/socket.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSslSocket>

namespace au::net {

namespace {

// A file goes out a block at a time, and no more than this waits in the socket unsent, so that memory
// stays bounded whatever the file's size.
constexpr qint64 kUploadBlock = qint64{256} * 1024;

[[noreturn]] void refuseReply(const FtpReply& reply)
{
    throw FtpReplyFailure(reply.code, decodeGbk(reply.lines.join('\n')));
}

void checkPath(QByteArrayView path)
{
    // A line break would end the command early and let the rest of the path become a command of its own.
    if (path.isEmpty() || path.contains('\r') || path.contains('\n')) {
        throw NetFailure("An FTP path is empty or holds a line break; nothing was sent.");
    }
}

qint64 unsent(const QTcpSocket& socket)
{
    const auto* tls = qobject_cast<const QSslSocket*>(&socket);
    return socket.bytesToWrite() + (tls != nullptr ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

void FtpClient::makeDir(const QByteArray& path)
{
    const Operation operation(*this);
    checkPath(path);
    const FtpReply reply = command("MKD " + path);
    if (reply.code != 257) {
        refuseReply(reply);
    }
}

void FtpClient::rename(const QByteArray& from, const QByteArray& to)
{
    const Operation operation(*this);
    checkPath(from);
    checkPath(to);
    const FtpReply named = command("RNFR " + from);
    if (named.code != 350) {
        refuseReply(named);
    }
    const FtpReply renamed = command("RNTO " + to);
    if (renamed.code != 250) {
        refuseReply(renamed);
    }
}

void FtpClient::remove(const QByteArray& path)
{
    const Operation operation(*this);
    checkPath(path);
    const FtpReply reply = command("DELE " + path);
    if (reply.code != 250) {
        refuseReply(reply);
    }
}

void FtpClient::put(const QString& localPath, const QByteArray& remotePath)
{
    const Operation operation(*this);
    checkPath(remotePath);
    if (!connected()) {
        throw NetFailure("The FTP client is not connected.");
    }
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw NetFailure(QStringLiteral("Cannot read the local file %1: %2").arg(localPath, file.errorString()));
    }
    DataChannel channel;
    m_channel = &channel;
    const auto forget = qScopeGuard([this] { m_channel = nullptr; });
    openDataChannel(channel);
    std::optional<FtpReply> final;
    try {
        failIfAborted();
        sendCommand("STOR " + remotePath, FtpPhase::Transfer);
        send(channel, file, final);
    } catch (...) {
        channel.close();
        if (!final) {
            settleReply();
        }
        throw;
    }
    if (!final) {
        final = awaitReply();
    }
    if (!final->isPositive()) {
        refuseReply(*final);
    }
}

// Takes the replies that arrived during a STOR: preliminary ones join the transcript, the final one ends
// the transfer on the server's side.
void FtpClient::takeUploadReplies(std::optional<FtpReply>& final)
{
    readControl();
    while (!final) {
        std::optional<FtpReply> reply = m_replies.next();
        if (!reply) {
            return;
        }
        const QByteArray trace = "< " + reply->lines.join("\n< ");
        if (reply->isPreliminary()) {
            setPhase(m_phase, trace);
        } else {
            final = std::move(reply);
            setPhase(FtpPhase::Idle, trace);
        }
    }
}

// Waits until the data connection is there and, under TLS, secured: nothing of the file may go out
// before, since the bytes would cross in clear or to a connection we have not checked.
QTcpSocket& FtpClient::awaitUploadChannel(DataChannel& channel, std::optional<FtpReply>& final)
{
    const auto usable = [&] {
        QTcpSocket* const data = channel.connection();
        return data != nullptr && data->state() == QAbstractSocket::ConnectedState && (!m_secured || channel.secured);
    };
    for (;;) {
        takeUploadReplies(final);
        if (final) {
            // A final reply before any data is a refusal (no such folder, no right to write).
            if (!final->isPositive()) {
                refuseReply(*final);
            }
            throw NetFailure("The FTP server reported the upload done before it received any data.");
        }
        if (!channel.tlsProblems.isEmpty()) {
            throw NetFailure(QStringLiteral("The TLS handshake of the FTP data connection failed: %1")
                                 .arg(channel.tlsProblems.join(QStringLiteral("; "))));
        }
        if (usable()) {
            return *channel.connection();
        }
        if (QTcpSocket* const data = channel.connection(); data && data->state() == QAbstractSocket::UnconnectedState) {
            throw NetFailure(
                QStringLiteral("The FTP data connection closed before the upload: %1").arg(data->errorString()));
        }
        if (controlLost()) {
            failLost(QStringLiteral("The connection to the FTP server was lost: %1").arg(m_control->errorString()));
        }
        const bool moved = waitUntil([&] {
            QTcpSocket* const data = channel.connection();
            return usable() || m_control->bytesAvailable() > 0 || controlLost() || !channel.tlsProblems.isEmpty() ||
                   (data && data->state() == QAbstractSocket::UnconnectedState);
        });
        if (!moved) {
            failLost(QStringLiteral("The FTP server opened no data connection for the upload within %1 seconds.")
                         .arg(static_cast<double>(m_timeout.count()) / 1000.0));
        }
    }
}

// Fails the upload when the server ended it early, the data connection broke, or the control
// connection was lost.
void FtpClient::checkUpload(QTcpSocket& data, DataChannel& channel, std::optional<FtpReply>& final)
{
    takeUploadReplies(final);
    if (final) {
        // The server ended the transfer before it had the whole file; whatever it kept is not the file.
        if (!final->isPositive()) {
            refuseReply(*final);
        }
        throw NetFailure("The FTP server ended the upload before the whole file was sent.");
    }
    if (!channel.tlsProblems.isEmpty() || data.state() != QAbstractSocket::ConnectedState) {
        throw NetFailure(QStringLiteral("The FTP data connection failed during the upload: %1")
                             .arg(channel.tlsProblems.isEmpty() ? data.errorString()
                                                                : channel.tlsProblems.join(QStringLiteral("; "))));
    }
    if (controlLost()) {
        failLost(QStringLiteral("The connection to the FTP server was lost: %1").arg(m_control->errorString()));
    }
}

// Waits until no more than allowed bytes wait unsent, checking the upload after every wake-up.
void FtpClient::drainUpload(QTcpSocket& data, DataChannel& channel, std::optional<FtpReply>& final, qint64 allowed)
{
    while (unsent(data) > allowed) {
        const bool moved = waitUntil([&] {
            return unsent(data) <= allowed || data.state() != QAbstractSocket::ConnectedState ||
                   m_control->bytesAvailable() > 0 || controlLost() || !channel.tlsProblems.isEmpty();
        });
        if (!moved) {
            failLost(QStringLiteral("The FTP server took nothing for %1 seconds.")
                         .arg(static_cast<double>(m_timeout.count()) / 1000.0));
        }
        checkUpload(data, channel, final);
    }
}

void FtpClient::send(DataChannel& channel, QFile& file, std::optional<FtpReply>& final)
{
    QTcpSocket& data = awaitUploadChannel(channel, final);
    QByteArray block(kUploadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), kUploadBlock);
        if (got < 0) {
            throw NetFailure(
                QStringLiteral("Cannot read the local file %1: %2").arg(file.fileName(), file.errorString()));
        }
        if (got == 0) {
            break;
        }
        if (data.write(block.constData(), got) != got) {
            checkUpload(data, channel, final);
            throw NetFailure(
                QStringLiteral("The FTP data connection failed during the upload: %1").arg(data.errorString()));
        }
        drainUpload(data, channel, final, kUploadBlock);
    }
    drainUpload(data, channel, final, 0);
    // Under TLS 1.3 the server's session tickets come after the handshake and may lie unread here. A
    // socket closed with unread bytes is reset rather than closed, and a reset that reaches the server
    // before it has read the whole file takes the file's end with it (vsftpd: "426 Failure reading
    // network stream"). So the connection is held past the socket's close, and read until the server
    // closes it or answers.
    platform::UniqueFd held = channel.secured ? platform::holdSocket(data.socketDescriptor()) : platform::UniqueFd();
    // The end of the data is the end of the file for the server: under TLS a close_notify first, so that
    // the server can tell a complete file from a connection that broke.
    data.disconnectFromHost();
    if (!waitUntil([&] { return data.state() == QAbstractSocket::UnconnectedState; })) {
        throw NetFailure("The FTP data connection did not close after the upload.");
    }
    if (held.valid()) {
        platform::endSending(held);
        // The final reply comes once the server has read everything; after it, a reset costs nothing.
        (void)waitUntil([&] {
            return platform::dropReceivedUntilClosed(held) || m_control->bytesAvailable() > 0 || controlLost();
        });
    }
    qCDebug(lcFtp).noquote() << "upload data connection closed";
}

} // namespace au::net
