// Explicit TLS against the servers sites run (vsftpd, which demands that every data connection resume
// the control connection's session, and pure-ftpd), in both modes; and every way it must be refused.
#include "common/error.h"
#include "common/tls_fingerprint.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"

#include <QFile>

#include <algorithm>

namespace {

using au::NetFailure;
using au::net::FtpTlsOptions;
using au::net::ListEntry;
using au::test::FtpClientTest;
using au::test::FtpServerOptions;
using au::test::RecordingProxy;
using au::test::TestCertificates;
using au::test::TlsFtpServer;
using au::test::TlsFtpServerKind;
using Mode = FtpTlsOptions::Mode;

QByteArray bareFingerprint()
{
    return TestCertificates::shared().fingerprint.toLower().replace(":", "");
}

QByteArray foreignNamePin()
{
    return au::parseTlsFingerprint(TestCertificates::shared().foreignNameFingerprintLine).value();
}

// How the client trusts the server: by the authority, by the pin of the certificate signed for the
// loopback names, or by the pin of a self-signed certificate for another name, which nothing but the pin
// accepts.
enum class Trust { CaFile, Fingerprint, PinForeignName };

struct TransferCase {
    const char* name;
    TlsFtpServerKind server;
    bool passive;
    Mode mode;
    Trust trust;
};

class FtpTlsTransferTest : public FtpClientTest, public ::testing::WithParamInterface<TransferCase> {};

// A listing, sizes and fetches over TLS, the control connection relayed by a proxy that records what
// the server received: the account never crosses the wire in clear.
TEST_P(FtpTlsTransferTest, ListsSizesAndFetchesWithNothingInClear)
{
    const TransferCase& c = GetParam();
    const QByteArray large = au::test::patternBytes(3 * 1024 * 1024 + 17);
    serve(QStringLiteral("sub/large.bin"), large);
    serve(QStringLiteral("sub/small.txt"), "small");
    const TlsFtpServer server(c.server, m_served.path(), au::test::FtpServerProtection::Tls,
                              au::test::FtpServerAccess::ReadOnly, 0,
                              c.trust == Trust::PinForeignName ? au::test::FtpServerCertificate::ForeignName
                                                               : au::test::FtpServerCertificate::SignedForLoopback);
    const RecordingProxy proxy(server.port());

    FtpTlsOptions tls{.mode = c.mode};
    if (c.trust == Trust::CaFile) {
        tls.caFile = TestCertificates::shared().caFile;
    } else {
        tls.fingerprint = c.trust == Trust::Fingerprint ? bareFingerprint() : foreignNamePin();
    }
    m_client.setTls(tls);
    m_client.setPassive(c.passive);
    m_client.setTimeout(std::chrono::seconds(10));
    m_client.connect(QStringLiteral("127.0.0.1"), proxy.port(), server.user(), server.password());
    EXPECT_TRUE(m_client.protection().startsWith(QLatin1String("tls 1."))) << m_client.protection().toStdString();

    m_client.changeDir("/sub");
    QList<ListEntry> entries = m_client.list();
    std::sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, "large.bin");
    EXPECT_EQ(entries[0].size, large.size());
    EXPECT_EQ(m_client.size("/sub/large.bin"), large.size());
    m_client.get("/sub/large.bin", localPath(QStringLiteral("large.bin")), false, false);
    m_client.get("/sub/small.txt", localPath(QStringLiteral("small.txt")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("large.bin"))), large);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("small.txt"))), "small");
    // A fetch that continues a local file: the server takes REST on the protected connection and sends
    // the rest on a data connection that resumes the session like any other.
    const QString resumed = localPath(QStringLiteral("resumed.bin"));
    au::test::writeFile(resumed, large.first(large.size() / 2));
    EXPECT_EQ(m_client.get("/sub/large.bin", resumed, false, true), large.size() / 2);
    EXPECT_EQ(au::test::readFile(resumed), large);
    m_client.quit();

    const QByteArray wire = proxy.received();
    EXPECT_TRUE(wire.startsWith("AUTH TLS\r\n")) << wire.left(40).toStdString();
    EXPECT_GT(wire.size(), 100);
    for (const QByteArray& secret : {QByteArray("USER"), QByteArray("PASS"), server.user(), server.password(),
                                     QByteArray("RETR"), QByteArray("large.bin")}) {
        EXPECT_FALSE(wire.contains(secret)) << secret.toStdString() << " crossed the wire in clear";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpTlsTransferTest,
    ::testing::Values(TransferCase{"VsftpdPassive", TlsFtpServerKind::Vsftpd, true, Mode::Explicit, Trust::CaFile},
                      TransferCase{"VsftpdActive", TlsFtpServerKind::Vsftpd, false, Mode::Required, Trust::CaFile},
                      TransferCase{"VsftpdPinned", TlsFtpServerKind::Vsftpd, true, Mode::Required, Trust::Fingerprint},
                      TransferCase{"PureFtpdPassive", TlsFtpServerKind::PureFtpd, true, Mode::Required, Trust::CaFile},
                      TransferCase{"PureFtpdActive", TlsFtpServerKind::PureFtpd, false, Mode::Explicit,
                                   Trust::Fingerprint},
                      // The pin holds on every data connection, whatever name the certificate was made for.
                      TransferCase{"VsftpdPinnedForeignNamePassive", TlsFtpServerKind::Vsftpd, true, Mode::Required,
                                   Trust::PinForeignName},
                      TransferCase{"VsftpdPinnedForeignNameActive", TlsFtpServerKind::Vsftpd, false, Mode::Required,
                                   Trust::PinForeignName},
                      TransferCase{"PureFtpdPinnedForeignNamePassive", TlsFtpServerKind::PureFtpd, true, Mode::Required,
                                   Trust::PinForeignName},
                      TransferCase{"PureFtpdPinnedForeignNameActive", TlsFtpServerKind::PureFtpd, false, Mode::Explicit,
                                   Trust::PinForeignName}),
    [](const ::testing::TestParamInfo<TransferCase>& tested) { return std::string(tested.param.name); });

struct RefusalCase {
    const char* name;
    FtpServerOptions server;
    FtpTlsOptions tls;
    const char* reason;                 // part of the failure's text
    QList<QByteArray> transcriptPrefix; // what the server received, from the start
    const char* code = "E-FTP-TLS";     // the failure's reason code
};

class FtpTlsRefusalTest : public FtpClientTest, public ::testing::WithParamInterface<RefusalCase> {};

// The connection is refused before the account is sent, and nothing is fetched.
TEST_P(FtpTlsRefusalTest, RefusesAndSendsNoAccount)
{
    const RefusalCase& c = GetParam();
    FtpServerOptions options = c.server;
    if (options.tlsCertificate == QLatin1String("server")) {
        options.tlsCertificate = TestCertificates::shared().serverCombined;
    } else if (options.tlsCertificate == QLatin1String("expired")) {
        options.tlsCertificate = TestCertificates::shared().expiredCombined;
    }
    FtpTlsOptions tls = c.tls;
    if (tls.caFile == QLatin1String("ca")) {
        tls.caFile = TestCertificates::shared().caFile;
    } else if (tls.caFile == QLatin1String("other")) {
        tls.caFile = TestCertificates::shared().otherCaFile;
    }
    serve(QStringLiteral("f.bin"), "five!");
    startServer(options);
    m_client.setTls(tls);
    m_client.setPassive(true);
    QString failure;
    QString code;
    try {
        connectClient();
        m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
    } catch (const NetFailure& e) {
        failure = e.text();
        code = e.reasonCode().text();
    }
    EXPECT_TRUE(failure.contains(QLatin1String(c.reason))) << failure.toStdString();
    EXPECT_EQ(code, QLatin1String(c.code)) << failure.toStdString();
    const QString local = localPath(QStringLiteral("f.bin"));
    EXPECT_TRUE(!QFile::exists(local) || au::test::readFile(local).isEmpty());
    const QList<QByteArray> transcript = m_server->transcript();
    EXPECT_EQ(transcript.mid(0, c.transcriptPrefix.size()), c.transcriptPrefix) << transcript.join(" | ").toStdString();
    if (c.transcriptPrefix == QList<QByteArray>{"AUTH TLS"}) {
        EXPECT_EQ(transcript, c.transcriptPrefix);
    }
}

const QByteArray wrongFingerprint(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpTlsRefusalTest,
    ::testing::Values(
        RefusalCase{"NoTlsUnderRequired", {}, {.mode = Mode::Required}, "does not offer TLS", {"AUTH TLS"}},
        RefusalCase{"NoTlsUnderExplicit", {}, {.mode = Mode::Explicit}, "does not offer TLS", {"AUTH TLS"}},
        RefusalCase{"WrongFingerprint",
                    {.tlsCertificate = QStringLiteral("server")},
                    {.mode = Mode::Explicit, .fingerprint = wrongFingerprint},
                    "not the pinned aaaa",
                    {"AUTH TLS"}},
        RefusalCase{"UntrustedBySystemStore",
                    {.tlsCertificate = QStringLiteral("server")},
                    {.mode = Mode::Required},
                    "its certificate was refused",
                    {"AUTH TLS"}},
        RefusalCase{"SignedByAnotherAuthority",
                    {.tlsCertificate = QStringLiteral("server")},
                    {.mode = Mode::Explicit, .caFile = QStringLiteral("other")},
                    "its certificate was refused",
                    {"AUTH TLS"}},
        // A certificate from the trusted authority, valid, but for other names than the one the client
        // reached: the server is taken for what its certificate names only when the name matches.
        RefusalCase{
            "HostNameNotInCertificate",
            {.listenAddress = QStringLiteral("127.0.0.2"), .tlsCertificate = QStringLiteral("server")},
            {.mode = Mode::Explicit, .caFile = QStringLiteral("ca")},
            "its certificate was refused: The host name did not match any of the valid hosts for this certificate",
            {"AUTH TLS"}},
        RefusalCase{"ExpiredCertificate",
                    {.tlsCertificate = QStringLiteral("expired")},
                    {.mode = Mode::Explicit, .caFile = QStringLiteral("ca")},
                    "its certificate was refused: The certificate has expired",
                    {"AUTH TLS"}},
        RefusalCase{"DataConnectionInClear",
                    {.tlsCertificate = QStringLiteral("server"), .tlsDataClear = true},
                    {.mode = Mode::Explicit, .caFile = QStringLiteral("ca")},
                    "not protected by TLS",
                    {"AUTH TLS", "USER tester", "PASS ****", "PBSZ 0", "PROT P", "TYPE I"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& tested) { return std::string(tested.param.name); });

class FtpTlsWrongPinTest : public FtpClientTest, public ::testing::WithParamInterface<TlsFtpServerKind> {};

// A self-signed certificate for another name and a pin that is not its own: the control connection is
// refused after the handshake, before the account, and nothing is fetched. Without a pin the same
// certificate is refused for its name and its missing authority.
TEST_P(FtpTlsWrongPinTest, RefusesTheControlConnectionAndFetchesNothing)
{
    serve(QStringLiteral("f.bin"), "five!");
    const TlsFtpServer server(GetParam(), m_served.path(), au::test::FtpServerProtection::Tls,
                              au::test::FtpServerAccess::ReadOnly, 0, au::test::FtpServerCertificate::ForeignName);
    for (const QByteArray& pin : {wrongFingerprint, QByteArray()}) {
        m_client.setTls({.mode = Mode::Required, .fingerprint = pin});
        m_client.setPassive(true);
        QString failure;
        try {
            m_client.connect(QStringLiteral("127.0.0.1"), server.port(), server.user(), server.password());
            m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
        } catch (const NetFailure& e) {
            failure = e.text();
        }
        EXPECT_TRUE(failure.contains(pin.isEmpty() ? QLatin1String("its certificate was refused")
                                                   : QLatin1String("not the pinned aaaa")))
            << failure.toStdString();
        EXPECT_FALSE(m_client.connected());
        EXPECT_FALSE(QFile::exists(localPath(QStringLiteral("f.bin"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpTlsWrongPinTest,
                         ::testing::Values(TlsFtpServerKind::Vsftpd, TlsFtpServerKind::PureFtpd),
                         [](const ::testing::TestParamInfo<TlsFtpServerKind>& tested) {
                             return tested.param == TlsFtpServerKind::Vsftpd ? std::string("Vsftpd")
                                                                             : std::string("PureFtpd");
                         });

} // namespace
