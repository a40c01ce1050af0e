// What a signed release says beyond its files, as a site meets it: an expired release that must not
// stand between the staff and the product, a release in a newer format than the updater reads, fields
// and lines a later publisher adds, the programs a release marks, and a release that ships a site's own
// settings files.
#include "common/log_file.h"
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <functional>

namespace au::test {
namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

class Release : public UpdateTest {
protected:
    Release()
    {
        // The statements of these tests are signed against the real time, as the command line judges them.
        m_clock.time = QDateTime::currentDateTime();
        m_oldMask = ::umask(022);
    }
    ~Release() override { ::umask(m_oldMask); }

    // Release 2 of a product with a script, a program, a helper and a data file.
    void releaseTwo() const
    {
        m_product.version(2, 5);
        m_product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
        m_product.file("bin/helper.sh", "#!/bin/sh\necho helper 2\n");
        m_product.file("tools/run.sh", "#!/bin/sh\necho run\n");
        m_product.file("reports/daily.txt", "report 2");
        m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
        m_product.manifest("2.ini", {{"bin/product.exe", "BIN"},
                                     {"bin/helper.sh", "BIN"},
                                     {"tools/run.sh", "tools"},
                                     {"reports/daily.txt", "reports"},
                                     {"scripts/00000005.sql", "SCRIPTS"}});
    }

    void useDatabase(int clientVersion, int dataVersion)
    {
        UpdateTest::useDatabase(clientVersion, dataVersion, "product.exe");
        sql("create table notes (id int primary key, text varchar(50))");
    }

    // The site's autoupdate.ini, as the command line reads it.
    void writeDeployment(const QByteArray& extra = {})
    {
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\nrecheck_wait=0\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n" + extra);
    }

    // The statement of the folder, signed now and expiring expiresIn seconds from now.
    [[nodiscard]] verify::ReleaseStatement statementExpiringIn(std::int64_t expiresIn) const
    {
        verify::ReleaseStatement statement = m_product.statement();
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        statement.issuedAt = std::min(now, now + expiresIn - kDay);
        statement.expiresAt = now + expiresIn;
        return statement;
    }

    [[nodiscard]] unsigned modeOf(const QString& relative) const
    {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(appFile(relative)).constData(), &st), 0) << relative.toStdString();
        return st.st_mode & 07777;
    }

    [[nodiscard]] QByteArray installed(const QString& relative) const { return readFile(appFile(relative)); }

    // The folders every check makes first, so that a snapshot before the check shows what it changed.
    void stagingFolders() const { QDir().mkpath(appFile(QStringLiteral("Update/nowlog"))); }

    mode_t m_oldMask = 022;
};

struct ExpiredCase {
    const char* label;
    std::int64_t expiresIn; // seconds from now
    const char* reason;
};

class ExpiredRelease : public Release, public ::testing::WithParamInterface<ExpiredCase> {};

// A vendor who forgot to renew (or a computer's clock far off) puts no box in front of the window: the
// check ends as when the server cannot be reached, with a status line that says what happened and whom
// to tell, nothing offered and nothing changed; the command line keeps its refusal.
TEST_P(ExpiredRelease, StandsNotBetweenTheStaffAndTheProduct)
{
    releaseTwo();
    const verify::ReleaseStatement statement = statementExpiringIn(GetParam().expiresIn);
    m_product.signAs(releaseKey(), statement);
    startServer();
    useDatabase(1, 4);
    writeDeployment();
    writeFile(appFile(QStringLiteral("product.exe")), "#!/bin/sh\necho product 1\n");
    stagingFolders();
    const auto before = installationSnapshot(m_appDir);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
    EXPECT_TRUE(updater().lastCheckFailure().startsWith(QStringLiteral("[E-SIG-EXPIRED] ")))
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().lastCheckFailure().contains(QString::fromUtf8(GetParam().reason)))
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(m_prompts.failures.isEmpty()) << m_prompts.failures.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(m_prompts.messages.isEmpty());
    EXPECT_EQ(updater().form().statusText(), texts::releaseExpired());
    EXPECT_TRUE(updater().form().checkButtonEnabled());
    EXPECT_FALSE(updater().form().downloadButtonEnabled());
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_EQ(updater().releaseStatement(), statement);
    EXPECT_FALSE(updater().download());
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_EQ(sql("select count(*) from version_log"), "1");
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_TRUE(m_started.isEmpty());

    // The command line still refuses, with the code, and says when the release expires.
    m_updater.reset();
    const LogFile logFile(m_appDir, false);
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("error: [E-SIG-EXPIRED] "))) << m_err.toStdString();
    EXPECT_TRUE(
        outLines().contains(QStringLiteral("expires: ") + QString::fromLatin1(verify::expiryText(statement.expiresAt))))
        << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::releaseExpired())) << m_out.toStdString();
    EXPECT_FALSE(m_err.contains(QStringLiteral("warning:"))) << m_err.toStdString();
    const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log")));
    EXPECT_TRUE(log.contains("the update server's release has expired; tell the software vendor to renew it: "
                             "[E-SIG-EXPIRED]"))
        << log.toStdString();
    EXPECT_EQ(sql("select count(*) from version_log"), "1");
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpiredRelease,
                         ::testing::Values(
                             // A day of clock skew is allowed, so two days past is expired.
                             ExpiredCase{"ExpiredTwoDaysAgo", -2 * kDay, "expired on"},
                             // This computer's clock far behind: the expiry lies more than 400 days ahead.
                             ExpiredCase{"ExpiryTooFarAhead", 500 * kDay, "more than 400 days"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// From two weeks before its expiry, a release that is still accepted is worth a warning, on the command
// line and in the log, so that somebody tells the vendor in time.
TEST_F(Release, AReleaseNearItsExpiryIsWarnedOf)
{
    const LogFile logFile(m_appDir, false);
    releaseTwo();
    startServer();
    useDatabase(1, 4);
    writeDeployment();
    const struct {
        std::int64_t expiresIn;
        bool warned;
        const char* days;
    } cases[] = {{20 * kDay, false, ""},
                 {14 * kDay + 3600, false, ""},
                 {10 * kDay - 60, true, "in 10 day(s)"},
                 {3600, true, "in 1 day(s)"}};
    for (const auto& c : cases) {
        const verify::ReleaseStatement statement = statementExpiringIn(c.expiresIn);
        QFile::remove(appFile(QStringLiteral(".autoupdate-release")));
        m_product.signAs(releaseKey(), statement);
        const qsizetype logged = readFile(appFile(QStringLiteral("autoupdate.log"))).size();
        EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
        EXPECT_TRUE(outLines().contains(QStringLiteral("expires: ") +
                                        QString::fromLatin1(verify::expiryText(statement.expiresAt))))
            << m_out.toStdString();
        const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log"))).mid(logged);
        if (c.warned) {
            EXPECT_TRUE(m_err.startsWith(QStringLiteral("warning: The update server's release expires on ")))
                << m_err.toStdString();
            EXPECT_TRUE(m_err.contains(QString::fromLatin1(c.days))) << m_err.toStdString();
            EXPECT_TRUE(m_err.contains(QStringLiteral("autoupdate-publish renew"))) << m_err.toStdString();
            EXPECT_TRUE(log.contains(QByteArray("warning autoupdate.update: The update server's release expires on " +
                                                verify::expiryText(statement.expiresAt))))
                << log.toStdString();
        } else {
            EXPECT_FALSE(m_err.contains(QStringLiteral("warning:"))) << m_err.toStdString();
            EXPECT_FALSE(log.contains("release expires")) << log.toStdString();
        }
    }
}

struct FormatCase {
    const char* label;
    std::function<void(ProductFolder&, verify::ReleaseStatement&)> change;
    const char* names; // the file the refusal names
};

class NewerFormat : public Release, public ::testing::WithParamInterface<FormatCase> {};

// A change old updaters must not pass over raises a format number: this updater refuses such a release
// before it uses anything of it, asking for a newer updater, and changes nothing.
TEST_P(NewerFormat, IsRefusedAskingForANewerUpdaterAndChangesNothing)
{
    releaseTwo();
    verify::ReleaseStatement statement = m_product.statement();
    GetParam().change(m_product, statement);
    m_product.signAs(releaseKey(), statement);
    startServer();
    useDatabase(1, 4);
    stagingFolders();
    const auto before = installationSnapshot(m_appDir);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
    const QString failure = updater().lastCheckFailure();
    EXPECT_TRUE(failure.startsWith(QStringLiteral("[E-SIG-FORMAT] "))) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().names))) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("update the updater"))) << failure.toStdString();
    EXPECT_EQ(m_prompts.failures, QStringList{failure});
    EXPECT_EQ(updater().form().statusText(), texts::releaseRefused());
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_FALSE(updater().download());
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_EQ(sql("select count(*) from version_log"), "1");
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_TRUE(m_started.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NewerFormat,
                         ::testing::Values(FormatCase{"Statement",
                                                      [](ProductFolder&, verify::ReleaseStatement& s) {
                                                          s.laterFields = {{"format", "2"}};
                                                      },
                                                      "release statement"},
                                           FormatCase{"ReleaseIndex",
                                                      [](ProductFolder& p, verify::ReleaseStatement&) {
                                                          p.addIndexLines("format 2\n");
                                                      },
                                                      "RELEASE"},
                                           FormatCase{"ProgramList",
                                                      [](ProductFolder& p, verify::ReleaseStatement&) {
                                                          p.file("PROGRAMS", "format 2\nprogram bin/helper.sh\n");
                                                      },
                                                      "PROGRAMS"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// What a later publisher adds that this updater may pass over (a field of the statement, a kind of line
// in RELEASE or PROGRAMS) changes nothing for it: the release installs as it would without.
TEST_F(Release, FieldsAndLinesAddedLaterAreIgnored)
{
    releaseTwo();
    m_product.addIndexLines("rollout 25 percent\nformat 1\n");
    m_product.file("PROGRAMS", "program bin/helper.sh\nsetuid-never bin/helper.sh\n");
    verify::ReleaseStatement statement = m_product.statement();
    statement.laterFields = {{"rollout", "25"}, {"format", "1"}, {"key-id", "4A7C9E01"}};
    m_product.signAs(releaseKey(), statement);
    startServer();
    useDatabase(1, 4);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(updater().releaseStatement(), statement);
    ASSERT_TRUE(updater().download());
    EXPECT_EQ(installed(QStringLiteral("helper.sh")), "#!/bin/sh\necho helper 2\n");
    EXPECT_EQ(modeOf(QStringLiteral("helper.sh")), 0755U);
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1), 2);
}

// The programs a release marks are installed executable, 0755 less the umask: a new one, one that
// replaces a file of the site (which keeps its own bits otherwise), and one that is in place with its
// signed bytes already. No file the release does not mark becomes executable; the program list itself
// is never installed, nor a file of the installed release.
TEST_F(Release, ProgramsTheReleaseMarksAreInstalledExecutable)
{
    releaseTwo();
    m_product.file("bin/unchanged.sh", "#!/bin/sh\necho same\n");
    m_product.file("PROGRAMS", "program bin/helper.sh\nprogram tools/run.sh\nprogram bin/unchanged.sh\n"
                               "program bin/product.exe\n");
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    writeDeployment();
    // The site's helper, from before the marks, without its execute bit and kept from the group only.
    writeFile(appFile(QStringLiteral("helper.sh")), "#!/bin/sh\necho helper 1\n");
    ::chmod(QFile::encodeName(appFile(QStringLiteral("helper.sh"))).constData(), 0640);
    writeFile(appFile(QStringLiteral("unchanged.sh")), "#!/bin/sh\necho same\n");
    ::chmod(QFile::encodeName(appFile(QStringLiteral("unchanged.sh"))).constData(), 0644);
    // A file the release does not mark keeps its bits, executable or not.
    writeFile(appFile(QStringLiteral("reports/daily.txt")), "report 1");
    ::chmod(QFile::encodeName(appFile(QStringLiteral("reports/daily.txt"))).constData(), 0755);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    ASSERT_TRUE(updater().download());

    EXPECT_EQ(modeOf(QStringLiteral("tools/run.sh")), 0755U);         // new
    EXPECT_EQ(modeOf(QStringLiteral("helper.sh")), 0750U);            // replaced: its bits, executable
    EXPECT_EQ(modeOf(QStringLiteral("unchanged.sh")), 0755U);         // in place as signed
    EXPECT_EQ(modeOf(QStringLiteral("product.exe")), 0755U);          // marked, and Sys_name
    EXPECT_EQ(modeOf(QStringLiteral("reports/daily.txt")), 0755U);    // unmarked: kept as it was
    EXPECT_EQ(modeOf(QStringLiteral("scripts/00000005.sql")), 0644U); // unmarked, new
    EXPECT_EQ(installed(QStringLiteral("helper.sh")), "#!/bin/sh\necho helper 2\n");
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("PROGRAMS"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("Update/PROGRAMS"))));
    EXPECT_FALSE(readFile(appFile(QStringLiteral(".autoupdate-installed/INSTALLED"))).contains("PROGRAMS"));
    // The list was fetched once, at the check; no row names it.
    EXPECT_EQ(retrieved().count("/product/PROGRAMS"), 1);
    for (const DownloadRow& row : updater().form().downloadRows()) {
        EXPECT_FALSE(row.caption.contains("PROGRAMS"));
    }
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_out.toStdString() << m_err.toStdString();
}

// Without marks (a release of an earlier publisher), nothing is made executable but Sys_name, as
// before.
TEST_F(Release, WithoutMarksNoFileBecomesExecutableButTheProduct)
{
    releaseTwo();
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);

    updater().FormCreate();
    ASSERT_TRUE(updater().download());

    EXPECT_EQ(modeOf(QStringLiteral("tools/run.sh")), 0644U);
    EXPECT_EQ(modeOf(QStringLiteral("helper.sh")), 0644U);
    EXPECT_EQ(modeOf(QStringLiteral("product.exe")), 0755U);
}

// A program list that names a file the signed list does not hold, or that is not the signed one, refuses
// the release before anything changes.
TEST_F(Release, AProgramListThatDoesNotVerifyRefusesTheRelease)
{
    for (const bool unlisted : {true, false}) {
        SCOPED_TRACE(unlisted ? "a file the list does not hold" : "changed after the signing");
        releaseTwo();
        m_product.file("PROGRAMS", unlisted ? "program bin/nothing.sh\n" : "program bin/helper.sh\n");
        m_product.sign(releaseKey());
        if (!unlisted) {
            m_product.file("PROGRAMS", "program bin/helper.sh\nprogram tools/x\n");
        }
        startServer();
        writeDavazire(1);
        stagingFolders();
        const auto before = installationSnapshot(m_appDir);
        m_updater.reset();
        m_prompts.failures.clear();
        updater().FormCreate();
        EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
        EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("PROGRAMS")))
            << updater().lastCheckFailure().toStdString();
        EXPECT_EQ(m_prompts.failures.size(), 1);
        EXPECT_EQ(installationSnapshot(m_appDir), before);
    }
}

// A release that ships a site's own settings files (a whole product image) adds only the keys a site
// lacks: the site keeps its server, product folder, database, Sys_name and public_key, and checks again
// afterwards as before.
TEST_F(Release, ShippedSiteSettingsKeepTheSitesOwnValues)
{
    releaseTwo();
    m_product.file("bin/Davazire.inf", "[qmdatacont]\r\nupdate=vendor.example.com\r\nproductdir=/vendor/\r\n"
                                       "client_version=9\r\nreport_title=Daily\r\n[System_usestring]\r\n"
                                       "Sys_name=vendor.exe\r\n[printing]\r\npaper=A4\r\n");
    m_product.file("bin/autoupdate.ini",
                   "[deployment]\r\npublic_key=RWQvendorkeyAAAA\r\nftp_port=2121\r\nmax_rate=2M\r\n");
    m_product.manifest("2.ini", {{"bin/product.exe", "BIN"},
                                 {"bin/Davazire.inf", "BIN"},
                                 {"bin/autoupdate.ini", "BIN"},
                                 {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    writeDeployment();
    const QByteArray siteSettings = readFile(appFile(QStringLiteral("Davazire.inf")));
    const QByteArray siteDeployment = readFile(appFile(QStringLiteral("autoupdate.ini")));

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0)
        << m_out.toStdString() << m_err.toStdString();

    const IniFile settings(appFile(QStringLiteral("Davazire.inf")));
    EXPECT_EQ(settings.readString("qmdatacont", "update", ""), "127.0.0.1");
    EXPECT_EQ(settings.readString("qmdatacont", "productdir", ""), "/product/");
    EXPECT_EQ(settings.readString("qmdatacont", "database", ""), m_database);
    EXPECT_EQ(settings.readString("System_usestring", "Sys_name", ""), "product.exe");
    EXPECT_EQ(settings.readInteger("qmdatacont", "client_version", -1), 2); // the release's, recorded
    EXPECT_EQ(settings.readString("qmdatacont", "report_title", ""), "Daily");
    EXPECT_EQ(settings.readString("printing", "paper", ""), "A4");
    const QByteArray settingsText = readFile(appFile(QStringLiteral("Davazire.inf")));
    EXPECT_TRUE(settingsText.startsWith(siteSettings.left(siteSettings.indexOf("client_version"))))
        << settingsText.toStdString();
    const IniFile deployment(appFile(QStringLiteral("autoupdate.ini")));
    EXPECT_EQ(deployment.readString("deployment", "public_key", ""), releaseKey().publicKey().base64());
    EXPECT_EQ(deployment.readString("deployment", "ftp_port", ""), QByteArray::number(m_server->port()));
    EXPECT_EQ(deployment.readString("deployment", "max_rate", ""), "2M");
    EXPECT_TRUE(readFile(appFile(QStringLiteral("autoupdate.ini"))).startsWith(siteDeployment));

    // The site still reaches its own server with its own key: the next check finds it up to date.
    EXPECT_EQ(run({QStringLiteral("--check")}), 0) << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_out.toStdString() << m_err.toStdString();
}

} // namespace
} // namespace au::test
