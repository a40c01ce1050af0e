/*
 * Checks how updateServers() turns the update address of Davazire.inf and the deployment settings
 * into an ordered list of sources, the site's own first and the mirrors after it. No server is
 * started: the tests read the fields of the returned list. One test covers what FTP mirrors
 * inherit, a table of cases covers web and folder addresses, and the last covers addresses that
 * must be refused.
 */
#include "common/error.h"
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
    // Differs from FTP's usual 21, so a mirror that inherits it can be told from one that fell
    // back to a default.
    deployment.ftpPort = 2121;
    deployment.ftpTls.mode = Mode::Off;
    deployment.ftpTls.caFile = QStringLiteral("/etc/site/ca.pem");
    deployment.ftpTls.fingerprint = QByteArray(64, 'a');
    // Names only its host, so whatever else it ends up with must come from the site's settings;
    // the second mirror sets its own values to show that these win.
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

    // Stops the test here on a wrong count, because the indexing below would otherwise run past
    // the end of the list.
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
    // The authority file is inherited but the pin is not: a pin fits one certificate, and a mirror
    // may show another.
    EXPECT_TRUE(servers[1].tls.fingerprint.isEmpty());

    // The brackets keep the colons of the IPv6 host apart from the one before the port. The port
    // shows here, while the plain mirror's inherited 2121 does not appear in its address.
    EXPECT_EQ(servers[2].address, QStringLiteral("[fd00::7]:21"));
    EXPECT_EQ(servers[2].user, "mirrorsite");
    EXPECT_EQ(servers[2].password, "mirrorpw");
    EXPECT_EQ(servers[2].productDir, "/pub/yaodian/");
    // The mirror's tls flag raises the site's Off to Required.
    EXPECT_EQ(servers[2].tls.mode, Mode::Required);
    EXPECT_EQ(servers[2].tls.fingerprint, QByteArray(64, 'b'));

    // ftp:// keeps the TLS the site asks of its own server.
    deployment.ftpTls.mode = Mode::Explicit;
    EXPECT_EQ(updateServers("updates.example", deployment)[1].tls.mode, Mode::Explicit);
    // The mirror's tls flag is still set, yet the site's Explicit stays as it is; only Off was
    // replaced by Required above.
    EXPECT_EQ(updateServers("updates.example", deployment)[2].tls.mode, Mode::Explicit);
}

// The addresses of web servers and folders, as Davazire.inf's update or as a mirror: each is reached
// by its own kind, under TLS on 443 unless named, with no account of the FTP servers, and shown by
// its address.
struct AddressCase {
    const char* update;  // Davazire.inf's update
    const char* mirrors; // ftp_mirrors
    // 0 is the update address itself, 1 the first mirror.
    int server;          // which of the servers the row describes
    SourceKind kind;
    const char* host;
    // Compared for Https rows alone, so the 0 of the folder rows and the 21 of the FTP row are
    // there to fill the field.
    int port;
    const char* productDir;
    const char* address;
    bool pinnedBySite; // the site's ftp_tls_fingerprint applies
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.update << " + " << c.mirrors << " #" << c.server;
}

class Addressed : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addressed, IsReachedByItsKind)
{
    const AddressCase& c = GetParam();
    DeploymentSettings deployment;
    deployment.ftpUser = "site";
    deployment.ftpPassword = "sitepw";
    deployment.ftpTls.caFile = QStringLiteral("/etc/site/ca.pem");
    deployment.ftpTls.fingerprint = QByteArray(64, 'a');
    // Goes through the parser of ftp_mirrors, so a row covers the way from the setting's text to
    // the finished server.
    deployment.ftpMirrors = parseFtpMirrors(c.mirrors);
    const QList<UpdateServer> servers = updateServers(c.update, deployment);
    ASSERT_GT(servers.size(), c.server);
    const UpdateServer& server = servers[c.server];
    EXPECT_EQ(server.kind, c.kind);
    EXPECT_EQ(server.host, c.host);
    EXPECT_EQ(server.productDir, c.productDir);
    EXPECT_EQ(server.address, QString::fromUtf8(c.address));
    EXPECT_EQ(server.mirror, c.server > 0);
    // The site's account belongs to FTP servers. It is set above for every row, so a web server or
    // folder that picked it up would fail here.
    if (c.kind != SourceKind::Ftp) {
        EXPECT_TRUE(server.user.isEmpty());
        EXPECT_TRUE(server.password.isEmpty());
    }
    if (c.kind == SourceKind::Https) {
        EXPECT_EQ(server.port, c.port);
        // The row sets no TLS mode in the deployment; https alone must bring Required.
        EXPECT_EQ(server.tls.mode, Mode::Required);
        EXPECT_EQ(server.tls.caFile, QStringLiteral("/etc/site/ca.pem"));
        // The site's authority file holds for web mirrors as well, but its pin only for the update
        // address: the web.example rows expect it, the cdn.example mirror an empty one.
        EXPECT_EQ(server.tls.fingerprint, c.pinnedBySite ? QByteArray(64, 'a') : QByteArray());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Addressed,
    ::testing::Values(AddressCase{"https://web.example/pub/yaodian/", "", 0, SourceKind::Https, "web.example", 443,
                                  "/pub/yaodian/", "https://web.example/pub/yaodian/", true},
                      AddressCase{"HTTPS://web.example:8443", "", 0, SourceKind::Https, "web.example", 8443, "",
                                  "https://web.example:8443/", true},
                      AddressCase{"file:///media/usb/yaodian", "", 0, SourceKind::Folder, "", 0, "/media/usb/yaodian/",
                                  "file:///media/usb/yaodian/", false},
                      AddressCase{"updates.example", "https://cdn.example/qm%20xt/", 1, SourceKind::Https,
                                  "cdn.example", 443, "/qm xt/", "https://cdn.example/qm xt/", false},
                      AddressCase{"updates.example", "file://localhost/mnt/share/", 1, SourceKind::Folder, "", 0,
                                  "/mnt/share/", "file:///mnt/share/", false},
                      AddressCase{"updates.example", "https://cdn.example/p/", 0, SourceKind::Ftp, "updates.example",
                                  21, "", "updates.example", true}),
    [](const auto& caseInfo) { return std::to_string(caseInfo.index); });

TEST(UpdateServers, AnUpdateAddressThatCannotBeUsedIsRefusedNamingDavazire)
{
    // In turn: a user name inside the address, port 0, and a file address that names a host other
    // than localhost.
    for (const char* update : {"https://site@web.example/", "https://web.example:0/", "file://stick/x/"}) {
        try {
            (void)updateServers(update, DeploymentSettings{});
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // addresses are still tried.
            ADD_FAILURE() << update << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            // The message must name the file that holds the bad address, since the code E-SETTING
            // alone does not say where to look.
            EXPECT_TRUE(failure.text().contains(QLatin1String("Davazire.inf"))) << failure.what();
        }
    }
}

} // namespace
} // namespace au::test
