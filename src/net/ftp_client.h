#pragma once

#include "common/error.h"
#include "net/file_source.h"
#include "net/ftp_listing.h"
#include "net/ftp_reply.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QSslConfiguration;
class QSslSocket;
class QTcpSocket;

namespace au::net {

struct DataChannel;
class RateLimiter;

// How the client protects the conversation. Off speaks in clear. Explicit and Required both send
// AUTH TLS before USER, PBSZ 0 and PROT P after the login, and carry every data connection under TLS;
// a server that refuses any of it is refused, never spoken to in clear. The server's certificate is
// checked against the system's store, or only against the CA certificates of caFile, or only by its
// pinned SHA-256 fingerprint (64 hexadecimal digits, as the settings normalise it).
struct FtpTlsOptions {
    enum class Mode { Off, Explicit, Required };
    Mode mode = Mode::Off;
    QString caFile = {};
    QByteArray fingerprint = {};
};

// The steps of the conversation. Every change goes through FtpClient::setPhase, which writes the
// trace of the conversation to the logging category autoupdate.ftp.
enum class FtpPhase {
    Closed,     // no control connection
    Connecting, // the control connection is being opened
    Greeting,   // connected; the greeting is owed
    Securing,   // the TLS handshake of the control connection
    Idle,       // no reply is owed
    Command,    // a command was sent and owes its final reply
    Transfer,   // a transfer command was sent; its data and its final reply are owed
};

// An FTP client that keeps one control connection open across calls, as the update check and the
// download expect. Every call blocks its caller but not the thread: while it waits for the server it
// keeps dispatching the thread's events, so a window stays responsive and its handlers may run, even
// after the application has been asked to quit. A handler that runs meanwhile may call connected() and
// abort(); any other call then fails, since the conversation is in the middle of a command.
//
// Failures are au::NetFailure (connection lost or refused, time-out, a broken reply stream, a TLS
// failure, a call made at the wrong time) or its subclasses au::FtpReplyFailure (the server refused the
// command) and au::LocalFileFailure (the local file of a fetch could not be made or written). A lost
// connection, a time-out and a broken reply stream close the client; a refused command leaves it
// connected. Needs a QCoreApplication on the calling thread.
//
// It is a FileSource of one connection: the check, the download and repair read a server through that
// interface, and the sessions of a download are several clients (see FetchSessions).
class FtpClient : public QObject, public FileSource {
    Q_OBJECT

public:
    explicit FtpClient(QObject* parent = nullptr);
    ~FtpClient() override;

    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setWorkObserver(WorkObserver* observer) override { m_observer = observer; }
    [[nodiscard]] WorkObserver* workObserver() const override { return m_observer; }
    // Active mode (the client listens, PORT or EPRT) unless set; passive tries EPSV, then PASV.
    void setPassive(bool passive) { m_passive = passive; }
    // ftp_timeout: how long the connect, a TLS handshake, a data connection and each reply (the greeting
    // included) may take, from the moment it is waited for to its last byte, however steadily its bytes
    // come; and how long a transfer may move fewer than kLowSpeedBytesPerSecond on average. Either fails
    // like a lost connection: the client is closed.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }
    static constexpr std::int64_t kLowSpeedBytesPerSecond = 4;
    // A moment by which every call must have ended, whatever it waits for (the check's deadline on one
    // server); none unless set. A call still waiting then fails like a lost connection.
    void setDeadline(std::optional<QDeadlineTimer> deadline) { m_deadline = deadline; }
    // From any thread: the call that waits now fails at once, and so does every later one, closing the
    // connection (QUIT is still sent, not waited for). For a session nobody needs any more, whose server
    // may never answer.
    void interrupt();
    // Takes effect at the next connect().
    void setTls(FtpTlsOptions options) { m_tls = std::move(options); }
    // Every data connection of this client reads no faster than the limiter grants; clients that share
    // one limiter share its cap. None: no cap.
    void setRateLimiter(std::shared_ptr<RateLimiter> limiter) { m_rateLimiter = std::move(limiter); }

    [[nodiscard]] bool connected() const;
    // The protection of the control connection as the command line shows it: "tls 1.3", "tls 1.2",
    // "clear", or "none" before a connection was established.
    [[nodiscard]] QString protection() const { return m_protection; }
    [[nodiscard]] FtpPhase phase() const { return m_phase; }
    // Whether a call is transferring now (its data connection is set up or open): a handler that runs
    // meanwhile may abort() it.
    [[nodiscard]] bool transferring() const { return m_channel != nullptr; }

    // Opens the control connection, reads the greeting, logs in and sets TYPE I. Fails when the client
    // is connected already, and leaves it disconnected after every failure.
    void connect(const QString& host, quint16 port, const QByteArray& user, const QByteArray& password);

    // CWD; fails unless the server answers 200 or 250.
    void changeDir(const QByteArray& path);

    // LIST of the working directory, parsed.
    [[nodiscard]] QList<ListEntry> list();

    // SIZE of a full remote path: the size when the server answers 213, -1 for any other answer.
    // Fails only when the connection fails.
    [[nodiscard]] std::int64_t size(QByteArrayView path);

    // RETR of a full remote path into localPath, used as given. Without overwrite an existing local
    // file fails the call; otherwise the local file is created or cut to nothing before RETR is sent,
    // and each block is written to it as it arrives, so a failed transfer leaves what had arrived.
    // tap sees every block after it is written. A server that sends more than maxBytes (when not
    // negative) in all fails the call: the transfer is stopped, the connection stays, and the local file
    // is removed.
    //
    // With resume, an existing local file is continued (overwrite is then not needed): REST with its
    // length goes before RETR, and when the server answers 350 the data is appended to what is there.
    // When the server refuses REST, or the file is longer than maxBytes, the file is cut to nothing and
    // fetched whole. starts learns, before the first block, the offset at which the data begins, and
    // the call returns it: the length kept, 0 for a whole fetch.
    std::int64_t get(const QByteArray& remotePath, const QString& localPath, bool overwrite, bool resume,
                     const BlockTap& tap = {}, std::int64_t maxBytes = -1, const StartTap& starts = {});
    // RETR of a full remote path into file, which the caller created, opened for writing and keeps: a
    // file whose name was resolved without following links, which a path here could not promise.
    // shownName names it in texts. Blocks are written as they arrive; a server that sends more than
    // maxBytes fails the call as above, and the caller removes the file. With resumeAt above 0 the
    // file's first resumeAt bytes are continued as a resumed fetch above continues a file of that
    // length; starts and the result are as there.
    std::int64_t get(const QByteArray& remotePath, QFile& file, const QString& shownName, const BlockTap& tap = {},
                     std::int64_t maxBytes = -1, std::int64_t resumeAt = 0, const StartTap& starts = {});

    // FileSource: RETR bounded by maxBytes into memory; RETR into an open file (as get() above, and the
    // work events announce the expected bytes less the offset it continues at); SIZE; CWD; LIST.
    [[nodiscard]] QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) override;
    std::int64_t fetch(const FetchRequest& request, QFile& file, const QString& shownName, const BlockTap& tap = {},
                       const StartTap& starts = {}) override;
    [[nodiscard]] std::int64_t announcedSize(const QByteArray& path) override { return size(path); }
    void enterFolder(const QByteArray& path) override { changeDir(path); }
    [[nodiscard]] QList<ListEntry> listFolder() override { return list(); }

    // The publisher's calls (ftp_upload.cpp). Each names a full remote path and fails with the server's
    // reply when it refuses.
    //
    // STOR of localPath to remotePath, which the server creates or replaces. The file is read a block at
    // a time as the data connection takes it; the call succeeds only when the whole file went out, the
    // data connection was closed cleanly (under TLS with its close_notify) and the server confirmed.
    void put(const QString& localPath, const QByteArray& remotePath);
    // MKD; succeeds on 257.
    void makeDir(const QByteArray& path);
    // RNFR, then RNTO; succeeds on 350 and 250. Servers on POSIX systems replace an existing target in
    // one step, which is what lets a publisher swap a file without a moment where it is missing.
    void rename(const QByteArray& from, const QByteArray& to);
    // DELE; succeeds on 250.
    void remove(const QByteArray& path);

    // ABOR. Accepts 426 followed by 226, or 225 or 226. Called from a handler while another call waits,
    // it also closes that call's data connection and makes that call fail.
    void abort();

    // QUIT, then disconnect; also disconnects when the server does not answer.
    void quit();

private:
    class Operation;
    using Sink = std::function<void(QByteArrayView block)>;

    [[nodiscard]] bool waitUntil(const std::function<bool()>& ready, const QDeadlineTimer* limit = nullptr);
    void failIfAborted() const;
    void failIfGivenUp();
    [[noreturn]] void failLost(const QString& what);
    [[noreturn]] void failLost(const Message& what, ReasonCode code = reason::kFtpConnect);
    void drop();
    void setPhase(FtpPhase phase, QByteArrayView event) noexcept;
    [[nodiscard]] bool replyOwed() const;

    [[nodiscard]] bool controlLost() const;
    void readControl();
    void sendCommand(const QByteArray& line, FtpPhase phase = FtpPhase::Command);
    [[nodiscard]] FtpReply awaitReply();
    [[nodiscard]] FtpReply command(const QByteArray& line);
    void settleReply() noexcept;

    void openControl(const QString& host, quint16 port);
    void logIn(const QByteArray& user, const QByteArray& password);
    void secureControl(const QString& host);
    [[nodiscard]] QSslConfiguration tlsConfiguration() const;
    void watchTls(QSslSocket& socket, QList<QString>& problems);
    [[nodiscard]] Message certificateMismatch(const QSslSocket& socket) const;
    void secureData(QSslSocket& socket, DataChannel& channel);

    void openDataChannel(DataChannel& channel);
    [[nodiscard]] quint16 passivePort();
    // prepare runs once the data connection is set up, right before the command; it gives the bytes the
    // transfer is expected to bring, which the work events announce (0: not known).
    void transfer(const QByteArray& command, const Sink& sink, const std::function<std::int64_t()>& prepare = {});
    [[nodiscard]] std::int64_t restartAt(std::int64_t offset);
    struct Retrieval {
        std::int64_t maxBytes = -1;
        std::int64_t offset = 0;
        std::int64_t expectedBytes = 0;
    };
    std::int64_t retrieve(const QByteArray& remotePath, QFile& file, const QString& shownName, const BlockTap& tap,
                          Retrieval bounds, const StartTap& starts, bool& tooLong);
    void receive(DataChannel& channel, const Sink& sink);
    [[nodiscard]] bool drainData(QTcpSocket& data, QByteArray& block, std::int64_t& count, const Sink& sink,
                                 bool& throttled);
    [[nodiscard]] qint64 readGranted(QTcpSocket& data, QByteArray& block, bool& throttled);
    void takeTransferReplies(std::optional<FtpReply>& final, bool& sending);
    void checkTransferEnd(const DataChannel& channel, const QTcpSocket& data, const FtpReply& final) const;
    [[nodiscard]] bool awaitTransferEvent(DataChannel& channel, const QTcpSocket* data, bool dataEnded, bool finalCame,
                                          const QDeadlineTimer& limit);
    void awaitGrant(const DataChannel& channel, const QTcpSocket& data);
    [[noreturn]] void failStalled(DataChannel& channel, const std::optional<FtpReply>& final, std::int64_t moved);
    [[nodiscard]] QTcpSocket& awaitUploadChannel(DataChannel& channel, std::optional<FtpReply>& final);
    void send(DataChannel& channel, QFile& file, std::optional<FtpReply>& final);
    void takeUploadReplies(std::optional<FtpReply>& final);
    void checkUpload(QTcpSocket& data, DataChannel& channel, std::optional<FtpReply>& final);
    void drainUpload(QTcpSocket& data, DataChannel& channel, std::optional<FtpReply>& final, qint64 allowed);

    std::unique_ptr<QSslSocket> m_control;
    FtpReplyParser m_replies;
    WorkObserver* m_observer = nullptr;
    std::chrono::milliseconds m_timeout = std::chrono::seconds(30);
    std::optional<QDeadlineTimer> m_deadline;
    std::atomic<bool> m_interrupted{false};
    bool m_passive = false;
    bool m_epsvRefused = false;
    std::shared_ptr<RateLimiter> m_rateLimiter;
    QByteArray m_block; // what a transfer reads into, kept from one transfer to the next
    // The server accepted a REST whose transfer command was never sent; it would apply to the next one.
    bool m_restartPending = false;

    FtpTlsOptions m_tls;
    bool m_secured = false; // the control connection runs under TLS
    QString m_protection = QStringLiteral("none");
    QString m_peerName;
    QList<QString> m_controlTlsProblems;
    // The newest TLS session the server issued on any of this connection's sockets; every data
    // connection resumes it, as servers demand that prove the data connection comes from the client
    // that logged in.
    QByteArray m_sessionTicket;

    // The conversation's place: its phase, a call is under way, and the data connection of the running
    // transfer, which abort() closes.
    FtpPhase m_phase = FtpPhase::Closed;
    bool m_busy = false;
    bool m_aborting = false;
    DataChannel* m_channel = nullptr;
    // abort() counts the calls it interrupts; a call whose mark no longer matches was aborted.
    std::uint64_t m_abortCount = 0;
    std::uint64_t m_operationMark = 0;
};

} // namespace au::net
