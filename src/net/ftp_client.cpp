#include "net/ftp_client.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "net/data_channel.h"
#include "net/ftp_operation.h"
#include "net/net_log.h"
#include "net/rate_limiter.h"
#include "platform/unique_fd.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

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
// How much of a fetched file accumulates before its write-back to the disk is started.
constexpr qint64 kWriteBackChunk = 8 * 1024 * 1024;
// A listing is held in memory whole; a server that sends without end must not exhaust it.
constexpr qsizetype kMaxListingSize = 64 * 1024 * 1024;
// The control connection's socket holds at most this much unread, so a server that talks without end
// is held back by TCP instead of filling our memory between two calls.
constexpr qint64 kControlBufferSize = 64 * 1024;
// Replies come one per command, and a few unasked ones before a server hangs up. A server that sends
// more than this ahead of the client is not speaking FTP.
constexpr qsizetype kMaxQueuedReplies = 64;

const char* phaseName(FtpPhase phase)
{
    switch (phase) {
    case FtpPhase::Closed:
        return "closed";
    case FtpPhase::Connecting:
        return "connecting";
    case FtpPhase::Greeting:
        return "greeting";
    case FtpPhase::Securing:
        return "securing";
    case FtpPhase::Idle:
        return "idle";
    case FtpPhase::Command:
        return "command";
    case FtpPhase::Transfer:
        return "transfer";
    }
    return "?";
}

QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

QString joinProblems(const QList<QString>& problems)
{
    return problems.join(QStringLiteral("; "));
}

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
        throw NetFailure(reason::kInternal,
                         AU_TR("ftp", "An FTP command argument holds a line break; nothing was sent."));
    }
}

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

// Writes the whole block to file. A disk that fills up takes the first part of a write without an
// error, so a short write is followed by one for the rest: that one fails and names the cause (a full
// disk), which the file's error text would otherwise leave unknown.
bool writeWhole(QFile& file, QByteArrayView block)
{
    qint64 done = 0;
    while (done < block.size()) {
        const qint64 count = file.write(block.data() + done, block.size() - done);
        if (count <= 0) {
            return false;
        }
        done += count;
    }
    return true;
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

// Writes a fetch into its local file, from the offset where the data begins.
class LocalTarget {
public:
    LocalTarget(QFile& file, QString shownName)
        : m_file(file)
        , m_shownName(std::move(shownName))
    {
    }

    [[nodiscard]] std::int64_t written() const { return m_written; }

    // Keeps the first length bytes and writes on after them.
    void keepFirst(std::int64_t length)
    {
        if (m_file.size() != length && !m_file.resize(length)) {
            throw LocalFileFailure(
                reason::kDisk, AU_TR("ftp", "Cannot cut the local file %1: %2").arg(m_shownName, m_file.errorString()));
        }
        if (m_file.pos() != length && !m_file.seek(length)) {
            throw LocalFileFailure(
                reason::kDisk,
                AU_TR("ftp", "Cannot continue the local file %1: %2").arg(m_shownName, m_file.errorString()));
        }
        m_written = length;
        m_writeBackStart = length;
    }

    void write(QByteArrayView block)
    {
        if (!writeWhole(m_file, block)) {
            throw LocalFileFailure(
                reason::kDisk,
                AU_TR("ftp", "Cannot write the local file %1: %2").arg(m_shownName, m_file.errorString()));
        }
        m_written += block.size();
        // The install step flushes every file before it renames it into place. Starting the write-back
        // while the data still arrives lets the disk work during the transfer, instead of leaving a
        // large file's whole write for that flush. Only a hint; a refusal changes nothing.
        if (m_written - m_writeBackStart >= kWriteBackChunk) {
            platform::startWriteBack(m_file.handle(), m_writeBackStart, m_written - m_writeBackStart);
            m_writeBackStart = m_written;
        }
    }

private:
    QFile& m_file;
    QString m_shownName;
    std::int64_t m_written = 0;
    std::int64_t m_writeBackStart = 0;
};

} // namespace

FtpClient::FtpClient(QObject* parent)
    : QObject(parent)
{
}

FtpClient::~FtpClient() = default;

bool FtpClient::connected() const
{
    return m_control && m_control->state() == QAbstractSocket::ConnectedState;
}

// The one writer of the phase. Its trace line is the transcript of the conversation: every command
// and every reply passes through here, the password already masked by the caller. It is the log's
// debug level: at info the log keeps one line per event of the update, not every reply.
void FtpClient::setPhase(FtpPhase phase, QByteArrayView event) noexcept
{
    m_phase = phase;
    qCDebug(lcFtp).noquote() << phaseName(phase) << decodeGbk(event.toByteArray());
}

bool FtpClient::replyOwed() const
{
    return m_phase == FtpPhase::Greeting || m_phase == FtpPhase::Command || m_phase == FtpPhase::Transfer;
}

// The one place where the client waits. It runs the thread's events rather than an event loop of its
// own: QCoreApplication::quit() ends every running exec() at once, and the call must go on to its end
// when the window is closed in the middle of it.
//
// It gives up when nothing made ready() true within the time-out, or by limit when that is given. The
// deadline of the calls ends every wait, and so does interrupt().
bool FtpClient::waitUntil(const std::function<bool()>& ready, const QDeadlineTimer* limit)
{
    if (QCoreApplication::instance() == nullptr) {
        throw NetFailure(reason::kInternal,
                         AU_TR("ftp", "The FTP client needs a QCoreApplication to wait for the server."));
    }
    QDeadlineTimer until = limit != nullptr ? *limit : QDeadlineTimer(m_timeout, Qt::PreciseTimer);
    const bool byDeadline = m_deadline && m_deadline->deadlineNSecs() < until.deadlineNSecs();
    if (byDeadline) {
        until = *m_deadline;
    }
    // Wakes the event dispatcher when the time is up, since nothing else may arrive to wake it.
    QTimer alarm;
    alarm.setSingleShot(true);
    alarm.setTimerType(Qt::PreciseTimer);
    for (;;) {
        failIfAborted();
        if (ready()) {
            return true;
        }
        failIfGivenUp();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until.remainingTimeAsDuration());
        if (left <= std::chrono::milliseconds::zero()) {
            if (byDeadline) {
                failLost(AU_TR("ftp", "The FTP server did not complete what was asked of it by the deadline; the "
                                      "connection was closed."));
            }
            return false;
        }
        alarm.start(left);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void FtpClient::interrupt()
{
    m_interrupted = true;
    // The thread may sleep in its dispatcher with nothing due to wake it.
    if (QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance(thread())) {
        dispatcher->wakeUp();
    }
}

void FtpClient::failIfGivenUp()
{
    if (m_interrupted) {
        failLost(AU_TR("ftp", "The FTP session was given up: nothing waits for it any more."));
    }
}

void FtpClient::failIfAborted() const
{
    if (m_abortCount != m_operationMark) {
        throw NetFailure(reason::kFtpConnect, AU_TR("ftp", "The FTP operation was aborted."));
    }
}

void FtpClient::failLost(const QString& what)
{
    failLost(Message::plain(what));
}

void FtpClient::failLost(const Message& what, ReasonCode code)
{
    drop();
    throw NetFailure(code, what);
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
    if (m_phase != FtpPhase::Closed) {
        setPhase(FtpPhase::Closed, "connection closed");
    }
}

bool FtpClient::controlLost() const
{
    return !connected();
}

// Feeds what arrived to the reply parser. A stream that broke or races ahead of the client ends the
// connection at once: waiting on it could last for ever, and keeping it could take all memory.
void FtpClient::readControl()
{
    if (m_control && m_control->bytesAvailable() > 0) {
        m_replies.feed(m_control->read(kControlBufferSize));
    }
    if (m_replies.broken()) {
        failLost(AU_TR("ftp", "The FTP server sent a reply line longer than %1 bytes; the connection was closed.")
                     .arg(FtpReplyParser::kMaxLineLength));
    }
    if (m_replies.queued() > kMaxQueuedReplies) {
        failLost(AU_TR("ftp", "The FTP server sent more than %1 replies that nothing asked for; the connection "
                              "was closed.")
                     .arg(kMaxQueuedReplies));
    }
}

void FtpClient::sendCommand(const QByteArray& line, FtpPhase phase)
{
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    if (!replyOwed()) {
        // Whatever the server said unasked (a notice before it hangs up, a stray reply) is not the
        // answer to this command.
        readControl();
        while (m_replies.next()) {
        }
    }
    if (phase == FtpPhase::Transfer) {
        m_restartPending = false;
    }
    setPhase(phase, line.startsWith("PASS ") ? QByteArray("> PASS ****") : QByteArray("> " + line));
    const QByteArray bytes = line + "\r\n";
    if (m_control->write(bytes) != bytes.size()) {
        failLost(AU_TR("ftp", "The connection to the FTP server was lost: %1").arg(m_control->errorString()));
    }
    m_control->flush();
}

FtpReply FtpClient::awaitReply()
{
    const QDeadlineTimer limit(m_timeout, Qt::PreciseTimer);
    bool heard = false; // a byte of the reply came: the server is not silent, only slow
    for (;;) {
        heard = heard || (m_control && m_control->bytesAvailable() > 0);
        readControl();
        while (std::optional<FtpReply> reply = m_replies.next()) {
            const QByteArray trace = "< " + reply->lines.join("\n< ");
            if (!reply->isPreliminary()) {
                setPhase(FtpPhase::Idle, trace);
                return std::move(*reply);
            }
            setPhase(m_phase, trace);
        }
        if (controlLost()) {
            failLost(AU_TR("ftp", "The connection to the FTP server was lost: %1").arg(m_control->errorString()));
        }
        if (limit.hasExpired() ||
            !waitUntil([this] { return m_control->bytesAvailable() > 0 || controlLost(); }, &limit)) {
            failLost(heard ? AU_TR("ftp", "The FTP server did not complete its reply within %1 seconds.")
                                 .arg(seconds(m_timeout))
                           : AU_TR("ftp", "The FTP server did not answer for %1 seconds.").arg(seconds(m_timeout)));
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
    if (replyOwed() && connected()) {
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
        throw NetFailure(reason::kInternal,
                         AU_TR("ftp", "The FTP client is connected already; the connection was closed."));
    }
    checkArgument(user);
    checkArgument(password);

    m_control = std::make_unique<QSslSocket>();
    m_control->setReadBufferSize(kControlBufferSize);
    m_replies = FtpReplyParser();
    m_epsvRefused = false;
    m_restartPending = false;
    m_secured = false;
    m_sessionTicket.clear();
    m_controlTlsProblems.clear();
    m_protection = QStringLiteral("none");
    m_peerName = host;
    try {
        openControl(host, port);
        logIn(user, password);
    } catch (...) {
        drop();
        throw;
    }
}

// Connects, reads the greeting and, when asked to, secures the control connection.
void FtpClient::openControl(const QString& host, quint16 port)
{
    setPhase(FtpPhase::Connecting, QStringLiteral("to %1 port %2").arg(host).arg(port).toUtf8());
    m_control->connectToHost(host, port);
    const auto settled = [this] {
        const QAbstractSocket::SocketState state = m_control->state();
        return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
    };
    if (!waitUntil(settled)) {
        failLost(AU_TR("ftp", "The FTP server %1 did not answer for %2 seconds.").arg(host, seconds(m_timeout)));
    }
    if (!connected()) {
        failLost(AU_TR("ftp", "Cannot connect to the FTP server %1 port %2: %3")
                     .arg(host)
                     .arg(port)
                     .arg(m_control->errorString()));
    }
    setPhase(FtpPhase::Greeting, "connected");
    const FtpReply greeting = awaitReply();
    if (greeting.code != 220) {
        refuse(greeting);
    }
    if (m_tls.mode != FtpTlsOptions::Mode::Off) {
        secureControl(host);
    } else {
        m_protection = QStringLiteral("clear");
    }
}

// Logs in, protects the data connections under TLS, and sets TYPE I.
void FtpClient::logIn(const QByteArray& user, const QByteArray& password)
{
    FtpReply login = command("USER " + user);
    if (login.code == 331) {
        login = command("PASS " + password);
    }
    if (login.code != 230 && login.code != 202) {
        refuse(login);
    }
    if (m_secured) {
        // Every data connection is to run under TLS as well; a server that will not is refused rather
        // than sent the files' bytes in clear.
        for (const QByteArray& line : {QByteArray("PBSZ 0"), QByteArray("PROT P")}) {
            const FtpReply reply = command(line);
            if (!reply.isPositive()) {
                throw NetFailure(reason::kFtpTls,
                                 AU_TR("ftp", "The FTP server refused %1, so its data connections would not be "
                                              "protected by TLS: %2")
                                     .arg(QString::fromLatin1(line), describe(reply)));
            }
        }
    }
    const FtpReply type = command("TYPE I");
    if (!type.isPositive()) {
        refuse(type);
    }
}

QSslConfiguration FtpClient::tlsConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Sessions are kept so that each data connection can resume the control connection's.
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    if (!m_tls.fingerprint.isEmpty()) {
        // A pinned certificate is checked by its fingerprint alone (certificateMismatch), since sites
        // pin the certificates that no authority signed.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_tls.caFile.isEmpty()) {
            configuration.setCaCertificates(QSslCertificate::fromPath(m_tls.caFile, QSsl::Pem));
        }
    }
    return configuration;
}

// Keeps the reasons of a failed verification, and the newest session the server issues on the socket.
void FtpClient::watchTls(QSslSocket& socket, QList<QString>& problems)
{
    // Qt reports what the chain and the name lack even when it was told not to verify them. Under a pin
    // that is no problem: the fingerprint alone decides, on every connection of the run, so a
    // certificate for another name (the usual self-signed one) serves the data connections as well.
    if (m_tls.fingerprint.isEmpty()) {
        QObject::connect(&socket, &QSslSocket::sslErrors, this, [&problems](const QList<QSslError>& errors) {
            for (const QSslError& error : errors) {
                problems.append(error.errorString());
            }
        });
    }
    QObject::connect(&socket, &QSslSocket::newSessionTicketReceived, this,
                     [this, &socket] { m_sessionTicket = socket.sslConfiguration().sessionTicket(); });
}

QString FtpClient::certificateMismatch(const QSslSocket& socket) const
{
    if (m_tls.fingerprint.isEmpty()) {
        return {};
    }
    const QSslCertificate certificate = socket.peerCertificate();
    if (certificate.isNull()) {
        return QStringLiteral("The FTP server showed no certificate.");
    }
    const QByteArray got = certificate.digest(QCryptographicHash::Sha256).toHex();
    if (got != m_tls.fingerprint) {
        return QStringLiteral("The FTP server's certificate has the SHA-256 fingerprint %1, not the pinned %2.")
            .arg(QString::fromLatin1(got), QString::fromLatin1(m_tls.fingerprint));
    }
    return {};
}

void FtpClient::secureControl(const QString& host)
{
    const FtpReply reply = command("AUTH TLS");
    if (reply.code != 234) {
        throw NetFailure(reason::kFtpTls,
                         AU_TR("ftp", "The FTP server does not offer TLS (AUTH TLS was answered: %1); nothing "
                                      "was sent in clear.")
                             .arg(describe(reply)));
    }
    // Bytes after the 234 that came before the handshake are clear text a third party could have put
    // there; they must not be read later as if they came under TLS.
    readControl();
    if (m_replies.hasReply() || m_control->bytesAvailable() > 0) {
        failLost(AU_TR("ftp", "The FTP server sent clear text after accepting AUTH TLS; the connection was closed."),
                 reason::kFtpTls);
    }
    m_control->setSslConfiguration(tlsConfiguration());
    m_control->setPeerVerifyName(host);
    watchTls(*m_control, m_controlTlsProblems);
    setPhase(FtpPhase::Securing, "TLS handshake");
    m_control->startClientEncryption();
    const bool settled = waitUntil([this] { return m_control->isEncrypted() || controlLost(); });
    if (!m_control->isEncrypted()) {
        const Message why =
            !m_controlTlsProblems.isEmpty()
                ? AU_TR("ftp", "its certificate was refused: %1").arg(joinProblems(m_controlTlsProblems))
            : settled ? Message::plain(m_control->errorString())
                      : AU_TR("ftp", "no answer for %1 seconds").arg(seconds(m_timeout));
        failLost(AU_TR("ftp", "The TLS handshake with the FTP server %1 failed: %2").arg(host).arg(why),
                 reason::kFtpTls);
    }
    if (const QString mismatch = certificateMismatch(*m_control); !mismatch.isEmpty()) {
        failLost(Message::plain(mismatch), reason::kFtpTls);
    }
    m_secured = true;
    m_sessionTicket = m_control->sslConfiguration().sessionTicket();
    m_protection =
        m_control->sessionProtocol() == QSsl::TlsV1_3 ? QStringLiteral("tls 1.3") : QStringLiteral("tls 1.2");
    setPhase(FtpPhase::Idle, QByteArray(m_protection.toLatin1() + " established, cipher " +
                                        m_control->sessionCipher().name().toLatin1()));
}

// Starts the TLS handshake of a data connection as the client, whichever side opened it, resuming the
// newest session of the control connection.
void FtpClient::secureData(QSslSocket& socket, DataChannel& channel)
{
    QSslConfiguration configuration = tlsConfiguration();
    configuration.setSessionTicket(m_sessionTicket);
    socket.setSslConfiguration(configuration);
    socket.setPeerVerifyName(m_peerName);
    watchTls(socket, channel.tlsProblems);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, this,
                     [&socket] { qCDebug(lcFtp).noquote() << "data connection:" << socket.errorString(); });
    QObject::connect(&socket, &QSslSocket::encrypted, this, [this, &socket, &channel] {
        qCDebug(lcFtp).noquote() << "data connection secured";
        const QString mismatch = certificateMismatch(socket);
        if (mismatch.isEmpty()) {
            channel.secured = true;
        } else {
            channel.tlsProblems.append(mismatch);
        }
    });
    socket.startClientEncryption();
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
        if (text.size() + block.size() > kMaxListingSize) {
            throw NetFailure(reason::kFtpFetch, AU_TR("ftp", "The FTP server sent a listing larger than 64 MiB."));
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
    return retrieve(remotePath, file, localPath, tap, maxBytes, resume ? file.size() : 0, starts, tooLong);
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
    return retrieve(remotePath, file, shownName, tap, maxBytes, resumeAt, starts, tooLong);
}

std::int64_t FtpClient::retrieve(const QByteArray& remotePath, QFile& file, const QString& shownName,
                                 const BlockTap& tap, std::int64_t maxBytes, std::int64_t offset,
                                 const StartTap& starts, bool& tooLong)
{
    if (maxBytes >= 0 && offset > maxBytes) {
        offset = 0;
    }
    LocalTarget target(file, shownName);
    // REST goes after the data connection is set up, right before RETR, as servers expect.
    const auto prepare = [&] {
        offset = restartAt(offset);
        target.keepFirst(offset);
        if (starts) {
            starts(offset);
        }
    };
    transfer(
        "RETR " + remotePath,
        [&](QByteArrayView block) {
            if (maxBytes >= 0 && target.written() + block.size() > maxBytes) {
                tooLong = true;
                throw OversizedTransfer(reason::kFtpFetch,
                                        AU_TR("ftp",
                                              "The FTP server sent more than the %1 bytes allowed for %2; the transfer "
                                              "was stopped and nothing was kept.")
                                            .arg(maxBytes)
                                            .arg(decodeGbk(remotePath)));
            }
            target.write(block);
            if (tap) {
                tap(block);
            }
        },
        prepare);
    return offset;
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

void FtpClient::abort()
{
    const Operation operation(*this, Operation::AbortTag{});
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    // The interrupted call may still owe its final reply; the server sends that one first, then the
    // answer to ABOR.
    const bool owed = replyOwed();
    sendCommand("ABOR");
    if (m_channel) {
        m_channel->close();
    }
    FtpReply reply = awaitReply();
    // A first 225 answers ABOR itself: the server had no transfer under way and owes nothing more.
    if ((owed && reply.code != 225) || reply.code == 426) {
        setPhase(FtpPhase::Command, "the answer to ABOR is still owed");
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
    if (m_secured) {
        channel.secure = [this, &channel](QSslSocket& socket) { secureData(socket, channel); };
    }
    if (m_passive) {
        const quint16 port = passivePort();
        channel.socket = std::make_unique<QSslSocket>();
        QSslSocket& socket = *channel.socket;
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
            channel.secure(socket);
        }
        return;
    }
    const QHostAddress local = m_control->localAddress();
    channel.listener =
        std::make_unique<DataListener>(m_control->peerAddress(), m_secured ? kTlsSocketBufferSize : kBlockSize);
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

void FtpClient::transfer(const QByteArray& command, const Sink& sink, const std::function<void()>& prepare)
{
    if (!connected()) {
        throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is not connected."));
    }
    DataChannel channel;
    m_channel = &channel;
    const auto forget = qScopeGuard([this] { m_channel = nullptr; });
    openDataChannel(channel);
    if (prepare) {
        prepare();
    } else {
        (void)restartAt(0);
    }
    if (m_observer) {
        m_observer->workBegin(0);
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
        QSslSocket* const data = channel.connection();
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
bool FtpClient::drainData(QSslSocket& data, QByteArray& block, std::int64_t& count, const Sink& sink, bool& throttled)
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
qint64 FtpClient::readGranted(QSslSocket& data, QByteArray& block, bool& throttled)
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
void FtpClient::awaitGrant(const DataChannel& channel, const QSslSocket& data)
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
void FtpClient::checkTransferEnd(const DataChannel& channel, const QSslSocket& data, const FtpReply& final) const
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
bool FtpClient::awaitTransferEvent(DataChannel& channel, const QSslSocket* data, bool dataEnded, bool finalCame,
                                   const QDeadlineTimer& limit)
{
    return waitUntil(
        [&] {
            QSslSocket* const current = channel.connection();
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
