// A whole update over explicit TLS, from the site's autoupdate.ini to the installed file, against the
// servers sites run, in both data connection modes.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "update/cli/command_line.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace au::test {
namespace {

struct TlsUpdateCase {
    const char* name;
    TlsFtpServerKind server;
    bool passive;
    const char* mode; // the ftp_tls setting
};

class TlsUpdate : public UpdateTest, public ::testing::WithParamInterface<TlsUpdateCase> {};

TEST_P(TlsUpdate, UpdatesOverTlsWithNothingInClear)
{
    const TlsUpdateCase& c = GetParam();
    m_product.version(3, 1);
    m_product.file("bin/prog.exe", "new program, carried under TLS");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    const TlsFtpServer server(c.server, m_serverRoot);
    const RecordingProxy proxy(server.port());
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=" + server.user() +
                  "\r\nftp_password=" + ScrambleText(server.password(), m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(proxy.port()) + "\r\nftp_passive=" + (c.passive ? "1" : "0") +
                  "\r\nftp_tls=" + c.mode + "\r\nftp_tls_ca=" + TestCertificates::shared().caFile.toLocal8Bit() +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    writeDavazire(2, {}, "[System_usestring]\r\nSys_name=prog.exe\r\n");

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("ftp: tls 1.3"))) << m_out.toStdString();

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("row: bin/prog.exe\t") + texts::rowDone())) << m_out.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program, carried under TLS");

    const QByteArray wire = proxy.received();
    EXPECT_TRUE(wire.startsWith("AUTH TLS\r\n"));
    for (const QByteArray& clear :
         {QByteArray("USER"), QByteArray("PASS"), server.password(), QByteArray("RETR"), QByteArray("version.ini")}) {
        EXPECT_FALSE(wire.contains(clear)) << clear.toStdString() << " crossed the wire in clear";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsUpdate,
    ::testing::Values(TlsUpdateCase{"VsftpdPassive", TlsFtpServerKind::Vsftpd, true, "explicit"},
                      TlsUpdateCase{"VsftpdActive", TlsFtpServerKind::Vsftpd, false, "required"},
                      TlsUpdateCase{"PureFtpdPassive", TlsFtpServerKind::PureFtpd, true, "required"},
                      TlsUpdateCase{"PureFtpdActive", TlsFtpServerKind::PureFtpd, false, "explicit"}),
    [](const ::testing::TestParamInfo<TlsUpdateCase>& tested) { return std::string(tested.param.name); });

struct PinnedUpdateCase {
    const char* name;
    TlsFtpServerKind server;
    bool passive;
};

class PinnedUpdate : public UpdateTest, public ::testing::WithParamInterface<PinnedUpdateCase> {};

// A self-signed certificate for another name than the server's address, pinned with the line openssl
// prints: the check and every data connection of the download take it. A pin that is not its own is
// refused on the control connection, and the installation stays as it was.
TEST_P(PinnedUpdate, APinHoldsOnEveryConnectionAndAWrongOneChangesNothing)
{
    const PinnedUpdateCase& c = GetParam();
    m_product.version(3, 1);
    m_product.file("bin/prog.exe", "new program, under a pinned certificate");
    m_product.file("data/table.dat", "a data file of release 3");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"data/table.dat", "data"}});
    m_product.sign(releaseKey());
    const TlsFtpServer server(c.server, m_serverRoot, FtpServerProtection::Tls, FtpServerAccess::ReadOnly, 0,
                              FtpServerCertificate::ForeignName);
    const auto settings = [&](const QByteArray& pin) {
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  "[deployment]\r\nftp_user=" + server.user() +
                      "\r\nftp_password=" + ScrambleText(server.password(), m_deployment.scrambleKey) +
                      "\r\nftp_port=" + QByteArray::number(server.port()) + "\r\nftp_passive=" +
                      (c.passive ? "1" : "0") + "\r\nftp_tls=required\r\nftp_tls_fingerprint=" + pin +
                      "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\nrecheck_wait=0\r\n");
    };
    writeDavazire(2, {}, "[System_usestring]\r\nSys_name=prog.exe\r\n");

    settings("sha256 Fingerprint=" + QByteArray(32, '\xab').toHex(':').toUpper());
    // As every start of the updater leaves them.
    QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
    const std::map<QString, QByteArray> before = installationSnapshot(m_appDir);
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 1) << m_out.toStdString();
    EXPECT_TRUE(m_err.contains(QLatin1String("E-FTP-TLS"))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QLatin1String("not the pinned"))) << m_err.toStdString();
    std::map<QString, QByteArray> after = installationSnapshot(m_appDir);
    after.erase(QStringLiteral("autoupdate.log"));
    std::map<QString, QByteArray> expected = before;
    expected.erase(QStringLiteral("autoupdate.log"));
    EXPECT_EQ(after, expected);

    settings(TestCertificates::shared().foreignNameFingerprintLine);
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("row: data/table.dat\t") + texts::rowDone())) << m_out.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program, under a pinned certificate");
    EXPECT_EQ(readFile(appFile(QStringLiteral("data/table.dat"))), "a data file of release 3");
}

INSTANTIATE_TEST_SUITE_P(Servers, PinnedUpdate,
                         ::testing::Values(PinnedUpdateCase{"VsftpdActive", TlsFtpServerKind::Vsftpd, false},
                                           PinnedUpdateCase{"VsftpdPassive", TlsFtpServerKind::Vsftpd, true},
                                           PinnedUpdateCase{"PureFtpdActive", TlsFtpServerKind::PureFtpd, false},
                                           PinnedUpdateCase{"PureFtpdPassive", TlsFtpServerKind::PureFtpd, true}),
                         [](const ::testing::TestParamInfo<PinnedUpdateCase>& tested) {
                             return std::string(tested.param.name);
                         });

// The site's own server shows an expired certificate: the check sends it no account and goes on to the
// mirror, reached under TLS with an account of its own, from which the update is downloaded.
TEST_F(UpdateTest, AServerWhoseCertificateFailsIsPassedOverForTheMirror)
{
    m_product.version(3, 1);
    m_product.file("bin/prog.exe", "from the site's server");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    FtpServer::Options expired;
    expired.tlsCertificate = TestCertificates::shared().expiredCombined;
    startServer(expired);
    const QString mirrorRoot = m_root.path() + QStringLiteral("/mirror");
    const ProductFolder mirrorProduct(mirrorRoot + QStringLiteral("/product"));
    mirrorProduct.version(3, 1);
    mirrorProduct.file("bin/prog.exe", "from the mirror, under TLS");
    mirrorProduct.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    mirrorProduct.sign(releaseKey());
    const TlsFtpServer mirror(TlsFtpServerKind::PureFtpd, mirrorRoot);
    const RecordingProxy proxy(mirror.port());
    writeFile(
        appFile(QStringLiteral("autoupdate.ini")),
        "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
            "\r\nftp_port=" + QByteArray::number(m_server->port()) +
            "\r\nftp_passive=1\r\nftp_tls=required\r\nftp_tls_ca=" + TestCertificates::shared().caFile.toLocal8Bit() +
            "\r\nftp_mirrors=ftps://" + mirror.user() + "@127.0.0.1:" + QByteArray::number(proxy.port()) +
            "\r\nftp_mirror_password_1=" + ScrambleText(mirror.password(), m_deployment.scrambleKey) +
            "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    writeDavazire(2, {}, "[System_usestring]\r\nSys_name=prog.exe\r\n");

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("server: 127.0.0.1:%1").arg(proxy.port()))) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("ftp: tls 1.3"))) << m_out.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "from the mirror, under TLS");
    for (const QByteArray& line : m_server->transcript()) {
        EXPECT_FALSE(line.startsWith("USER") || line.startsWith("PASS")) << line.toStdString();
    }
    const QByteArray wire = proxy.received();
    EXPECT_TRUE(wire.startsWith("AUTH TLS\r\n"));
    EXPECT_FALSE(wire.contains(mirror.password()));
}

} // namespace
} // namespace au::test
