// TLS on the control connection (AUTH TLS, the handshake, the certificate or its pin) and on every data
// connection, which resumes the control connection's session.
#include "common/error.h"
#include "net/data_channel.h"
#include "net/ftp_client.h"
#include "net/ftp_operation.h"
#include "net/net_log.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>

namespace au::net {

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

Message FtpClient::certificateMismatch(const QSslSocket& socket) const
{
    if (m_tls.fingerprint.isEmpty()) {
        return {};
    }
    const QSslCertificate certificate = socket.peerCertificate();
    if (certificate.isNull()) {
        return AU_TR("ftp", "The FTP server showed no certificate, but one is pinned.");
    }
    const QByteArray got = certificate.digest(QCryptographicHash::Sha256).toHex();
    if (got != m_tls.fingerprint) {
        return AU_TR("ftp", "The FTP server's certificate has the SHA-256 fingerprint %1, not the pinned %2. If the "
                            "server's certificate was renewed on purpose, pin its new fingerprint.")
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
    if (const Message mismatch = certificateMismatch(*m_control); !mismatch.isEmpty()) {
        failLost(mismatch, reason::kFtpTls);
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
        const Message mismatch = certificateMismatch(socket);
        if (mismatch.isEmpty()) {
            channel.secured = true;
        } else {
            channel.tlsProblems.append(mismatch.shown());
        }
    });
    socket.startClientEncryption();
}

} // namespace au::net
