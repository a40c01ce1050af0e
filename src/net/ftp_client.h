#pragma once

#include "net/ftp_listing.h"
#include "net/ftp_reply.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QTcpSocket;

namespace au::net {

// Told about every data transfer (listings and fetches), on the thread of the client, from inside the
// call that transfers. workBegin comes once, before any data; work after each block with the bytes
// moved so far in this transfer; workEnd once after a workBegin that returned, whether the transfer
// succeeded or failed. A workBegin that throws fails the transfer before its command is sent.
class WorkObserver {
public:
    virtual ~WorkObserver() = default;
    virtual void workBegin(std::int64_t countMax) = 0;
    virtual void work(std::int64_t count) = 0;
    virtual void workEnd() = 0;
};

// An FTP client that keeps one control connection open across calls, as the update check and the
// download expect. Every call blocks its caller but not the thread: while it waits for the server it
// keeps dispatching the thread's events, so a window stays responsive and its handlers may run, even
// after the application has been asked to quit. A handler that runs meanwhile may call connected() and
// abort(); any other call then fails, since the conversation is in the middle of a command.
//
// Failures are au::NetFailure (connection lost or refused, time-out, local file trouble, a call made
// at the wrong time) or its subclass au::FtpReplyFailure (the server refused the command). A lost
// connection and a time-out close the client; a refused command leaves it connected. Needs a
// QCoreApplication on the calling thread.
class FtpClient : public QObject {
    Q_OBJECT

public:
    using BlockTap = std::function<void(QByteArrayView block)>;

    explicit FtpClient(QObject* parent = nullptr);
    ~FtpClient() override;

    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setWorkObserver(WorkObserver* observer) { m_observer = observer; }
    // Active mode (the client listens, PORT or EPRT) unless set; passive tries EPSV, then PASV.
    void setPassive(bool passive) { m_passive = passive; }
    // How long a reply or a transfer may go without a byte before it fails like a lost connection.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

    [[nodiscard]] bool connected() const;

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
    // resume must be false: no transfer ever resumes. tap sees every block after it is written.
    void get(const QByteArray& remotePath, const QString& localPath, bool overwrite, bool resume,
             const BlockTap& tap = {});

    // ABOR. Accepts 426 followed by 226, or 225 or 226. Called from a handler while another call waits,
    // it also closes that call's data connection and makes that call fail.
    void abort();

    // QUIT, then disconnect; also disconnects when the server does not answer.
    void quit();

private:
    class Operation;
    struct DataChannel;
    using Sink = std::function<void(QByteArrayView block)>;

    [[nodiscard]] bool waitUntil(const std::function<bool()>& ready);
    void failIfAborted() const;
    [[noreturn]] void failLost(const QString& what);
    void drop();

    [[nodiscard]] bool controlLost() const;
    void readControl();
    void sendCommand(const QByteArray& line);
    [[nodiscard]] FtpReply awaitReply();
    [[nodiscard]] FtpReply command(const QByteArray& line);
    void settleReply() noexcept;

    void openDataChannel(DataChannel& channel);
    [[nodiscard]] quint16 passivePort();
    void transfer(const QByteArray& command, const Sink& sink);
    void receive(DataChannel& channel, const Sink& sink);

    std::unique_ptr<QTcpSocket> m_control;
    FtpReplyParser m_replies;
    WorkObserver* m_observer = nullptr;
    std::chrono::milliseconds m_idleTimeout = std::chrono::seconds(120);
    bool m_passive = false;
    bool m_epsvRefused = false;

    // The conversation's place: a call is under way, a command still owes its final reply, and the
    // data connection of the running transfer, which abort() closes.
    bool m_busy = false;
    bool m_aborting = false;
    bool m_awaitingReply = false;
    DataChannel* m_channel = nullptr;
    // abort() counts the calls it interrupts; a call whose mark no longer matches was aborted.
    std::uint64_t m_abortCount = 0;
    std::uint64_t m_operationMark = 0;
};

} // namespace au::net
