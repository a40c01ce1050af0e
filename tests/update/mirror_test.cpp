#include "common/log_file.h"
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <memory>

namespace au::test {
namespace {

using Outcome = Updater::CheckOutcome;

constexpr std::int64_t kDay = 24 * 60 * 60;

// The site's own server (m_server over m_product) and mirrors, each a pyftpdlib of its own over a folder
// of its own, with the product in the folder the mirror's entry names.
class Mirrors : public UpdateTest {
protected:
    struct Mirror {
        QString root;
        std::unique_ptr<ProductFolder> product;
        std::unique_ptr<FtpServer> server;
        [[nodiscard]] QList<QByteArray> retrieved() const
        {
            QList<QByteArray> paths;
            for (const QByteArray& line : server->transcript()) {
                if (line.startsWith("RETR ")) {
                    paths.append(line.mid(5));
                }
            }
            return paths;
        }
    };

    // A mirror holding the product below productDir ("/pub/yaodian/"; empty: the site's productdir),
    // reached with the site's account or, given user, with an account of its own.
    Mirror& addMirror(const QByteArray& productDir, const QByteArray& user = {}, const QByteArray& password = {})
    {
        auto mirror = std::make_unique<Mirror>();
        mirror->root = m_root.path() + QStringLiteral("/mirror") + QString::number(m_mirrors.size() + 1);
        const QByteArray folder = productDir.isEmpty() ? QByteArray("/product/") : productDir;
        mirror->product = std::make_unique<ProductFolder>(mirror->root + QString::fromLatin1(folder.chopped(1)));
        FtpServer::Options options;
        if (!user.isEmpty()) {
            options.user = user;
            options.password = password;
        }
        mirror->server = std::make_unique<FtpServer>(mirror->root, options);
        FtpMirror entry;
        entry.host = "127.0.0.1";
        entry.port = mirror->server->port();
        entry.productDir = productDir;
        if (!user.isEmpty()) {
            entry.user = user;
            entry.password = password;
        }
        m_deployment.ftpMirrors.append(entry);
        m_mirrors.push_back(std::move(mirror));
        return *m_mirrors.back();
    }

    // Release <version> of the product: one program file, named by the manifest of that version, signed
    // issuedAgo seconds ago.
    static void publish(const ProductFolder& product, int version, std::int64_t issuedAgo = 0)
    {
        product.version(version, 1);
        product.manifest(QByteArray::number(version) + ".ini", {{"bin/prog.exe", "BIN"}});
        product.file("bin/prog.exe", "program " + QByteArray::number(version));
        verify::ReleaseStatement statement = product.statement();
        statement.issuedAt -= issuedAgo;
        product.signAs(releaseKey(), statement);
    }

    // The installation accepted, at an earlier check, a release signed this long ago.
    void acceptedReleaseSigned(std::int64_t ago)
    {
        verify::ReleaseStatement statement = m_product.statement();
        statement.softwareVersion = 9;
        statement.issuedAt -= ago;
        writeFile(appFile(QStringLiteral(".autoupdate-release")), statement.format() + '\n');
    }

    // The installation as a check may not change it: its log grows whatever happens. The folders the
    // create handler makes exist from an earlier run.
    [[nodiscard]] std::map<QString, QByteArray> picture() const
    {
        QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
        std::map<QString, QByteArray> entries = installationSnapshot(m_appDir);
        entries.erase(QStringLiteral("autoupdate.log"));
        return entries;
    }

    // Takes a picture of the installation when the check first logs into server: what the servers before
    // it left behind. Compared with the picture before the check, it shows their refusals changed nothing.
    void pictureWhenLoggingInto(const FtpServer& server)
    {
        m_processEvents = [this, &server] {
            if (m_atLogin.empty() && server.transcript().contains("PASS ****")) {
                m_atLogin = picture();
            }
        };
    }

    [[nodiscard]] QByteArray log() const { return readFile(appFile(QStringLiteral("autoupdate.log"))); }

    std::vector<std::unique_ptr<Mirror>> m_mirrors;
    std::map<QString, QByteArray> m_atLogin;
};

// What is wrong with the site's own server: it does not answer (nothing listens on its port), it refuses
// the site's login (530), or it lacks version.ini (550).
enum class PrimaryFault { Down, RefusesTheLogin, LacksVersionIni };

struct PrimaryCase {
    const char* name;
    PrimaryFault fault;
    const char* code; // of the reason the site's server was passed over for
};

void PrintTo(const PrimaryCase& c, std::ostream* os)
{
    *os << c.name;
}

class PrimaryPassedOver : public Mirrors, public ::testing::WithParamInterface<PrimaryCase> {};

// The mirror, with an account of its own and the product in another folder, gives the release, and the
// download fetches from it.
TEST_P(PrimaryPassedOver, TheMirrorGivesTheReleaseAndTheDownloadUsesIt)
{
    const PrimaryFault fault = GetParam().fault;
    if (fault == PrimaryFault::Down) {
        m_deployment.ftpPort = 1; // nothing listens there
    } else {
        publish(m_product, 10);
        FtpServer::Options options;
        if (fault == PrimaryFault::RefusesTheLogin) {
            options.password = "not the site's";
        } else {
            ASSERT_TRUE(QFile::remove(m_product.path("version.ini")));
        }
        startServer(options);
    }
    Mirror& mirror = addMirror("/pub/yaodian/", "mirrorsite", "m1rror");
    publish(*mirror.product, 10);
    writeDavazire(7);
    const auto before = picture();
    pictureWhenLoggingInto(*mirror.server);
    const LogFile logFile(m_appDir, false);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(m_atLogin, before);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(mirror.server->port());
    EXPECT_EQ(updater().serverInUse(), address);
    EXPECT_EQ(updater().form().serverAddress(), QStringLiteral("ftp://") + address);
    // The mirror's folder holds the product; which product it is still comes from productdir.
    EXPECT_EQ(updater().form().productDirText(), QStringLiteral("/pub/yaodian/"));
    EXPECT_TRUE(mirror.server->transcript().contains("USER mirrorsite"));

    EXPECT_TRUE(updater().download());
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "program 10");
    EXPECT_TRUE(mirror.retrieved().contains("/pub/yaodian/bin/prog.exe"));
    const QByteArray lines = log();
    EXPECT_TRUE(
        lines.contains(QByteArray(QByteArray("passed over the server 127.0.0.1 (look 1): [") + GetParam().code + "] ")))
        << lines.toStdString();
    EXPECT_FALSE(lines.contains("m1rror")) << lines.toStdString();
    if (fault == PrimaryFault::RefusesTheLogin) {
        EXPECT_TRUE(lines.contains(" 530 ")) << lines.toStdString();
    }
    if (fault != PrimaryFault::Down) {
        // The site's own server was asked, and gave nothing of the download.
        EXPECT_TRUE(m_server->transcript().contains("PASS ****"));
        EXPECT_FALSE(retrieved().contains("/product/bin/prog.exe"));
    }
    if (fault == PrimaryFault::LacksVersionIni) {
        EXPECT_TRUE(retrieved().contains("/product/version.ini"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PrimaryPassedOver,
    ::testing::Values(PrimaryCase{"Down", PrimaryFault::Down, "E-FTP-CONNECT"},
                      PrimaryCase{"RefusesTheLogin", PrimaryFault::RefusesTheLogin, "E-FTP-REFUSED"},
                      PrimaryCase{"LacksVersionIni", PrimaryFault::LacksVersionIni, "E-FTP-REFUSED"}),
    [](const ::testing::TestParamInfo<PrimaryCase>& tested) { return std::string(tested.param.name); });

// The site's own server accepts the connection and never greets, or greets a byte every two seconds:
// either costs the time-out, not the check, and the mirror gives the release.
TEST_F(Mirrors, ASilentOrDrippingPrimaryCostsTheTimeOutBeforeTheMirror)
{
    for (const FtpGreeting greeting : {FtpGreeting::Silent, FtpGreeting::Drip}) {
        SCOPED_TRACE(greeting == FtpGreeting::Silent ? "silent" : "dripping");
        m_updater.reset();
        m_mirrors.clear();
        m_deployment.ftpMirrors.clear();
        m_deployment.ftpTimeout = std::chrono::seconds(3);
        startServer(FtpServer::Options{.greeting = greeting, .dripSeconds = 2});
        Mirror& mirror = addMirror({});
        publish(*mirror.product, 10);
        writeDavazire(7);
        QElapsedTimer spent;
        spent.start();

        updater().FormCreate();

        ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        EXPECT_EQ(updater().serverInUse(), QStringLiteral("127.0.0.1:%1").arg(mirror.server->port()));
        // Far above the time-out, so that only a check that waits past it fails here.
        EXPECT_LT(spent.elapsed(), 20000);
        EXPECT_TRUE(mirror.server->transcript().contains("USER tester"));
    }
}

// A site's own server left behind at an older release (validly signed, but older than the release this
// installation accepted) is passed over for the mirror with the new one; the download fetches nothing
// from the stale server.
TEST_F(Mirrors, AStalePrimaryIsPassedOverForTheMirrorWithTheNewRelease)
{
    publish(m_product, 8, 2 * kDay);
    startServer();
    Mirror& mirror = addMirror({});
    publish(*mirror.product, 10);
    writeDavazire(7);
    acceptedReleaseSigned(kDay);
    const auto before = picture();
    pictureWhenLoggingInto(*mirror.server);
    const LogFile logFile(m_appDir, false);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(m_atLogin, before);
    EXPECT_EQ(updater().form().offeredSoftwareVersion(), QStringLiteral("10"));
    EXPECT_TRUE(log().contains("an old release is being offered again")) << log().toStdString();

    EXPECT_TRUE(updater().download());
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "program 10");
    EXPECT_TRUE(mirror.retrieved().contains("/product/bin/prog.exe"));
    EXPECT_FALSE(retrieved().contains("/product/bin/prog.exe"));
}

// With several sessions the extra logins go to the server the check chose, not to the site's own: the
// manifests and every file of the mirror's release come from the mirror, and the stale server is asked
// for none of them (its files, of another release, would only fail their check).
TEST_F(Mirrors, EverySessionOfTheCheckAndTheDownloadReadsFromTheChosenMirror)
{
    m_deployment.ftpSessions = 4;
    const auto publishMany = [](const ProductFolder& product, int version, std::int64_t issuedAgo) {
        product.version(version, 1);
        QList<ManifestLine> rows;
        for (const char* name : {"bin/a.exe", "bin/b.exe", "bin/c.exe", "bin/d.exe", "bin/e.exe", "bin/f.exe"}) {
            rows.append(ManifestLine{name, "BIN"});
            product.file(name, "release " + QByteArray::number(version) + " " + name);
        }
        product.manifest(QByteArray::number(version - 1) + ".ini", rows.mid(0, 3));
        product.manifest(QByteArray::number(version) + ".ini", rows.mid(3));
        verify::ReleaseStatement statement = product.statement();
        statement.issuedAt -= issuedAgo;
        product.signAs(releaseKey(), statement);
    };
    publishMany(m_product, 8, 2 * kDay);
    startServer();
    Mirror& mirror = addMirror({});
    publishMany(*mirror.product, 10, 0);
    writeDavazire(7);
    acceptedReleaseSigned(kDay);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    ASSERT_EQ(updater().form().downloadRows().size(), 6);
    const QList<QByteArray> stale = retrieved();
    EXPECT_TRUE(updater().download());
    for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe", "f.exe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(appFile(QString::fromLatin1(name))), "release 10 bin/" + QByteArray(name));
        EXPECT_TRUE(mirror.retrieved().contains("/product/bin/" + QByteArray(name)));
    }
    EXPECT_TRUE(mirror.retrieved().contains("/product/log/9.ini"));
    // The stale server was read only by the check's first look, never by a session after it.
    EXPECT_EQ(retrieved(), stale);
    for (const QByteArray& path : retrieved()) {
        EXPECT_FALSE(path.startsWith("/product/bin/")) << path.toStdString();
    }
}

// A mirror that serves a manifest of its own making (a file the publisher never signed planted in it) is
// refused; the next mirror's release is the one offered and downloaded, and the planted file is fetched
// from nowhere.
TEST_F(Mirrors, AMirrorWithATamperedFileIsRefusedAndTheNextOneUsed)
{
    m_deployment.ftpPort = 1;
    Mirror& tampered = addMirror({});
    publish(*tampered.product, 10);
    tampered.product->manifest("10.ini", {{"bin/prog.exe", "BIN"}, {"bin/planted.exe", "BIN"}});
    tampered.product->file("bin/planted.exe", "planted");
    Mirror& good = addMirror("/pub/yaodian/");
    publish(*good.product, 10);
    writeDavazire(7);
    const auto before = picture();
    pictureWhenLoggingInto(*good.server);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(m_atLogin, before);
    EXPECT_EQ(updater().serverInUse(), QStringLiteral("127.0.0.1:%1").arg(good.server->port()));
    // The tampered mirror was asked and its manifest read before it was refused.
    EXPECT_TRUE(tampered.retrieved().contains("/product/log/10.ini"));
    ASSERT_EQ(updater().form().downloadRows().size(), 1);

    EXPECT_TRUE(updater().download());
    EXPECT_TRUE(good.retrieved().contains("/pub/yaodian/bin/prog.exe"));
    EXPECT_FALSE(tampered.retrieved().contains("/product/bin/prog.exe"));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("planted.exe"))));
}

// When every server fails, the refusal is the site's own server's reason and a line per mirror, after the
// servers whose release did not verify were looked at once more; nothing of the installation changed.
TEST_F(Mirrors, WhenEveryServerFailsTheRefusalNamesEachAndNothingChanged)
{
    publish(m_product, 8, 2 * kDay);
    startServer();
    Mirror& tampered = addMirror("/pub/yaodian/");
    publish(*tampered.product, 10);
    tampered.product->file("version.ini", "[qmdatacont]\r\nclient_version=11\r\ndatabase_version=1\r\n");
    FtpMirror down;
    down.host = "127.0.0.1";
    down.port = 1; // nothing listens there
    m_deployment.ftpMirrors.append(down);
    m_deployment.recheckWait = std::chrono::seconds(1);
    writeDavazire(7);
    acceptedReleaseSigned(kDay);
    const auto before = picture();

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
    EXPECT_EQ(updater().form().statusText(), texts::releaseRefused());
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_EQ(picture(), before);
    EXPECT_TRUE(updater().serverInUse().isEmpty());
    EXPECT_EQ(updater().form().serverAddress(), QStringLiteral("ftp://127.0.0.1"));
    const QStringList lines = updater().lastCheckFailure().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3) << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("an old release is being offered again"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Mirror 127.0.0.1:%1: ").arg(tampered.server->port())))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("version.ini"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Mirror 127.0.0.1:1: "))) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("checked twice"))) << lines[2].toStdString();
    // The two that refused their release were looked at twice, the one that is down once.
    EXPECT_EQ(retrieved().count("/product/SHA256SUMS.minisig"), 2);
    EXPECT_EQ(tampered.retrieved().count("/pub/yaodian/SHA256SUMS.minisig"), 2);
    ASSERT_EQ(m_prompts.failures.size(), 1);
}

// The command line reads the mirrors from autoupdate.ini, a mirror's own password scrambled, and prints
// the server it used.
TEST_F(Mirrors, TheCommandLinePrintsTheServerItUsed)
{
    m_deployment.ftpPort = 1;
    Mirror& mirror = addMirror("/pub/yaodian/", "mirrorsite", "m1rror");
    publish(*mirror.product, 10);
    writeDavazire(7);
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=1\r\npublic_key=" + releaseKey().publicKey().base64() +
                  "\r\nftp_mirrors=ftp://mirrorsite@127.0.0.1:" + QByteArray::number(mirror.server->port()) +
                  "/pub/yaodian\r\nftp_mirror_password_1=" + ScrambleText("m1rror", m_deployment.scrambleKey) + "\r\n");

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("server: 127.0.0.1:%1").arg(mirror.server->port())))
        << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("file: bin/prog.exe\tBIN\t1\t2026-12-01"))) << m_out.toStdString();
}

} // namespace
} // namespace au::test
