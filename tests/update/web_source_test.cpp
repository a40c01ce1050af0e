// Updates from a web server over https (nginx, HTTP/2, the test authority's certificate), through a
// proxy (tinyproxy), and from a folder, as a site without FTP meets them; and what a lying web server, a
// redirect away from https and a link on a stick get.
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "harness/web_servers.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "verify/sha256.h"
#include "web_source_fixture.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <cstring>
#include <memory>

namespace au::test {
namespace {

// Where the release comes from, and what shows that it came that way.
enum class Way { Https, HttpsMirror, HttpsThroughProxy, Folder };

struct WayCase {
    const char* name;
    Way way;
};

void PrintTo(const WayCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateFrom : public WebSource, public ::testing::WithParamInterface<WayCase> {};

// A whole update: the files installed, the script run once, version_log and Davazire.inf as after an
// update over FTP, and the files asked for over HTTP/2 (through the proxy when one is named).
TEST_P(UpdateFrom, InstallsTheReleaseAsOverFtp)
{
    publishReleaseTwo(m_product);
    const Way way = GetParam().way;
    std::unique_ptr<WebServer> web;
    std::unique_ptr<WebProxy> proxy;
    const auto unsetProxy = qScopeGuard([] { qunsetenv("https_proxy"); });
    if (way == Way::Folder) {
        useDatabaseWithUpdate("file://" + QFile::encodeName(m_product.path(QByteArray())));
    } else {
        web = std::make_unique<WebServer>(m_serverRoot);
        if (way == Way::HttpsMirror) {
            // The site's FTP server is down; the mirror is a web server with the product elsewhere.
            m_deployment.ftpPort = 1;
            QDir().mkpath(m_root.path() + QStringLiteral("/web/pub"));
            ASSERT_TRUE(QFile::link(m_product.path(QByteArray()), m_root.path() + QStringLiteral("/web/pub/yaodian")));
            web = std::make_unique<WebServer>(m_root.path() + QStringLiteral("/web"));
            m_deployment.ftpMirrors = parseFtpMirrors(QByteArray(web->origin() + "/pub/yaodian/"));
            useDatabaseWithUpdate("127.0.0.1");
        } else {
            if (way == Way::HttpsThroughProxy) {
                proxy = std::make_unique<WebProxy>();
                qputenv("https_proxy", "127.0.0.1:" + QByteArray::number(proxy->port()));
            }
            useDatabaseWithUpdate(web->origin() + "/product/");
        }
    }

    EXPECT_TRUE(checkAndDownload()) << updater().lastCheckFailure().toStdString() << " | "
                                    << rowStatuses().join(QLatin1Char('|')).toStdString();
    expectReleaseTwoInstalled();
    if (web) {
        const QByteArray folder = way == Way::HttpsMirror ? "/pub/yaodian/" : "/product/";
        EXPECT_EQ(gets(*web, folder + "bin/prog.exe"), QList<QByteArray>{"HTTP/2.0 200 17 -"});
        EXPECT_EQ(gets(*web, folder + "SHA256SUMS").size(), 1);
    }
    if (proxy) {
        EXPECT_FALSE(proxy->tunnels().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdateFrom,
                         ::testing::Values(WayCase{"https", Way::Https}, WayCase{"https_mirror", Way::HttpsMirror},
                                           WayCase{"https_through_a_proxy", Way::HttpsThroughProxy},
                                           WayCase{"folder", Way::Folder}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A part left by a killed run (the part and its record, as such a run leaves them) is continued with a
// Range request: nginx sends only the rest, and the file installed is the signed one.
TEST_F(WebSource, APartLeftBehindIsContinuedWithARange)
{
    constexpr qint64 kSize = 8LL << 20;
    constexpr qint64 kHalf = kSize / 2;
    const QByteArray content = bigContent(kSize);
    publishReleaseTwo(m_product, content);
    WebServer web(m_serverRoot);
    useDatabaseWithUpdate(web.origin() + "/product/");
    QDir().mkpath(appFile(QStringLiteral("Update")));
    writeFile(appFile(QStringLiteral("Update/prog.exe.autoupdate-part")), content.first(kHalf));
    writeFile(appFile(QStringLiteral("Update/prog.exe.autoupdate-part-sha256")),
              verify::digestToHex(verify::Sha256::of(content)) + ' ' + QByteArray::number(kSize) + '\n');

    EXPECT_TRUE(checkAndDownload()) << rowStatuses().join(QLatin1Char('|')).toStdString();

    EXPECT_EQ(gets(web, "/product/bin/prog.exe"),
              QList<QByteArray>{"HTTP/2.0 206 " + QByteArray::number(kSize - kHalf) +
                                " bytes=" + QByteArray::number(kHalf) + '-'});
    expectReleaseTwoInstalled(content);
}

// What a hostile or mistaken source does, and where the update ends.
enum class Hostile {
    TamperedVersionIni, // the check passes the server over and takes the next mirror
    TamperedProgram,    // the download refuses: nothing is installed
    RedirectToHttp,     // refused with what to do
    FolderLinkOutside,  // a file of the folder is a link to a file outside it, with the signed bytes
    FolderIsALink,      // the folder named is itself a link to elsewhere
};

struct HostileCase {
    const char* name;
    Hostile hostile;
    const char* code; // of the reason in the check's or the download's failure; empty: none
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileSource : public WebSource, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileSource, ChangesNothingOrTakesTheNextMirror)
{
    const HostileCase& c = GetParam();
    publishReleaseTwo(m_product);
    writeFile(m_decoy, "program version 2");
    const QString tampered = m_root.path() + QStringLiteral("/tampered");
    // Other bytes of the signed length: only the digest tells them apart.
    writeFile(tampered, "program version 3");
    std::unique_ptr<WebServer> web;
    std::unique_ptr<WebServer> goodMirror;
    switch (c.hostile) {
    case Hostile::TamperedVersionIni:
        web = std::make_unique<WebServer>(m_serverRoot, "location = /product/version.ini { alias " +
                                                            QFile::encodeName(tampered) + "; }");
        goodMirror = std::make_unique<WebServer>(m_serverRoot);
        m_deployment.ftpMirrors = parseFtpMirrors(QByteArray(goodMirror->origin() + "/product/"));
        useDatabaseWithUpdate(web->origin() + "/product/");
        break;
    case Hostile::TamperedProgram:
        web = std::make_unique<WebServer>(m_serverRoot, "location = /product/bin/prog.exe { alias " +
                                                            QFile::encodeName(tampered) + "; }");
        useDatabaseWithUpdate(web->origin() + "/product/");
        break;
    case Hostile::RedirectToHttp:
        web = std::make_unique<WebServer>(
            m_serverRoot, "location = /product/SHA256SUMS { return 301 http://127.0.0.1:1/SHA256SUMS; }");
        useDatabaseWithUpdate(web->origin() + "/product/");
        break;
    case Hostile::FolderLinkOutside:
        ASSERT_TRUE(QFile::remove(m_product.path("bin/prog.exe")));
        ASSERT_TRUE(QFile::link(m_decoy, m_product.path("bin/prog.exe")));
        useDatabaseWithUpdate("file://" + QFile::encodeName(m_product.path(QByteArray())));
        break;
    case Hostile::FolderIsALink:
        ASSERT_TRUE(QFile::link(m_product.path(QByteArray()), m_root.path() + QStringLiteral("/stick")));
        useDatabaseWithUpdate("file://" + QFile::encodeName(m_root.path()) + "/stick/");
        break;
    }
    std::map<QString, QByteArray> before = picture();

    updater().FormCreate();
    bool installed = false;
    if (updater().lastCheckOutcome() == Updater::CheckOutcome::UpdatesAvailable) {
        // What the check staged stands; the download must change nothing of it.
        before = picture();
        installed = updater().download();
    }

    if (c.hostile == Hostile::TamperedVersionIni) {
        EXPECT_TRUE(installed) << updater().lastCheckFailure().toStdString();
        expectReleaseTwoInstalled();
        EXPECT_TRUE(gets(*web, "/product/bin/prog.exe").isEmpty());
        EXPECT_EQ(gets(*goodMirror, "/product/bin/prog.exe").size(), 1);
        return;
    }
    EXPECT_FALSE(installed);
    QString reason = updater().lastCheckFailure() + updater().notInstalledReason().english();
    for (const DownloadRow& row : updater().form().downloadRows()) {
        reason += QLatin1Char('|') + row.reason;
    }
    EXPECT_TRUE(reason.contains(QLatin1String(c.code))) << reason.toStdString();
    if (c.hostile == Hostile::RedirectToHttp) {
        EXPECT_TRUE(reason.contains(QLatin1String("redirect only to https"))) << reason.toStdString();
    }
    // Nothing outside the staging folder changed, and nothing of the release stayed in it (a failed
    // download empties it, the manifests of the check included).
    const auto outsideStaging = [](std::map<QString, QByteArray> entries) {
        std::erase_if(entries, [](const auto& entry) { return entry.first.startsWith(QStringLiteral("Update/")); });
        return entries;
    };
    const std::map<QString, QByteArray> after = picture();
    EXPECT_EQ(outsideStaging(after), outsideStaging(before));
    for (const auto& [name, entry] : after) {
        EXPECT_TRUE(!name.startsWith(QStringLiteral("Update/")) || entry == "<folder>") << name.toStdString();
    }
    EXPECT_TRUE(m_started.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sources, HostileSource,
                         ::testing::Values(HostileCase{"tampered_version_ini_next_mirror", Hostile::TamperedVersionIni,
                                                       ""},
                                           HostileCase{"tampered_program", Hostile::TamperedProgram, "E-SIG-DIGEST"},
                                           HostileCase{"redirect_to_http", Hostile::RedirectToHttp, "E-FTP-TLS"},
                                           HostileCase{"folder_link_outside", Hostile::FolderLinkOutside, "E-PATH"},
                                           HostileCase{"folder_is_a_link", Hostile::FolderIsALink, "E-PATH"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
} // namespace au::test
