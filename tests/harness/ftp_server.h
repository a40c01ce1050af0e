#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace au::test {

enum class FtpListingStyle { Unix, MsDos };

// How the server greets a new connection: at once, never (it accepts and falls silent), or one byte at a
// time, every FtpServerOptions::dripSeconds, for ever.
enum class FtpGreeting { Normal, Silent, Drip };

// What a RETR does after FtpServerOptions::breakAfter bytes.
enum class FtpBreakMode {
    DropData,    // close the data connection and answer 426
    DropControl, // close the data and the control connection
    Stall,       // send nothing more and keep both connections open
};

struct FtpServerOptions {
    QString listenAddress = QStringLiteral("127.0.0.1");
    QByteArray user = "tester";
    QByteArray password = "secret";
    bool anonymous = false;
    bool writable = false; // the account may upload, rename, delete and make folders, as a publisher's does
    FtpListingStyle listing = FtpListingStyle::Unix;
    std::optional<qint64> breakAfter = {};
    FtpBreakMode breakMode = FtpBreakMode::DropData;
    bool breakOnce = false;          // only the first transfer that reaches breakAfter breaks
    int connectionsPerAddress = 0;   // more control connections from one address get 421; 0: no limit
    QByteArray muteFrom = {};        // from this command on the server answers nothing
    QList<QByteArray> refused = {};  // commands answered with 502
    QString passiveAddress = {};     // the address PASV replies name instead of the server's own
    QString intruderAddress = {};    // a foreign peer that reaches the client's data port first
    bool floodAfterTransfer = false; // after a transfer's final reply, complete 226 replies without end
    QByteArray endlessLineTo = {};   // this command is answered by a reply line that never ends
    QByteArray trickleReplyTo = {};  // this command is answered by a reply that trickles in for ever
    QString tlsCertificate = {};     // a PEM with certificate and key: AUTH TLS is offered and required
    bool tlsDataClear = false;       // with tlsCertificate: PROT P is accepted but data goes in clear
    bool echoPassword = false;       // the reply to a successful login repeats the password, as a careless server may
    int throttle = 0;                // bytes per second each data connection sends at most, about; 0: no limit
    FtpGreeting greeting = FtpGreeting::Normal;
    int dripSeconds = 2;        // with FtpGreeting::Drip, the seconds between two bytes
    bool activeRefused = false; // PORT and EPRT are answered 425: active data connections never come
    int silentLoginFrom = 0;    // from this control connection on (counted from 1), USER gets no answer; 0: none
    // pyftpdlib as Debian ships it (python3 -m pyftpdlib), none of the options above but the account: its
    // active-mode connector closes a descriptor number another connection may own by then, so that
    // connection is never served again. No transcript and no transfer log are written.
    bool stock = false;
};

// The real FTP server of the integration tests: pyftpdlib serving rootFolder as "/" on a loopback
// address and a free port, stopped when the object goes (and killed with the test program if that crashes).
class FtpServer {
public:
    using Options = FtpServerOptions;

    explicit FtpServer(const QString& rootFolder, Options options = {});
    ~FtpServer();

    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    [[nodiscard]] const QString& host() const { return m_options.listenAddress; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const Options& options() const { return m_options; }

    // Every command line the server has received so far, in order, without the line end; the
    // password of PASS shows as "****". A line is recorded before the server answers it.
    [[nodiscard]] QList<QByteArray> transcript() const;
    void clearTranscript();
    // One line per file transfer the server has ended so far, as "RETR /path completed=1 bytes=N": N
    // is what the server sent, so a resumed transfer shows only the rest; completed=0 for one that
    // broke off.
    [[nodiscard]] QList<QByteArray> transferLog() const;

private:
    Options m_options;
    QTemporaryDir m_scratch; // the transcript lives here, outside the served folder
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace au::test
