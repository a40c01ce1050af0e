#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace au::test {

// A throwaway certificate authority and a server certificate it signed for 127.0.0.1, ::1 and
// localhost (so not for 127.0.0.2), made once per test program with the openssl command; an expired
// certificate of the same; and a second authority that signed nothing the servers show.
struct TestCertificates {
    QString caFile;      // the authority's certificate (PEM)
    QString otherCaFile; // an authority the servers' certificate does not come from
    QString serverCertificate;
    QString serverKey;
    QString serverCombined;  // key and certificate in one PEM, as pure-ftpd and pyftpdlib take them
    QString expiredCombined; // the same for a certificate of the same name and authority that has expired
    QByteArray fingerprint;  // SHA-256 of the server certificate as `openssl x509 -fingerprint` prints it
    // A self-signed certificate for update.example.com alone, as a site makes one for a server it reaches by
    // address: no authority vouches for it and its name never matches, so only a pin accepts it.
    QString foreignNameCertificate;
    QString foreignNameKey;
    QString foreignNameCombined;
    QByteArray foreignNameFingerprintLine; // the whole line openssl prints: "sha256 Fingerprint=AB:CD:..."

    [[nodiscard]] static const TestCertificates& shared();
};

enum class TlsFtpServerKind { Vsftpd, PureFtpd };

// Whether the server speaks explicit TLS, which it then requires, or only in clear, as most sites' servers do.
enum class FtpServerProtection { Tls, Clear };

// Whether the account may change the served folder (upload, create folders, rename, delete), as a
// publisher's account does, or only read it, as the sites' accounts do.
enum class FtpServerAccess { ReadOnly, ReadWrite };

// Which certificate a server shows under TLS: the one the test authority signed for the loopback names,
// or the self-signed one for another name.
enum class FtpServerCertificate { SignedForLoopback, ForeignName };

// vsftpd or pure-ftpd, run in the foreground as root on 127.0.0.1 and a free port, serving rootFolder
// read-only. With TLS they require it for the login and for every data connection, and vsftpd also
// requires every data connection to resume the control connection's TLS session; in clear they offer no
// TLS at all. The servers die with the test program. rootFolder is made readable to the servers'
// unprivileged account. With ReadWrite the account may change what the unprivileged account may write
// (vsftpd refuses a writable root, so a test gives that account a folder below it). With
// connectionsPerAddress above 0, a further connection from the same address is answered 421 and closed
// (vsftpd's max_per_ip, pure-ftpd's --maxclientsperip), as servers limited per user or address do.
class TlsFtpServer {
public:
    TlsFtpServer(TlsFtpServerKind kind, const QString& rootFolder,
                 FtpServerProtection protection = FtpServerProtection::Tls,
                 FtpServerAccess access = FtpServerAccess::ReadOnly, int connectionsPerAddress = 0,
                 FtpServerCertificate certificate = FtpServerCertificate::SignedForLoopback);
    ~TlsFtpServer();

    TlsFtpServer(const TlsFtpServer&) = delete;
    TlsFtpServer& operator=(const TlsFtpServer&) = delete;

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const QByteArray& user() const { return m_user; }
    [[nodiscard]] const QByteArray& password() const { return m_password; }
    [[nodiscard]] QString name() const;
    // The session processes the server has not reaped yet (its child processes, ended or not). A server
    // limited per address counts each of them against the limit until it has reaped it.
    [[nodiscard]] int sessions() const;

private:
    void startVsftpd(const QString& rootFolder);
    void startPureFtpd(const QString& rootFolder);
    void run(const QString& program, const std::function<QStringList(quint16 port)>& argumentsFor);

    TlsFtpServerKind m_kind;
    FtpServerProtection m_protection;
    FtpServerAccess m_access;
    int m_connectionsPerAddress;
    FtpServerCertificate m_certificate;
    QTemporaryDir m_scratch;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_user;
    QByteArray m_password;
};

// Relays the connections made to its port to a server's port on 127.0.0.1 and records every byte the
// clients sent: what the server received on the wire, before any decryption.
class RecordingProxy {
public:
    explicit RecordingProxy(quint16 targetPort);
    ~RecordingProxy();

    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QByteArray received() const;

private:
    QTemporaryDir m_scratch;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace au::test
