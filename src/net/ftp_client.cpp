// The conversation on the control connection: connecting, the greeting, the replies, the login, the
// waits and their time-outs, and the calls that are a command and its reply (CWD, SIZE, ABOR, QUIT).
// TLS is in ftp_tls.cpp, the data connections and transfers in ftp_transfer.cpp.
#include "net/ftp_client.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "net/data_channel.h"
#include "net/ftp_operation.h"
#include "net/net_log.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTimer>

#include <optional>

namespace au::net {

namespace {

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

void FtpClient::changeDir(const QByteArray& path)
{
    const Operation operation(*this);
    checkArgument(path);
    const FtpReply reply = command("CWD " + path);
    if (reply.code != 200 && reply.code != 250) {
        refuse(reply);
    }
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

} // namespace au::net
