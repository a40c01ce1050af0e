#include "common/gbk_text.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace au::test {
namespace {

using Outcome = Updater::CheckOutcome;

class UpdateCheck : public UpdateTest {
protected:
    // A product at version 10 (data 12) with manifests 5, 7, 8 and 10, each naming one program file.
    void standardProduct()
    {
        m_product.version(10, 12);
        for (const char* n : {"5", "7", "8", "10"}) {
            m_product.manifest(QByteArray(n) + ".ini", {{QByteArray("bin/prog") + n + ".exe", "BIN"}});
        }
        m_product.file("bin/updatelog.txt", "\xC8\xED\xBC\xFE\xB8\xFC\xD0\xC2"); // "软件更新" in GBK
        m_product.folderOnly("scripts");
    }
};

TEST_F(UpdateCheck, FetchesOnlyNewerManifestsIntoBothFolders)
{
    standardProduct();
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7);
    writeFile(appFile(QStringLiteral("Update/nowlog/3.ini")), "[old]\r\nName=stale.txt\r\n");
    writeFile(appFile(QStringLiteral("Update/log/3.ini")), "[old]\r\nName=stale.txt\r\n");
    QDir().mkpath(appFile(QStringLiteral("Update/nowlog/keep/inner")));

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(files(QStringLiteral("Update/nowlog")), (QStringList{QStringLiteral("10.ini"), QStringLiteral("8.ini")}));
    EXPECT_EQ(files(QStringLiteral("Update/log")),
              (QStringList{QStringLiteral("10.ini"), QStringLiteral("3.ini"), QStringLiteral("8.ini")}));
    EXPECT_TRUE(QDir(appFile(QStringLiteral("Update/nowlog/keep/inner"))).exists());
    // The signed release comes first; then each newer manifest is fetched once, by its full path (over
    // several sessions, so in no fixed order), and its verified bytes go to both folders.
    const QList<QByteArray> fetched = retrieved();
    ASSERT_EQ(fetched.size(), 8) << fetched.join(' ').toStdString();
    EXPECT_EQ(fetched.first(6),
              (QList<QByteArray>{"/product/SHA256SUMS", "/product/SHA256SUMS.minisig", "/product/RELEASE",
                                 "/product/version.ini", "/product/Bin\\updatelog.txt", "/product/bin/updatelog.txt"}));
    QList<QByteArray> manifests = fetched.sliced(6);
    std::sort(manifests.begin(), manifests.end());
    EXPECT_EQ(manifests, (QList<QByteArray>{"/product/log/10.ini", "/product/log/8.ini"}));
    for (const QString& name : {QStringLiteral("10.ini"), QStringLiteral("8.ini")}) {
        EXPECT_FALSE(readFile(appFile(QStringLiteral("Update/nowlog/") + name)).isEmpty());
        EXPECT_EQ(readFile(appFile(QStringLiteral("Update/nowlog/") + name)),
                  readFile(appFile(QStringLiteral("Update/log/") + name)));
    }

    const FormState& form = updater().form();
    EXPECT_EQ(form.installedSoftwareVersion(), QStringLiteral("7"));
    EXPECT_EQ(form.offeredSoftwareVersion(), QStringLiteral("10"));
    EXPECT_EQ(form.offeredDataVersion(), QStringLiteral("12"));
    EXPECT_EQ(form.installedDataVersion(), QStringLiteral("--"));
    EXPECT_EQ(form.productDirText(), QStringLiteral("/product/"));
    EXPECT_EQ(form.releaseNotes(), QStringLiteral("软件更新"));
    // Natural order: version 8's manifest is read before version 10's.
    ASSERT_EQ(form.downloadRows().size(), 2);
    EXPECT_EQ(form.downloadRows()[0].caption, "bin/prog8.exe");
    EXPECT_EQ(form.downloadRows()[1].caption, "bin/prog10.exe");
    for (const DownloadRow& row : form.downloadRows()) {
        EXPECT_TRUE(row.checked);
        EXPECT_EQ(row.status, texts::rowNotDownloaded());
    }
    EXPECT_TRUE(form.downloadButtonEnabled());
    EXPECT_FALSE(form.checkButtonEnabled());
    EXPECT_FALSE(form.databaseReachable());
    EXPECT_EQ(form.statusText(), texts::databaseUnreachable());
    EXPECT_TRUE(updater().ftpClient().connected());
}

// A manifest is named by its version number and a four-character extension in any letter case; the
// signed list, not the server's listing, says which exist, so a name nobody published is never fetched.
TEST_F(UpdateCheck, SignedManifestsAreFetchedWhateverTheCaseOfTheirExtensionOrLeadingZeros)
{
    m_product.version(10, 1);
    m_product.manifest("8.INI", {{"bin/eight.exe", "BIN"}});
    m_product.manifest("0009.ini", {{"bin/nine.exe", "BIN"}});
    m_product.manifest("0007.ini", {{"bin/seven.exe", "BIN"}});
    m_product.sign(releaseKey());
    // On the server but signed by nobody.
    m_product.manifest("10.ini", {{"bin/planted.exe", "BIN"}});
    startServer();
    writeDavazire(7);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(files(QStringLiteral("Update/nowlog")),
              (QStringList{QStringLiteral("0009.ini"), QStringLiteral("8.INI")}));
    EXPECT_FALSE(retrieved().contains("/product/log/10.ini"));
    EXPECT_FALSE(retrieved().contains("/product/log/0007.ini"));
    QList<QByteArray> captions;
    for (const DownloadRow& row : updater().form().downloadRows()) {
        captions.append(row.caption);
    }
    EXPECT_EQ(captions, (QList<QByteArray>{"bin/eight.exe", "bin/nine.exe"}));
}

// The check's own copies are owned as the installation is, also when root runs the updater.
TEST_F(UpdateCheck, TheChecksCopiesKeepTheInstallationsOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another owner";
    }
    standardProduct();
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7);
    constexpr uid_t kOwner = 4242;
    constexpr gid_t kGroup = 4343;
    ASSERT_EQ(::chown(QFile::encodeName(m_appDir).constData(), kOwner, kGroup), 0);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable);
    for (const QString& name : {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"),
                                QStringLiteral("Update/nowlog/8.ini"), QStringLiteral(".autoupdate-release")}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(appFile(name)).constData(), &st), 0) << name.toStdString();
        EXPECT_EQ(st.st_uid, kOwner) << name.toStdString();
        EXPECT_EQ(st.st_gid, kGroup) << name.toStdString();
    }
}

// A vendor publishing a release puts a new list beside the old signature for a moment. The check looks
// once more after recheck_wait on a new connection, and offers the release that is whole by then; a
// pair that still disagrees is refused, saying that it was looked at twice.
class HalfPublished : public UpdateCheck, public ::testing::WithParamInterface<bool> {};

TEST_P(HalfPublished, TheReleaseIsLookedAtOnceMore)
{
    const bool publishedMeanwhile = GetParam();
    standardProduct();
    m_product.sign(releaseKey());
    const QByteArray oldSignature = readFile(m_product.path("SHA256SUMS.minisig"));
    m_product.file("bin/prog10.exe", "rebuilt");
    m_product.sign(releaseKey());
    const QByteArray newSignature = readFile(m_product.path("SHA256SUMS.minisig"));
    m_product.file("SHA256SUMS.minisig", oldSignature);
    startServer();
    writeDavazire(7);
    m_deployment.recheckWait = std::chrono::seconds(1);
    // The upload's last rename lands while the check waits, after its first look ended the connection.
    m_processEvents = [this, publishedMeanwhile, newSignature] {
        if (publishedMeanwhile && m_server->transcript().contains("QUIT")) {
            m_product.file("SHA256SUMS.minisig", newSignature);
        }
    };

    updater().FormCreate();

    EXPECT_EQ(retrieved().count("/product/SHA256SUMS.minisig"), 2);
    if (publishedMeanwhile) {
        EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        EXPECT_EQ(updater().form().downloadRows().size(), 2);
    } else {
        EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
        EXPECT_EQ(updater().form().statusText(), texts::releaseRefused());
        EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("checked twice")))
            << updater().lastCheckFailure().toStdString();
        EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("version.ini"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HalfPublished, ::testing::Bool(), [](const auto& tested) {
    return std::string(tested.param ? "PublishedWhileTheCheckWaits" : "StillHalfPublished");
});

// A refused check reaches no database: version_log is created only by a check that went on to read the
// data version.
TEST_F(UpdateCheck, ARefusedCheckCreatesNoTable)
{
    standardProduct();
    verify::ReleaseStatement statement = m_product.statement();
    statement.product = "another";
    m_product.signAs(releaseKey(), statement);
    startServer();
    useDatabase(7, 0, "product.exe");

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = database() and "
                  "table_name = 'version_log'"),
              "0");
}

// The staging folders are the signed release's first-level folders, never bin: a folder the server only
// lists (empty, or holding what the release does not sign, or with an unsafe name) makes nothing.
TEST_F(UpdateCheck, MakesTheSignedFirstLevelFoldersButNeverBinOrWhatOnlyTheListingShows)
{
    standardProduct();
    for (const char* folder : {"Bin", "BIN", "unsigned", "..\\escape", "sub\\..\\..\\up"}) {
        m_product.folderOnly(folder);
    }
    m_product.file("Reports/inner/daily.txt", "a signed report");
    m_product.file("notes.txt", "a file, not a folder");
    m_product.sign(releaseKey());
    m_product.file("unsigned/planted.txt", "put there after the signing");
    startServer();
    writeDavazire(7);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    QStringList created = QDir(appFile(QStringLiteral("Update"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    created.sort();
    EXPECT_EQ(created, (QStringList{QStringLiteral("Reports"), QStringLiteral("log"), QStringLiteral("nowlog")}));
    EXPECT_FALSE(QDir(appFile(QStringLiteral("Update/Reports/inner"))).exists());
    EXPECT_FALSE(QDir(m_root.path() + QStringLiteral("/escape")).exists());
    EXPECT_FALSE(QDir(m_root.path() + QStringLiteral("/up")).exists());
}

// A product folder whose listing holds thousands of folders the release does not sign: the check makes
// none of them, and leaves Update/ with the signed folders alone.
TEST_F(UpdateCheck, AHugeListingMakesNoFolder)
{
    standardProduct();
    m_product.sign(releaseKey());
    for (int i = 0; i < 5000; ++i) {
        QDir().mkpath(m_product.path("listed" + QByteArray::number(i)));
    }
    startServer();
    writeDavazire(7);

    updater().FormCreate();

    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    QStringList created = QDir(appFile(QStringLiteral("Update"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    created.sort();
    EXPECT_EQ(created, (QStringList{QStringLiteral("log"), QStringLiteral("nowlog")}));
}

TEST_F(UpdateCheck, ManifestRowsFollowTheFirstManifestAndPassOverUnsafeNames)
{
    m_product.version(10, 1);
    m_product.manifest("9.ini", {{"bin/shared.exe", "BIN", "900", "nine"},
                                 {"../evil.txt", "FILE"},
                                 {"c:\\evil.txt", "FILE"},
                                 {"bin/../../evil.exe", "BIN"},
                                 {"bin\\..\\x", "bin"},
                                 {"scripts/00000009.sql", "SCRIPTS"}});
    m_product.manifest(
        "10.ini", {{"bin/shared.exe", "BIN", "1000", "ten"}, {"BIN/Shared.exe", "Bin"}, {"reports/a.txt", "reports"}});
    // A folder below the manifests is no manifest (a signed file there that is no manifest refuses the
    // release: see the download's refusals).
    m_product.folderOnly("log/12.ini.d");
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(8);

    updater().FormCreate();

    QList<QByteArray> captions;
    for (const DownloadRow& row : updater().form().downloadRows()) {
        captions.append(row.caption);
    }
    // "BIN/Shared.exe" names the signed file of "bin/shared.exe" in other letters: one file, one row.
    EXPECT_EQ(captions, (QList<QByteArray>{"bin/shared.exe", "scripts/00000009.sql", "reports/a.txt"}));
    const DownloadRow& shared = updater().form().downloadRows()[0];
    EXPECT_EQ(shared.size, "900");
    EXPECT_EQ(shared.date, "nine");
    EXPECT_EQ(files(QStringLiteral("Update/nowlog")), (QStringList{QStringLiteral("10.ini"), QStringLiteral("9.ini")}));
}

TEST_F(UpdateCheck, KeysOfManifestsAreFoundInAnyLetterCase)
{
    m_product.version(2, 1);
    m_product.file("log/2.ini", "[one]\r\nNAME=a.txt\r\nTYPE=files\r\nsize=10\r\ndate=today\r\n[two]\r\nsize=1\r\n");
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);

    updater().FormCreate();

    ASSERT_EQ(updater().form().downloadRows().size(), 2);
    const DownloadRow& row = updater().form().downloadRows()[0];
    EXPECT_EQ(row.caption, "a.txt");
    EXPECT_EQ(row.kind, "files");
    EXPECT_EQ(row.size, "10");
    EXPECT_EQ(row.date, "today");
    // A section without Name gives one row with an empty caption.
    EXPECT_EQ(updater().form().downloadRows()[1].caption, "");
}

TEST_F(UpdateCheck, MissingVersionFileEndsTheCheckAndWritesNothing)
{
    m_product.manifest("8.ini", {{"bin/a.exe", "BIN"}});
    m_product.version(8, 1);
    m_product.sign(releaseKey());
    QFile::remove(m_product.path("version.ini"));
    startServer();
    writeDavazire(7);
    writeFile(appFile(QStringLiteral("version.ini")), "[qmdatacont]\r\nclient_version=7\r\n");

    updater().FormCreate();

    const FormState& form = updater().form();
    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
    EXPECT_EQ(form.statusText(), texts::checkFailed());
    EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("refused /product/version.ini")))
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(form.checkButtonEnabled());
    EXPECT_FALSE(form.downloadButtonEnabled());
    EXPECT_EQ(form.installedSoftwareVersion(), QStringLiteral("7"));
    EXPECT_EQ(form.offeredSoftwareVersion(), QStringLiteral("--"));
    EXPECT_EQ(readFile(appFile(QStringLiteral("version.ini"))), "[qmdatacont]\r\nclient_version=7\r\n");
    EXPECT_TRUE(files(QStringLiteral("Update/nowlog")).isEmpty());
    EXPECT_TRUE(updater().ftpClient().connected());
    // The status line keeps its fixed text; the box says what failed.
    EXPECT_EQ(m_prompts.failures, QStringList{updater().lastCheckFailure()});
}

// A check that reached the server and failed at the database: the status line keeps its fixed text, and
// the box shows the database's reason, which the log alone held before.
TEST_F(UpdateCheck, AFailureAtTheDatabaseShowsItsReasonInTheBox)
{
    standardProduct();
    m_product.sign(releaseKey());
    startServer();
    useDatabase(7, 0, "product.exe");
    sql("create table version_log (something_else int)");

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
    EXPECT_EQ(updater().form().statusText(), texts::checkFailed());
    EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("version_id")))
        << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(m_prompts.failures, QStringList{updater().lastCheckFailure()});
}

TEST_F(UpdateCheck, MissingReleaseNotesEmptyTheNotesAndTheCheckGoesOn)
{
    m_product.version(7, 1);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7);
    writeFile(appFile(QStringLiteral("updatelog.txt")), "notes of an earlier check");

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpToDate) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(updater().form().releaseNotes(), QString());
    EXPECT_EQ(updater().form().statusText(), texts::upToDate());
    EXPECT_TRUE(updater().form().checkButtonEnabled());
}

// Notes a publisher put at Bin/ instead of bin/ are still the signed notes: an exact path first, then
// the only signed path that differs in letter case.
TEST_F(UpdateCheck, ReleaseNotesSignedInOtherLettersAreShown)
{
    m_product.version(7, 1);
    m_product.file("Bin/updatelog.txt", "notes");
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpToDate) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(updater().form().releaseNotes(), QStringLiteral("notes"));
    EXPECT_TRUE(retrieved().contains("/product/Bin/updatelog.txt"));
}

TEST_F(UpdateCheck, UnreachableServerFailsWithTheConnectionClosed)
{
    m_deployment.ftpPort = 1; // nothing listens there
    writeDavazire(7);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::Failed);
    EXPECT_EQ(updater().form().statusText(), texts::checkFailed());
    EXPECT_FALSE(updater().ftpClient().connected());
    EXPECT_EQ(updater().form().installedSoftwareVersion(), QStringLiteral("--"));
    // What every start without the network meets: the status line says enough, no box.
    EXPECT_TRUE(m_prompts.failures.isEmpty());
}

TEST_F(UpdateCheck, MissingSettingsFileUsesTheDefaults)
{
    // Without Davazire.inf the host is the deployment's default and the product folder the default one.
    m_deployment.defaultHost = "127.0.0.1";
    const ProductFolder yaodian(m_serverRoot + QStringLiteral("/qmxt_autoupdate/yaodian"));
    yaodian.file("version.ini", "[qmdatacont]\r\nclient_version=3\r\n");
    verify::ReleaseStatement statement = yaodian.statement();
    statement.product = "yaodian";
    yaodian.signAs(releaseKey(), statement);
    startServer();

    updater().FormCreate();

    EXPECT_EQ(updater().form().installedSoftwareVersion(), QStringLiteral("1"));
    EXPECT_EQ(updater().form().offeredSoftwareVersion(), QStringLiteral("3"));
    EXPECT_EQ(updater().form().offeredDataVersion(), QStringLiteral("1"));
    EXPECT_EQ(updater().form().productDirText(), QStringLiteral("/qmxt_autoupdate/yaodian/"));
    EXPECT_EQ(updater().form().serverAddress(), QStringLiteral("ftp://127.0.0.1"));
    EXPECT_TRUE(updater().form().settingsScrambled());
}

TEST_F(UpdateCheck, SecondCheckAsksBeforeItDisconnects)
{
    m_product.version(7, 1);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7);
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpToDate);

    m_prompts.answers = {false};
    EXPECT_EQ(updater().check(), Outcome::Declined);
    EXPECT_EQ(m_prompts.questions, QStringList{texts::disconnectQuestion()});
    EXPECT_EQ(updater().form().statusText(), texts::checking());
    EXPECT_TRUE(updater().form().checkButtonEnabled());
    EXPECT_TRUE(updater().ftpClient().connected());

    // Yes reconnects and repeats the check, which now finds the new version.
    m_product.version(8, 1);
    m_product.manifest("8.ini", {{"bin/a.exe", "BIN"}});
    m_product.sign(releaseKey());
    m_prompts.answers = {true};
    m_server->clearTranscript();
    EXPECT_EQ(updater().check(), Outcome::UpdatesAvailable);
    // The old connection is quit before the new one logs in.
    EXPECT_EQ(m_server->transcript().mid(0, 2), (QList<QByteArray>{"QUIT", "USER tester"}));
    EXPECT_TRUE(m_prompts.messages.isEmpty());
}

TEST_F(UpdateCheck, MsDosListingsWorkTheSame)
{
    standardProduct();
    m_product.folderOnly("Bin");
    // A signed folder gets its staging folder whatever the listing's style.
    m_product.file("scripts/00000011.sql", "select 1;");
    FtpServer::Options options;
    options.listing = FtpListingStyle::MsDos;
    m_product.sign(releaseKey());
    startServer(options);
    writeDavazire(7);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(files(QStringLiteral("Update/nowlog")), (QStringList{QStringLiteral("10.ini"), QStringLiteral("8.ini")}));
    EXPECT_TRUE(QDir(appFile(QStringLiteral("Update/scripts"))).exists());
    EXPECT_FALSE(QDir(appFile(QStringLiteral("Update/Bin"))).exists());
}

TEST_F(UpdateCheck, ReachableDatabaseShowsTheInstalledDataVersion)
{
    MariaDbServer& db = MariaDbServer::shared();
    const QByteArray name = db.createDatabase();
    m_product.version(7, 9);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(7, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                         "\r\nuser=" + MariaDbServer::user() +
                         "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");

    updater().FormCreate();

    EXPECT_TRUE(updater().form().databaseReachable());
    EXPECT_EQ(updater().form().installedDataVersion(), QStringLiteral("1"));
    EXPECT_EQ(updater().lastCheckOutcome(), Outcome::UpToDate) << updater().lastCheckFailure().toStdString();
    // The check created the history table.
    EXPECT_EQ(db.admin("select count(*) from version_log", name).trimmed(), "0");
}

TEST_F(UpdateCheck, TheStatusLineTellsWhetherTheDatabaseAnsweredAndTheIndicatorFollowsEachCheck)
{
    MariaDbServer& db = MariaDbServer::shared();
    const QByteArray name = db.createDatabase();
    m_product.version(8, 9);
    m_product.manifest("8.ini", {{"bin/prog8.exe", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    const QByteArray reachable = "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                                 "\r\nuser=" + MariaDbServer::user() +
                                 "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n";
    writeDavazire(7, reachable);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().form().databaseReachable());
    EXPECT_EQ(updater().form().statusText(), texts::databaseReachable());

    // The next check finds the database gone; the indicator of the last one must not survive.
    writeDavazire(7);
    m_prompts.answers = {true};
    EXPECT_EQ(updater().check(), Outcome::UpdatesAvailable) << updater().lastCheckFailure().toStdString();
    EXPECT_FALSE(updater().form().databaseReachable());
    EXPECT_EQ(updater().form().statusText(), texts::databaseUnreachable());
}

} // namespace
} // namespace au::test
