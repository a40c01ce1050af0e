#include "update/check/update_server.h"
#include "update/deployment/deployment_settings.h"

#include <gtest/gtest.h>

namespace au::test {
namespace {

using Mode = net::FtpTlsOptions::Mode;

// How each mirror of ftp_mirrors is reached: what it leaves out is the site's own server's, it never
// gets less protection than that server, and the site's pinned certificate is not asked of it.
TEST(UpdateServers, TheSitesServerFirstThenTheMirrorsWithWhatTheyLeaveOutTakenFromIt)
{
    DeploymentSettings deployment;
    deployment.ftpUser = "site";
    deployment.ftpPassword = "sitepw";
    deployment.ftpPort = 2121;
    deployment.ftpTls.mode = Mode::Off;
    deployment.ftpTls.caFile = QStringLiteral("/etc/site/ca.pem");
    deployment.ftpTls.fingerprint = QByteArray(64, 'a');
    FtpMirror plain;
    plain.host = "backup.example";
    FtpMirror own;
    own.host = "fd00::7";
    own.port = 21;
    own.productDir = "/pub/yaodian/";
    own.user = "mirrorsite";
    own.password = "mirrorpw";
    own.tls = true;
    own.tlsFingerprint = QByteArray(64, 'b');
    deployment.ftpMirrors = {plain, own};

    const QList<UpdateServer> servers = updateServers("updates.example", deployment);

    ASSERT_EQ(servers.size(), 3);
    EXPECT_EQ(servers[0].address, QStringLiteral("updates.example"));
    EXPECT_FALSE(servers[0].mirror);
    EXPECT_EQ(servers[0].tls.fingerprint, QByteArray(64, 'a'));

    EXPECT_EQ(servers[1].address, QStringLiteral("backup.example"));
    EXPECT_EQ(servers[1].port, 2121);
    EXPECT_EQ(servers[1].user, "site");
    EXPECT_EQ(servers[1].password, "sitepw");
    EXPECT_TRUE(servers[1].productDir.isEmpty());
    EXPECT_EQ(servers[1].tls.mode, Mode::Off);
    EXPECT_EQ(servers[1].tls.caFile, QStringLiteral("/etc/site/ca.pem"));
    EXPECT_TRUE(servers[1].tls.fingerprint.isEmpty());

    EXPECT_EQ(servers[2].address, QStringLiteral("[fd00::7]:21"));
    EXPECT_EQ(servers[2].user, "mirrorsite");
    EXPECT_EQ(servers[2].password, "mirrorpw");
    EXPECT_EQ(servers[2].productDir, "/pub/yaodian/");
    EXPECT_EQ(servers[2].tls.mode, Mode::Required);
    EXPECT_EQ(servers[2].tls.fingerprint, QByteArray(64, 'b'));

    // ftp:// keeps the TLS the site asks of its own server.
    deployment.ftpTls.mode = Mode::Explicit;
    EXPECT_EQ(updateServers("updates.example", deployment)[1].tls.mode, Mode::Explicit);
    EXPECT_EQ(updateServers("updates.example", deployment)[2].tls.mode, Mode::Explicit);
}

} // namespace
} // namespace au::test
