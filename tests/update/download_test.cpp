#include "common/gbk_text.h"
#include "db/database_link.h"
#include "db/descramble.h"
#include "db/mysql_connection.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "install/copy_folder_tree.h"
#include "install/install_transaction.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"
#include "verify/sha256.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of what is allocated; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <thread>

namespace au::test {
namespace {

// The bytes the process holds allocated at this moment, as its allocator counts them.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

class Download : public UpdateTest {
protected:
    // A database for this test with the notes table its scripts write, and Davazire.inf pointing at it.
    QByteArray useDatabase(int clientVersion, int dataVersion = 0)
    {
        UpdateTest::useDatabase(clientVersion, dataVersion, "product.exe");
        sql("create table notes (id int primary key, text varchar(50))");
        return m_database;
    }

    // Check, then download and install, as a click on the download button does.
    bool checkAndDownload()
    {
        updater().FormCreate();
        EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        return updater().download();
    }

    [[nodiscard]] QByteArray installed(const QString& relative) const { return readFile(appFile(relative)); }
    // The record of every run of an update script: the script, how it ended, the statements completed.
    QByteArray scriptRuns() { return sql("select script, outcome, statements from autoupdate_script_run order by id"); }
    // Everything of the installation but the staging folder's files, which a release that waits keeps.
    [[nodiscard]] std::map<QString, QByteArray> outsideStaging() const
    {
        auto entries = installationSnapshot(m_appDir);
        std::erase_if(entries, [](const auto& entry) {
            return entry.first.startsWith(QStringLiteral("Update/")) && entry.second != "<folder>";
        });
        return entries;
    }
    [[nodiscard]] int davazire(const char* key) const
    {
        return IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", key, -1);
    }
};

// Release 2 of a product at 1: a program file, two scripts, a report in another folder, a file that
// the old installation has with other content and its own permission bits.
void releaseTwo(const ProductFolder& product)
{
    product.version(2, 6);
    product.file("bin/prog.exe", "program version 2");
    product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
    product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
    product.file("scripts/00000006.sql",
                 "insert into notes values (6, 'six');\r\nupdate notes set text='6' where id=6;");
    product.file("reports/daily.txt", "report");
    product.manifest("2.ini", {{"bin/prog.exe", "BIN"},
                               {"bin/product.exe", "bin"},
                               {"reports/daily.txt", "reports"},
                               {"scripts/00000005.sql", "SCRIPTS"},
                               {"scripts/00000006.sql", "Scripts"}});
}

TEST_F(Download, FullUpdateInstallsRunsScriptsAndRecordsOnce)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    writeFile(appFile(QStringLiteral("product.exe")), "old program");
    ::chmod(QFile::encodeName(appFile(QStringLiteral("product.exe"))).constData(), 0750);

    EXPECT_TRUE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), QStringList(5, texts::rowDone()));
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_EQ(installed(QStringLiteral("reports/daily.txt")), "report");
    EXPECT_EQ(installed(QStringLiteral("scripts/00000006.sql")).left(6), "insert");
    EXPECT_EQ(installed(QStringLiteral("product.exe")), "#!/bin/sh\necho product 2\n");
    struct stat st {};
    ::stat(QFile::encodeName(appFile(QStringLiteral("product.exe"))).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750U);
    EXPECT_EQ(davazire("client_version"), 2);
    EXPECT_EQ(davazire("database_version"), 6);
    EXPECT_EQ(m_started, QStringList{m_appDir + QStringLiteral("product.exe")});
    EXPECT_EQ(m_quitRequests, 1);
    EXPECT_TRUE(m_prompts.messages.isEmpty()) << m_prompts.messages.join(QLatin1Char('|')).toStdString();

    // Both scripts ran, in list order, each recorded before it ran with its signed digest and its host.
    EXPECT_EQ(sql("select id, text from notes order by id"), "5\tfive\n6\t6");
    EXPECT_EQ(scriptRuns(), "scripts/00000005.sql\tdone\t1\nscripts/00000006.sql\tdone\t2");
    EXPECT_EQ(sql("select sha256 from autoupdate_script_run where script = 'scripts/00000005.sql'"),
              verify::digestToHex(verify::Sha256::of("insert into notes values (5, 'five');\n")));
    // Each script got its own row as it ran, and the last one reached the offered data version, so no
    // further row follows: the fixed clock's time, an address, the script's log.
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5\n6");
    EXPECT_EQ(QByteArray::fromHex(sql("select HEX(sql_text) from version_log where version_id = 5")),
              "#scripts/00000005.sql\r\ninsert into notes values (5, 'five');\r\n\r\r\n");
    const QList<QByteArray> row = sql("select version_id, update_time, Hostip, HEX(sql_text) from version_log"
                                      " where lsh = (select max(lsh) from version_log)")
                                      .split('\t');
    ASSERT_EQ(row.size(), 4);
    EXPECT_EQ(row[0], "6");
    EXPECT_EQ(row[1], "2026-12-15 10:20:30");
    // The machine's own address, or the empty text where its host name does not resolve.
    QString address;
    GetLocalIP(address);
    EXPECT_EQ(row[2], address.toLatin1());
    EXPECT_EQ(
        QByteArray::fromHex(row[3]),
        "#scripts/00000006.sql\r\ninsert into notes values (6, 'six');\r\nupdate notes set text='6' where id=6;\r\n"
        "\r\r\n");

    // The staging tree keeps its folders and holds no file.
    for (const QString& folder :
         {QStringLiteral("Update"), QStringLiteral("Update/scripts"), QStringLiteral("Update/reports"),
          QStringLiteral("Update/log"), QStringLiteral("Update/nowlog")}) {
        EXPECT_TRUE(QDir(appFile(folder)).exists()) << folder.toStdString();
        EXPECT_TRUE(files(folder).isEmpty()) << folder.toStdString();
    }
    EXPECT_EQ(files(QStringLiteral("nowlog")), QStringList{QStringLiteral("2.ini")});
}

TEST_F(Download, UntickedRowsAndScriptsAtOrBelowTheInstalledVersion)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 5);
    writeFile(appFile(QStringLiteral("Update/scripts/00000005.sql")), "left from an earlier download");

    updater().FormCreate();
    ASSERT_EQ(updater().form().installedDataVersion(), QStringLiteral("5"));
    updater().form().setRowChecked(2, false); // reports/daily.txt
    m_server->clearTranscript();
    EXPECT_TRUE(updater().download());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowDone(), texts::rowDone(), texts::rowNotDownloaded(),
                                          texts::rowDone(), texts::rowDone()}));
    // Script 5 is not above the installed data version: not fetched, and its old local copy is gone.
    EXPECT_FALSE(retrieved().contains("/product/scripts/00000005.sql"));
    EXPECT_FALSE(retrieved().contains("/product/reports/daily.txt"));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("scripts/00000005.sql"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("reports/daily.txt"))));
    EXPECT_EQ(sql("select id from notes order by id"), "6");
}

// A database that cannot be reached at the check holds every file back: the product cannot work without
// its database, and a new program on the old schema would be worse than the old release. The verified
// files stay staged, so the next update, with the database back, fetches nothing again, runs the owed
// scripts and installs the release.
TEST_F(Download, AnUnreachableDatabaseInstallsNothingAndTheNextRunFetchesNothingAgain)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1, {}, "[System_usestring]\r\nSys_name=product.exe\r\n");
    writeFile(appFile(QStringLiteral("product.exe")), "old program");
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    const auto before = outsideStaging();

    EXPECT_FALSE(updater().download());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowNotInstalled(), texts::rowNotInstalled(),
                                          texts::rowFailed(), texts::rowFailed()}));
    EXPECT_TRUE(updater().form().downloadRows()[3].reason.contains(QStringLiteral("could not be reached")));
    EXPECT_TRUE(updater().form().downloadRows()[0].reason.contains(QStringLiteral("[E-DB]")));
    EXPECT_EQ(outsideStaging(), before);
    EXPECT_EQ(installed(QStringLiteral("Update/prog.exe")), "program version 2");
    EXPECT_EQ(installed(QStringLiteral("Update/scripts/00000006.sql")).left(6), "insert");
    EXPECT_EQ(davazire("client_version"), 1);
    EXPECT_EQ(updater().scriptsNotRun().size(), 2);
    EXPECT_TRUE(updater().notInstalledReason().english().contains(QStringLiteral("could not be reached")));
    ASSERT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_prompts.messages.first().startsWith(texts::notInstalled()));
    EXPECT_TRUE(m_prompts.messages.first().contains(QStringLiteral("scripts/00000006.sql")));
    EXPECT_EQ(updater().form().statusText(), texts::notInstalled());
    EXPECT_TRUE(updater().form().checkButtonEnabled());
    EXPECT_TRUE(m_started.isEmpty());
    EXPECT_EQ(m_quitRequests, 0);

    // The database is back.
    m_updater.reset();
    m_installStep.reset();
    useDatabase(1, 4);
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    m_server->clearTranscript();
    EXPECT_TRUE(updater().download());

    EXPECT_TRUE(retrieved().isEmpty()) << retrieved().join(' ').toStdString();
    EXPECT_EQ(rowStatuses(), QStringList(5, texts::rowDone()));
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_EQ(sql("select id from notes order by id"), "5\n6");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5\n6");
    EXPECT_EQ(scriptRuns(), "scripts/00000005.sql\tdone\t1\nscripts/00000006.sql\tdone\t2");
    EXPECT_EQ(davazire("client_version"), 2);
    EXPECT_EQ(davazire("database_version"), 6);
    EXPECT_EQ(m_started, QStringList{m_appDir + QStringLiteral("product.exe")});
}

struct TamperCase {
    const char* title;
    std::function<void(const ProductFolder&)> spoil;
};

class DownloadTamper : public Download, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(DownloadTamper, UnverifiedFilesNeverReachTheInstallation)
{
    m_product.version(2, 1);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    GetParam().spoil(m_product);
    startServer();
    writeDavazire(1);
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), QStringList{texts::rowFailed()});
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 1");
    EXPECT_TRUE(files(QStringLiteral("Update")).isEmpty());
    EXPECT_EQ(davazire("client_version"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadTamper,
    ::testing::Values(TamperCase{"tampered file",
                                 [](const ProductFolder& p) { p.file("bin/prog.exe", "program version 2!"); }},
                      // The transfer stops at the signed size: a server cannot make the client store more than that.
                      TamperCase{"file longer than its signed size",
                                 [](const ProductFolder& p) {
                                     p.file("bin/prog.exe", "program version 2" + QByteArray(1 << 20, 'x'));
                                 }},
                      TamperCase{"file missing from the list",
                                 [](const ProductFolder& p) { p.sign(UpdateTest::releaseKey(), {"bin/prog.exe"}); }}),
    [](const ::testing::TestParamInfo<TamperCase>& param) {
        QString name = QString::fromLatin1(param.param.title);
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        return name.toStdString();
    });

// A script that fails, as statements a transaction takes back or after DDL that committed at once.
struct FailingScriptCase {
    const char* title;
    QByteArray script7;
    const char* notesAfter; // what stays of the scripts that ran
    const char* runs;       // the records of the runs
    const char* reason;     // what the row of script 7 says
};

class FailingScript : public Download, public ::testing::WithParamInterface<FailingScriptCase> {};

// A failed script stops the later ones, and nothing of the release is installed: the old program stays
// whole and no version claims what the database did not reach; only the scripts that ran have their
// rows, and the record of script 7 says how far it got.
TEST_P(FailingScript, StopsTheLaterScriptsAndInstallsNothing)
{
    m_product.version(2, 8);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("scripts/00000006.sql", "insert into notes values (6, 'six');");
    m_product.file("scripts/00000007.sql", GetParam().script7);
    m_product.file("scripts/00000008.sql", "insert into notes values (8, 'eight');");
    m_product.manifest("2.ini", {{"scripts/00000008.sql", "SCRIPTS"},
                                 {"bin/prog.exe", "BIN"},
                                 {"scripts/00000006.sql", "SCRIPTS"},
                                 {"scripts/00000007.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 5);
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");

    EXPECT_FALSE(checkAndDownload());

    // Scripts run in ascending order of their versions, whatever the list's order.
    EXPECT_EQ(rowStatuses(),
              (QStringList{texts::rowFailed(), texts::rowNotInstalled(), texts::rowDone(), texts::rowFailed()}));
    const QString reason = updater().form().downloadRows()[3].reason;
    EXPECT_TRUE(reason.contains(QLatin1String(GetParam().reason))) << reason.toStdString();
    EXPECT_TRUE(updater().form().downloadRows()[0].reason.contains(QStringLiteral("00000007.sql")));
    EXPECT_EQ(sql("select id from notes order by id"), GetParam().notesAfter);
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "5\n6");
    EXPECT_EQ(scriptRuns(), GetParam().runs);
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 1");
    EXPECT_EQ(davazire("client_version"), 1);
    EXPECT_TRUE(m_started.isEmpty());
    ASSERT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_prompts.messages.first().contains(QStringLiteral("00000008.sql")));
    EXPECT_EQ(updater().form().statusText(), texts::notInstalled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingScript,
    ::testing::Values(
        // Script 7 fails at its second statement, its first taken back with it: it runs again next time.
        FailingScriptCase{"statements",
                          "insert into notes values (7, 'seven');\ninsert into nosuchtable values (1);\n"
                          "insert into notes values (70, 'after');",
                          "6", "scripts/00000006.sql\tdone\t1\nscripts/00000007.sql\tfailed\t1",
                          "[E-SCRIPT] The update script scripts/00000007.sql failed at its statement 2"},
        // A CREATE commits at once, and with it the insert before it: what stayed is held for support.
        FailingScriptCase{"ddl",
                          "insert into notes values (7, 'seven');\ncreate table made_by_seven (a int);\n"
                          "insert into nosuchtable values (1);",
                          "6\n7", "scripts/00000006.sql\tdone\t1\nscripts/00000007.sql\theld\t2",
                          "[E-SCRIPT-HELD] The update script scripts/00000007.sql stopped at its statement 3 "
                          "(insert into nosuchtable values (1))"}),
    [](const ::testing::TestParamInfo<FailingScriptCase>& param) { return std::string(param.param.title); });

// Why the release's first row fails; its second row arrives whole and verifies.
enum class RowFailure {
    BrokenTransfer,   // the server breaks the transfer off
    WrongDigest,      // changed after signing: the same size, other bytes
    LongerThanSigned, // grown after signing
    NotListed,        // named by the manifest, left out of the signed list
};

struct RowFailureCase {
    const char* name;
    RowFailure failure;
};

class DownloadFailure : public Download, public ::testing::WithParamInterface<RowFailureCase> {};

// A row that fails, whatever the cause: nothing of the release is installed, not even the rows that
// arrived whole, so the product is never started on a mix of two releases; the window stays open with
// the reasons, and the staging folder keeps no file.
TEST_P(DownloadFailure, ABrokenTransferInstallsNothingOfTheRelease)
{
    const RowFailure failure = GetParam().failure;
    const QByteArray big(3 << 20, 'x');
    m_product.version(2, 1);
    m_product.file("bin/big.bin", big);
    m_product.file("bin/small.txt", "small");
    m_product.manifest("2.ini", {{"bin/big.bin", "BIN"}, {"bin/small.txt", "BIN"}});
    m_product.sign(releaseKey(),
                   failure == RowFailure::NotListed ? QList<QByteArray>{"bin/big.bin"} : QList<QByteArray>{});
    if (failure == RowFailure::WrongDigest) {
        m_product.file("bin/big.bin", QByteArray(big.size(), 'y'));
    } else if (failure == RowFailure::LongerThanSigned) {
        m_product.file("bin/big.bin", big + "more");
    }
    FtpServer::Options options;
    if (failure == RowFailure::BrokenTransfer) {
        options.breakAfter = 1 << 20;
    }
    startServer(options);
    writeDavazire(1);
    writeFile(appFile(QStringLiteral("small.txt")), "small, release 1");
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    const auto before = outsideStaging();

    EXPECT_FALSE(updater().download());

    // The row that arrived says that it was not installed, and the box and the status line say why.
    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowFailed(), texts::rowNotInstalled()}));
    EXPECT_TRUE(updater().form().downloadRows()[0].reason.contains(QStringLiteral("bin/big.bin")))
        << updater().form().downloadRows()[0].reason.toStdString();
    EXPECT_EQ(updater().form().statusText(), texts::notInstalled());
    ASSERT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_prompts.messages.first().contains(QStringLiteral("bin/big.bin")))
        << m_prompts.messages.first().toStdString();
    EXPECT_EQ(outsideStaging(), before);
    EXPECT_EQ(installed(QStringLiteral("small.txt")), "small, release 1");
    EXPECT_EQ(davazire("client_version"), 1);
    // Only a transfer that broke off leaves its part, beside the record of the file it is becoming, for
    // the next download to continue; nothing else stays staged.
    const QStringList kept = failure == RowFailure::BrokenTransfer
                                 ? QStringList{QStringLiteral("Update/big.bin.autoupdate-part"),
                                               QStringLiteral("Update/big.bin.autoupdate-part-sha256")}
                                 : QStringList{};
    for (const auto& [path, content] : installationSnapshot(m_appDir)) {
        EXPECT_TRUE(!path.startsWith(QStringLiteral("Update/")) || content == "<folder>" || kept.contains(path))
            << path.toStdString();
    }
    for (const QString& path : kept) {
        EXPECT_TRUE(QFileInfo(appFile(path)).isFile()) << path.toStdString();
    }
    EXPECT_TRUE(m_started.isEmpty());
    EXPECT_EQ(m_quitRequests, 0);
    EXPECT_TRUE(updater().form().checkButtonEnabled());
}

INSTANTIATE_TEST_SUITE_P(Causes, DownloadFailure,
                         ::testing::Values(RowFailureCase{"BrokenTransfer", RowFailure::BrokenTransfer},
                                           RowFailureCase{"WrongDigest", RowFailure::WrongDigest},
                                           RowFailureCase{"LongerThanSigned", RowFailure::LongerThanSigned},
                                           RowFailureCase{"NotListed", RowFailure::NotListed}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A file that fails keeps the release out of the installation, so no script may move the database ahead
// of the program, not even one listed before the file: nothing runs, and the history claims nothing.
TEST_F(Download, AFailedFileRunsNoScriptEvenOneListedBeforeIt)
{
    m_product.version(2, 5);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');");
    m_product.manifest("2.ini", {{"scripts/00000005.sql", "SCRIPTS"}, {"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    m_product.file("bin/prog.exe", "program version 2?");
    startServer();
    useDatabase(1, 4);
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowFailed(), texts::rowFailed()}));
    EXPECT_TRUE(updater().form().downloadRows()[0].reason.contains(QStringLiteral("not run")));
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_TRUE(files(QStringLiteral("Update/scripts")).isEmpty());
    EXPECT_TRUE(m_started.isEmpty());
    EXPECT_TRUE(updater().form().checkButtonEnabled());
    EXPECT_EQ(sql("select version_id from version_log"), "4");
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 1");
    EXPECT_EQ(davazire("client_version"), 1);
}

// A file far larger than what the updater may hold goes through in pieces: the bytes the process holds
// allocated stay far below its size all through the download, and the installed file has its digest.
TEST_F(Download, LargeFileStreamsThroughAndInstalls)
{
    constexpr qint64 kSize = 200LL << 20;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    QCryptographicHash expected(QCryptographicHash::Sha256);
    {
        QFile big(m_product.path("bin/large.bin"));
        QDir().mkpath(QFileInfo(big).absolutePath());
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        for (qint64 i = 0; i < kSize / block.size(); ++i) {
            block[0] = static_cast<char>(i); // no two blocks alike, so a block written twice shows
            big.write(block);
            expected.addData(block);
        }
    }
    m_product.version(2, 1);
    m_product.manifest("2.ini", {{"bin/large.bin", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    const std::size_t before = allocatedBytes();
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> downloaded{false};
    std::thread sampler([&] {
        while (!downloaded) {
            peak = std::max(peak.load(), allocatedBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(updater().download());
    downloaded = true;
    sampler.join();

    EXPECT_LT(peak - before, std::size_t{32} << 20) << "bytes held at most: " << peak - before;
    QFile installed(appFile(QStringLiteral("large.bin")));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.size(), kSize);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    ASSERT_TRUE(digest.addData(&installed));
    EXPECT_EQ(digest.result().toHex(), expected.result().toHex());
    EXPECT_EQ(davazire("client_version"), 2);
}

// How a hostile or careless server's release is refused by the check: what is changed after signing,
// the statement signed, the installed versions, and what the refusal must say.
struct RefusalCase {
    const char* title;
    std::function<void(verify::ReleaseStatement&)> change;
    std::function<void(const ProductFolder&)> spoil; // applied after signing
    int installedSoftware;
    int installedData;
    const char* reason;
    const char* code; // the reason code in front of the reason
};

class CheckRefusesTheRelease : public Download, public ::testing::WithParamInterface<RefusalCase> {};

// A refused release is refused by the check, before anything from the server is used: nothing is
// offered, and the installation, Davazire.inf, the staging folder and the database stay as they were.
TEST_P(CheckRefusesTheRelease, AndChangesNothing)
{
    releaseTwo(m_product);
    m_product.file("bin/updatelog.txt", "release notes of version 2");
    verify::ReleaseStatement statement = m_product.statement();
    if (GetParam().change) {
        GetParam().change(statement);
    }
    m_product.signAs(releaseKey(), statement);
    if (GetParam().spoil) {
        GetParam().spoil(m_product);
    }
    startServer();
    useDatabase(GetParam().installedSoftware, GetParam().installedData);
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");
    writeFile(appFile(QStringLiteral("version.ini")), "[qmdatacont]\r\nclient_version=1\r\n");
    writeFile(appFile(QStringLiteral("Update/nowlog/1.ini")), "[1]\r\nName=bin/prog.exe\r\n");
    QDir().mkpath(appFile(QStringLiteral("Update/log")));
    const auto before = installationSnapshot(m_appDir);
    const QByteArray history = sql("select count(*) from version_log");

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
    EXPECT_TRUE(updater().lastCheckFailure().contains(QString::fromUtf8(GetParam().reason)))
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().lastCheckFailure().startsWith(QStringLiteral("[%1] ").arg(QLatin1String(GetParam().code))))
        << GetParam().code << " " << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_FALSE(updater().form().downloadButtonEnabled());
    EXPECT_EQ(updater().form().statusText(), texts::releaseRefused());
    EXPECT_EQ(m_prompts.failures, QStringList{updater().lastCheckFailure()});
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_EQ(sql("select count(*) from version_log"), history);

    // Nor can the download go on against a release that no check verified.
    EXPECT_FALSE(updater().download());
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_EQ(sql("select count(*) from version_log"), history);
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_TRUE(m_started.isEmpty());
}

const RefusalCase kRefusals[] = {
    {"another product",
     [](verify::ReleaseStatement& s) { s.product = "yaodian"; },
     {},
     1,
     4,
     "not for \"product\"",
     "E-SIG-STATEMENT"},
    // An expired statement is refused as well, but without a box: release_test.cpp.
    {"versions other than those of version ini",
     [](verify::ReleaseStatement& s) { s.softwareVersion = 2147483647; },
     {},
     1,
     4,
     "version.ini offers software version 2",
     "E-SIG-STATEMENT"},
    {"list signed by another key",
     {},
     [](const ProductFolder& p) { p.sign(verify::minisign::SecretKey::generate()); },
     1,
     4,
     "key",
     "E-SIG-KEY"},
    {"unsigned list",
     {},
     [](const ProductFolder& p) { QFile::remove(p.path("SHA256SUMS.minisig")); },
     1,
     4,
     "SHA256SUMS.minisig",
     "E-SIG-MISSING"},
    {"no list",
     {},
     [](const ProductFolder& p) { QFile::remove(p.path("SHA256SUMS")); },
     1,
     4,
     "SHA256SUMS",
     "E-SIG-MISSING"},
    // A frozen installation: a version.ini that offers the largest version there is.
    {"version ini changed after signing",
     {},
     [](const ProductFolder& p) {
         p.file("version.ini", "[qmdatacont]\r\nclient_version=2147483647\r\ndatabase_version=6\r\n");
     },
     1,
     4,
     "version.ini",
     "E-SIG-SIZE"},
    {"release notes changed after signing",
     {},
     [](const ProductFolder& p) { p.file("bin/updatelog.txt", "release notes of version 9"); },
     1,
     4,
     "bin/updatelog.txt",
     "E-SIG-DIGEST"},
    {"release notes longer than their signed size",
     {},
     [](const ProductFolder& p) { p.file("bin/updatelog.txt", QByteArray(4 << 20, 'n')); },
     1,
     4,
     "bin/updatelog.txt",
     "E-SIG-SIZE"},
    {"manifest changed after signing",
     {},
     [](const ProductFolder& p) {
         p.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "FILE"}});
     },
     1,
     4,
     "log/2.ini",
     "E-SIG-SIZE"},
    // What the release holds comes from the signed list: a manifest it names that the server keeps back
    // (hidden from its listing and not served) refuses the release, instead of installing part of it.
    {"manifest the server does not serve",
     {},
     [](const ProductFolder& p) {
         p.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
         p.sign(UpdateTest::releaseKey());
         QFile::remove(p.path("log/3.ini"));
     },
     1,
     4,
     "log/3.ini",
     "E-SIG-CHANGED"},
    {"no manifest served",
     {},
     [](const ProductFolder& p) { QDir(p.path("log")).removeRecursively(); },
     1,
     4,
     "log/2.ini",
     "E-SIG-CHANGED"},
    // Every signed file of the manifest folder is a manifest: one the client cannot read as one is no
    // silent "up to date" while the release holds more.
    {"a manifest named txt",
     {},
     [](const ProductFolder& p) {
         p.manifest("3.txt", {{"bin/prog.exe", "BIN"}});
         p.sign(UpdateTest::releaseKey());
     },
     1,
     4,
     "log/3.txt",
     "E-SIG-LIST"},
    {"a manifest whose version is no number",
     {},
     [](const ProductFolder& p) {
         p.manifest("3a.ini", {{"bin/prog.exe", "BIN"}});
         p.sign(UpdateTest::releaseKey());
     },
     1,
     4,
     "log/3a.ini",
     "E-SIG-LIST"},
    {"two manifests differing in case",
     {},
     [](const ProductFolder& p) {
         p.manifest("2.INI", {{"bin/prog.exe", "BIN"}});
         p.sign(UpdateTest::releaseKey());
     },
     1,
     4,
     "differ only in letter case",
     "E-SIG-LIST"},
    // A program goes to the top of the installation, where a file of the release by the same name in
    // other letters would land too.
    {"a program and a file landing on one file",
     {},
     [](const ProductFolder& p) {
         p.file("Prog.exe", "another");
         p.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"Prog.exe", "files"}});
         p.sign(UpdateTest::releaseKey());
     },
     1,
     4,
     "bin/prog.exe and Prog.exe",
     "E-SIG-LIST"},
    // More than the hard cap of the list: the transfer stops there, and nothing of it is kept.
    {"oversized list",
     {},
     [](const ProductFolder& p) { p.file("SHA256SUMS", QByteArray((16 << 20) + 1, '#')); },
     1,
     4,
     "/product/SHA256SUMS",
     "E-SIG-LIST"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckRefusesTheRelease, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                             QString name = QString::fromLatin1(param.param.title);
                             name.replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char('\''));
                             return name.toStdString();
                         });

// A signed release older than the installation is no attack: a vendor pulled a bad release, or another
// workstation migrated the database further. Nothing is offered, and the check says so as designed.
struct OlderCase {
    const char* title;
    int installedSoftware;
    int installedData;
};

class OlderRelease : public Download, public ::testing::WithParamInterface<OlderCase> {};

TEST_P(OlderRelease, IsUpToDate)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(GetParam().installedSoftware, GetParam().installedData);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpToDate)
        << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(updater().form().statusText(), texts::upToDate());
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_TRUE(m_prompts.failures.isEmpty());
    EXPECT_TRUE(files(QStringLiteral("Update/nowlog")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OlderRelease,
                         ::testing::Values(OlderCase{"older_than_the_installed_software", 3, 4},
                                           OlderCase{"older_than_the_installed_data", 1, 7}),
                         [](const ::testing::TestParamInfo<OlderCase>& param) {
                             return std::string(param.param.title);
                         });

// Replays are caught by the statement's signing time: once a newer release was accepted, an older one
// that the server serves again is refused, and nothing changes.
TEST_F(Download, AnOlderStatementAfterANewerOneIsRefused)
{
    releaseTwo(m_product);
    verify::ReleaseStatement newer = m_product.statement();
    m_product.signAs(releaseKey(), newer);
    startServer();
    useDatabase(1, 4);
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);

    verify::ReleaseStatement older = newer;
    older.issuedAt -= 3600;
    m_product.signAs(releaseKey(), older);
    m_updater.reset();
    const auto before = installationSnapshot(m_appDir);
    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
    EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("already accepted")))
        << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(updater().form().statusText(), texts::releaseRefused());
    EXPECT_EQ(installationSnapshot(m_appDir), before);

    // The same newer statement again is accepted.
    m_product.signAs(releaseKey(), newer);
    m_updater.reset();
    updater().FormCreate();
    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
}

// A manifest whose section names fill more than the settings functions' 16 KiB buffer: every section
// is still offered and installed, so the update is never recorded as complete with files left out.
TEST_F(Download, EveryLineOfALongManifestIsOffered)
{
    constexpr int kFiles = 300;
    m_product.version(2, 1);
    QList<ManifestEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray name = "data/file" + QByteArray::number(i) + ".txt";
        m_product.file(name, "content " + QByteArray::number(i));
        entries.append({name, "data"});
    }
    // Section names of 100 bytes: 300 of them take about 30 KiB.
    QByteArray manifest;
    for (int i = 0; i < kFiles; ++i) {
        manifest +=
            "[" + QByteArray::number(i).rightJustified(100, '0') + "]\r\nName=" + entries[i].name + "\r\ntype=data\r\n";
    }
    m_product.file("log/2.ini", manifest);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);

    EXPECT_TRUE(checkAndDownload());

    EXPECT_EQ(updater().form().downloadRows().size(), kFiles);
    for (int i = 0; i < kFiles; i += 37) {
        EXPECT_EQ(installed(QStringLiteral("data/file%1.txt").arg(i)), "content " + QByteArray::number(i));
    }
    EXPECT_EQ(installed(QStringLiteral("data/file%1.txt").arg(kFiles - 1)),
              "content " + QByteArray::number(kFiles - 1));
    EXPECT_EQ(davazire("client_version"), 2);
}

TEST_F(Download, LeftoversInTheStagingFolderAreRemovedNeverInstalled)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    // What a killed run or a hostile server left: a program the next manifest does not name, a file in
    // a sub-folder, and a dangling link that would send a download outside the staging folder.
    writeFile(appFile(QStringLiteral("Update/evil.sh")), "#!/bin/sh\necho evil\n");
    writeFile(appFile(QStringLiteral("Update/reports/planted.txt")), "planted");
    const QString outside = m_root.path() + QStringLiteral("/outside.exe");
    ASSERT_TRUE(QFile::link(outside, appFile(QStringLiteral("Update/prog.exe"))));

    EXPECT_TRUE(checkAndDownload());

    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_FALSE(QFileInfo(appFile(QStringLiteral("prog.exe"))).isSymLink());
    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("evil.sh"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("reports/planted.txt"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("Update/evil.sh"))));
    EXPECT_TRUE(QDir(appFile(QStringLiteral("Update/reports"))).exists());
}

// A local user who can write the staging tree puts a link where the download writes: in place of a
// staging sub-folder before the download starts or while it runs, or at the name of a file's part. The
// link is refused with its name or removed as a link, never written through: the decoy it points to
// keeps its contents, owner and mode, and the installation is wholly the old release or the new one.
TEST_F(Download, LinksInTheStagingTreeAreRefusedOrRemovedNeverFollowed)
{
    enum class When { BeforeTheDownload, DuringTheDownload };
    const struct {
        const char* at;
        const char* to; // below the decoy folder
        When when;
        bool installs;
    } cases[] = {
        {"Update/reports", "", When::BeforeTheDownload, false},
        {"Update/reports", "", When::DuringTheDownload, false},
        {"Update/reports/daily.txt.autoupdate-part", "file", When::DuringTheDownload, true},
    };
    // One session: the link goes in place between the steps of one file and the next, which the threads
    // of several sessions would race.
    m_deployment.ftpSessions = 1;
    m_product.version(2, 1);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("reports/daily.txt", "report");
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"reports/daily.txt", "reports"}});
    m_product.sign(releaseKey());
    startServer();
    const QString decoy = m_root.path() + QStringLiteral("/decoy");
    writeFile(decoy + QStringLiteral("/file"), "root's own\n");
    ASSERT_EQ(::chmod(QFile::encodeName(decoy + QStringLiteral("/file")).constData(), 0600), 0);
    const auto outside = ownersAndContents(decoy);
    bool armed = false;
    std::function<void()> placeLink;
    m_processEvents = [&] {
        if (armed && placeLink) {
            armed = false;
            placeLink();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (c.when == When::BeforeTheDownload ? " before" : " during"));
        QDir(appFile(QStringLiteral("Update"))).removeRecursively();
        QDir(appFile(QStringLiteral("reports"))).removeRecursively();
        writeDavazire(1);
        writeFile(appFile(QStringLiteral("prog.exe")), "old program");
        const QString at = appFile(QString::fromUtf8(c.at));
        placeLink = [&] {
            QDir(at).removeRecursively();
            ASSERT_TRUE(QFile::link(decoy + QLatin1Char('/') + QString::fromUtf8(c.to), at));
        };
        m_updater.reset();
        updater().FormCreate();
        ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
        if (c.when == When::BeforeTheDownload) {
            placeLink();
        } else {
            armed = true;
        }

        QString reason;
        bool whole = false;
        try {
            whole = updater().download();
            reason = updater().form().downloadRows().last().reason;
        } catch (const Failure& failure) {
            reason = failure.text();
        }

        EXPECT_EQ(ownersAndContents(decoy), outside);
        EXPECT_EQ(whole, c.installs) << reason.toStdString();
        if (c.installs) {
            EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
            EXPECT_EQ(installed(QStringLiteral("reports/daily.txt")), "report");
            EXPECT_EQ(davazire("client_version"), 2);
        } else {
            EXPECT_TRUE(reason.contains(at)) << reason.toStdString();
            EXPECT_EQ(installed(QStringLiteral("prog.exe")), "old program");
            EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral("reports/daily.txt"))));
            EXPECT_EQ(davazire("client_version"), 1);
        }
        QFile::remove(at);
    }
}

// Sets chattr's attribute flags on path; false where the file system or the user may not.
bool setAttributeFlags(const QString& path, int flags, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int current = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    if (done) {
        current = on ? (current | flags) : (current & ~flags);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    }
    ::close(fd);
    return done;
}

// What stands in the way of a file of the release, and how to take it away again.
struct ObstacleCase {
    const char* title;
    const char* path; // below the installation
    std::function<bool(const QString& path)> make;
    std::function<void(const QString& path)> remove;
};

class ObstacleAtPrepare : public Download, public ::testing::WithParamInterface<ObstacleCase> {};

// A target that cannot be replaced is found while the install is prepared, before any script runs:
// nothing is migrated, nothing installed, and the reason names the path. Once it is gone, the next run
// fetches nothing again, runs the script once and installs the whole release.
TEST_P(ObstacleAtPrepare, MigratesNothingAndNamesThePath)
{
    const ObstacleCase& c = GetParam();
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    writeFile(appFile(QStringLiteral("product.exe")), "old program");
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");
    const QString obstacle = appFile(QLatin1String(c.path));
    if (!c.make(obstacle)) {
        GTEST_SKIP() << "the obstacle cannot be made here; it needs root and a file system with attributes";
    }
    const auto clear = qScopeGuard([&] { c.remove(obstacle); });
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    const auto before = outsideStaging();

    EXPECT_FALSE(updater().download());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowNotInstalled(), texts::rowNotInstalled(),
                                          texts::rowFailed(), texts::rowFailed()}));
    EXPECT_TRUE(updater().form().downloadRows()[3].reason.startsWith(QStringLiteral("[E-INSTALL]")));
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4");
    EXPECT_EQ(scriptRuns(), "");
    EXPECT_EQ(outsideStaging(), before);
    EXPECT_EQ(davazire("client_version"), 1);
    ASSERT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_prompts.messages.first().contains(QDir::cleanPath(obstacle)))
        << m_prompts.messages.first().toStdString();
    ASSERT_FALSE(installStep().report().problems().isEmpty());
    EXPECT_EQ(installStep().report().problems().front().path, QDir::cleanPath(obstacle));
    EXPECT_TRUE(m_started.isEmpty());

    c.remove(obstacle);
    m_updater.reset();
    m_installStep.reset();
    updater().FormCreate();
    m_server->clearTranscript();
    EXPECT_TRUE(updater().download());
    EXPECT_TRUE(retrieved().isEmpty()) << retrieved().join(' ').toStdString();
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_EQ(installed(QStringLiteral("reports/daily.txt")), "report");
    EXPECT_EQ(sql("select id from notes order by id"), "5\n6");
    EXPECT_EQ(davazire("client_version"), 2);
    EXPECT_EQ(m_started, QStringList{m_appDir + QStringLiteral("product.exe")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObstacleAtPrepare,
    ::testing::Values(
        ObstacleCase{
            "ReadOnlyFile", "prog.exe",
            [](const QString& path) { return QFile::setPermissions(path, QFileDevice::ReadOwner); },
            [](const QString& path) { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner); }},
        ObstacleCase{"ImmutableFile", "prog.exe",
                     [](const QString& path) { return setAttributeFlags(path, FS_IMMUTABLE_FL, true); },
                     [](const QString& path) { static_cast<void>(setAttributeFlags(path, FS_IMMUTABLE_FL, false)); }},
        ObstacleCase{"FolderWhereAFileGoes", "reports/daily.txt",
                     [](const QString& path) { return QDir().mkpath(path + QStringLiteral("/inside")); },
                     [](const QString& path) { QDir(path).removeRecursively(); }}),
    [](const ::testing::TestParamInfo<ObstacleCase>& param) { return std::string(param.param.title); });

// The publisher changed a script after this database ran it, and a later release lists it again: the
// release is refused, naming the script, before anything of it is installed or run.
TEST_F(Download, AScriptChangedAfterItRanHereRefusesTheRelease)
{
    m_product.version(2, 5);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    ASSERT_TRUE(checkAndDownload());
    ASSERT_EQ(davazire("client_version"), 2);

    m_product.version(3, 6);
    m_product.file("bin/prog.exe", "program version 3");
    m_product.file("scripts/00000005.sql", "insert into notes values (55, 'five, changed');\n");
    m_product.file("scripts/00000006.sql", "insert into notes values (6, 'six');\n");
    m_product.manifest(
        "3.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}, {"scripts/00000006.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    m_updater.reset();
    m_installStep.reset();
    m_started.clear();
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    const auto before = outsideStaging();
    const QByteArray runs = scriptRuns();

    EXPECT_FALSE(updater().download());

    EXPECT_TRUE(updater().notInstalledReason().shown().startsWith(QStringLiteral("[E-SCRIPT-CHANGED]")))
        << updater().notInstalledReason().shown().toStdString();
    EXPECT_TRUE(updater().form().downloadRows()[1].reason.contains(QStringLiteral("scripts/00000005.sql")));
    EXPECT_EQ(updater().form().downloadRows()[2].status, texts::rowFailed());
    EXPECT_EQ(sql("select id from notes order by id"), "5");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5");
    EXPECT_EQ(scriptRuns(), runs);
    EXPECT_EQ(outsideStaging(), before);
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_EQ(davazire("client_version"), 2);
    EXPECT_TRUE(m_started.isEmpty());
}

// A SCRIPTS row above the installed data version that the user left unticked is a migration not done:
// nothing of the release is installed, no later script runs past it, no version is recorded, and the
// history claims nothing more.
TEST_F(Download, AnUntickedScriptAboveTheInstalledVersionKeepsTheReleaseWaiting)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);

    updater().FormCreate();
    const auto before = outsideStaging();
    updater().form().setRowChecked(3, false); // scripts/00000005.sql
    EXPECT_FALSE(updater().download());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowNotInstalled(), texts::rowNotInstalled(),
                                          texts::rowNotDownloaded(), texts::rowFailed()}));
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4");
    EXPECT_EQ(scriptRuns(), "");
    EXPECT_EQ(davazire("client_version"), 1);
    EXPECT_EQ(davazire("database_version"), -1);
    EXPECT_EQ(outsideStaging(), before);
    ASSERT_EQ(updater().scriptsNotRun().size(), 2);
    EXPECT_TRUE(updater().scriptsNotRun()[0].reason.english().contains(QStringLiteral("not ticked")));
    for (const auto& script : updater().scriptsNotRun()) {
        EXPECT_TRUE(script.reason.english().startsWith(QLatin1String("[E-SCRIPT] ")))
            << script.reason.english().toStdString();
    }
    EXPECT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_started.isEmpty());
}

// Kills the updater's session as soon as a statement of its script sleeps.
class SessionKiller {
public:
    SessionKiller()
        : m_thread([this] { killSleeper(); })
    {
    }
    ~SessionKiller()
    {
        m_done = true;
        m_thread.join();
    }
    SessionKiller(const SessionKiller&) = delete;
    SessionKiller& operator=(const SessionKiller&) = delete;

private:
    void killSleeper()
    {
        db::MySqlConnection admin;
        db::ConnectionSettings settings;
        settings.server = MariaDbServer::host();
        settings.port = MariaDbServer::shared().port();
        settings.user = MariaDbServer::user();
        settings.password = MariaDbServer::password();
        admin.setConnectTimeout(10);
        admin.setSettings(settings);
        while (!m_done) {
            const auto id = admin.queryFirstField("SELECT ID FROM information_schema.PROCESSLIST"
                                                  " WHERE STATE = 'User sleep' LIMIT 1");
            if (id) {
                admin.execute(QByteArray("KILL " + *id));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A session lost in the middle of a script, with or without DDL before the loss.
struct LostSessionCase {
    const char* title;
    QByteArray script;
    const char* notesAfterLoss; // what stayed when the session went
    bool held;                  // part of it committed: the next run must not run it blind
};

class LostSession : public Download, public ::testing::WithParamInterface<LostSessionCase> {};

// The session running a script dies in the middle of it. Nothing of the release is installed. The record
// of the run, written before the script began, then tells the next update whether the server took all of
// the script back (it runs again, and has taken effect once) or part of it had committed (it is held, and
// runs only once support says how).
TEST_P(LostSession, TheNextRunReadsFromTheRecordWhetherTheScriptMayRunAgain)
{
    m_product.version(2, 5);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("scripts/00000005.sql", GetParam().script);
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    writeFile(appFile(QStringLiteral("prog.exe")), "program version 1");
    {
        const SessionKiller killer;
        EXPECT_FALSE(checkAndDownload());
    }

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowFailed()}));
    EXPECT_TRUE(updater().form().downloadRows()[1].reason.contains(QStringLiteral("session was lost")))
        << updater().form().downloadRows()[1].reason.toStdString();
    EXPECT_EQ(sql("select id from notes order by id"), GetParam().notesAfterLoss);
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4");
    EXPECT_EQ(sql("select outcome from autoupdate_script_run"), GetParam().held ? "running-in-transaction" : "running");
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 1");
    EXPECT_EQ(davazire("database_version"), -1);

    // The next start reads the record under the migration lock.
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
    m_product.sign(releaseKey());
    m_updater.reset();
    m_installStep.reset();
    m_prompts.messages.clear();
    const bool installed2 = checkAndDownload();
    if (GetParam().held) {
        EXPECT_FALSE(installed2);
        EXPECT_TRUE(updater().form().downloadRows()[1].reason.startsWith(QStringLiteral("[E-SCRIPT-HELD]")))
            << updater().form().downloadRows()[1].reason.toStdString();
        EXPECT_EQ(sql("select id from notes order by id"), GetParam().notesAfterLoss);
        EXPECT_EQ(sql("select outcome from autoupdate_script_run"), "held");
        EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 1");
        EXPECT_TRUE(m_started.isEmpty());
        return;
    }
    EXPECT_TRUE(installed2);
    EXPECT_EQ(sql("select id from notes"), "5");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5");
    EXPECT_EQ(sql("select outcome from autoupdate_script_run order by id"), "failed\ndone");
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_EQ(davazire("database_version"), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostSession,
    ::testing::Values(
        // Lost after its insert and before its row: the server takes the insert back with the session.
        LostSessionCase{"InsideItsTransaction", "insert into notes values (5, 'five');\nDO SLEEP(60);\n", "", false},
        // Lost after a CREATE, which committed the insert before it at once.
        LostSessionCase{"AfterDdl",
                        "insert into notes values (5, 'five');\ncreate table made_by_five (a int);\nDO SLEEP(60);\n",
                        "5", true}),
    [](const ::testing::TestParamInfo<LostSessionCase>& param) { return std::string(param.param.title); });

// Another client holds the migration lock for longer than the wait allows: the script rows fail with
// a reason that names the wait, nothing runs, and nothing is recorded.
TEST_F(Download, AMigrationLockHeldTooLongFailsTheScriptRows)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    m_deployment.migrationLockWait = std::chrono::seconds(1);
    db::MySqlConnection other;
    other.setConnectTimeout(10);
    db::ConnectionSettings settings;
    settings.server = MariaDbServer::host();
    settings.port = MariaDbServer::shared().port();
    settings.database = m_database;
    settings.user = MariaDbServer::user();
    settings.password = MariaDbServer::password();
    other.setSettings(settings);
    db::MigrationLock held(other);
    ASSERT_TRUE(held.acquire(std::chrono::seconds(0)));

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowNotInstalled(), texts::rowNotInstalled(),
                                          texts::rowFailed(), texts::rowFailed()}));
    EXPECT_TRUE(updater().form().downloadRows()[3].reason.startsWith(QStringLiteral("[E-DB-LOCK]")));
    EXPECT_EQ(sql("select count(*) from notes"), "0");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4");
    EXPECT_EQ(davazire("client_version"), 1);
    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral("prog.exe"))));
    EXPECT_TRUE(m_started.isEmpty());
}

TEST_F(Download, ScriptNamedByTwoRowsRunsOnceAndOnlyFromAScriptsRow)
{
    m_product.version(2, 6);
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');");
    m_product.file("scripts/00000006.sql", "insert into notes values (6, 'six');");
    m_product.file("data/00000007.sql", "insert into notes values (7, 'seven');");
    m_product.manifest("2.ini", {{"scripts/00000005.sql", "SCRIPTS"},
                                 {"scripts\\00000005.sql", "SCRIPTS"},

                                 {"scripts/00000006.sql", "SCRIPTS"},
                                 {"data/00000007.sql", "data"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);

    // Run twice, script 5 would fail on its primary key; a script in another folder is a plain file.
    EXPECT_TRUE(checkAndDownload());

    // The two spellings of script 5 are one signed file and so one row.
    QList<QByteArray> captions;
    for (const DownloadRow& row : updater().form().downloadRows()) {
        captions.append(row.caption);
    }
    EXPECT_EQ(captions, (QList<QByteArray>{"scripts/00000005.sql", "scripts/00000006.sql", "data/00000007.sql"}));
    EXPECT_EQ(rowStatuses(), QStringList(3, texts::rowDone()));
    EXPECT_EQ(sql("select id from notes order by id"), "5\n6");
    EXPECT_EQ(installed(QStringLiteral("data/00000007.sql")), "insert into notes values (7, 'seven');");
    EXPECT_EQ(sql("select version_id from version_log where lsh = (select max(lsh) from version_log)"), "6");
}

// A migration of a large table keeps the server silent for longer than the read time-out allows an
// ordinary statement: the script completes all the same, and the update is recorded.
TEST_F(Download, AScriptLongerThanTheReadTimeOutCompletes)
{
    m_product.version(2, 5);
    m_product.file("scripts/00000005.sql", "DO SLEEP(4);\ninsert into notes values (5, 'five');");
    m_product.manifest("2.ini", {{"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    m_deployment.database.ioTimeoutSeconds = 1;

    EXPECT_TRUE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), QStringList{texts::rowDone()});
    EXPECT_EQ(sql("select id from notes"), "5");
    EXPECT_EQ(davazire("database_version"), 5);
}

// Two installations on one database; the session of the one that migrates is killed between its two
// scripts (in the second one, after the first committed). It must not reopen a session and go on
// without the lock: the other client, waiting for the lock, runs what is left, and each script has
// run once.
TEST_F(Download, ASessionKilledBetweenTwoScriptsLeavesEachScriptRunOnce)
{
    m_product.version(2, 6);
    m_product.file("scripts/00000005.sql", "insert into runs (script) values (5);\n");
    m_product.file("scripts/00000006.sql", "DO SLEEP(5);\ninsert into runs (script) values (6);\n");
    m_product.manifest("2.ini", {{"scripts/00000005.sql", "SCRIPTS"}, {"scripts/00000006.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 4);
    sql("create table runs (n int auto_increment primary key, script int)");
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    const QString other = m_root.path() + QStringLiteral("/other/");
    for (const QString& name : {QStringLiteral("Davazire.inf"), QStringLiteral("autoupdate.ini")}) {
        writeFile(other + name, readFile(appFile(name)));
    }

    // The first session found asleep in script 6 dies, whichever client it belongs to.
    std::vector<std::unique_ptr<QProcess>> clients;
    bool mine = false;
    {
        const SessionKiller killer;
        clients = startClients(QStringLiteral(AU_UPDATE_CLIENT_CHILD), {other});
        mine = checkAndDownload();
        ASSERT_TRUE(clients[0]->waitForFinished(600'000));
    }

    // One of the two lost its session and completed nothing; the other finished the migration.
    EXPECT_NE(mine, clients[0]->exitCode() == 0) << clients[0]->readAll().toStdString();
    EXPECT_EQ(sql("select script, count(*) from runs group by script order by script"), "5\t1\n6\t1");
    EXPECT_EQ(sql("select version_id, count(*) from version_log group by version_id order by version_id"),
              "4\t1\n5\t1\n6\t1");
}

// Two signed files whose names differ only in letter case would be one file in the installation, and
// only one of them could be installed: the check refuses the release, naming both, and changes nothing.
TEST_F(Download, TwoSignedNamesDifferingInCaseRefuseTheRelease)
{
    m_product.version(2, 1);
    m_product.file("reports/Daily.txt", "upper");
    m_product.file("reports/daily.txt", "lower");
    m_product.manifest("2.ini", {{"reports/Daily.txt", "reports"}, {"reports/daily.txt", "reports"}});
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);
    QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
    const auto before = installationSnapshot(m_appDir);

    updater().FormCreate();

    EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::Failed);
    EXPECT_TRUE(updater().lastCheckFailure().contains(QStringLiteral("reports/Daily.txt and reports/daily.txt")))
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().form().downloadRows().isEmpty());
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_FALSE(updater().download());
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    for (const QByteArray& fetched : retrieved()) {
        EXPECT_FALSE(fetched.contains("reports/")) << fetched.toStdString();
    }
}

// An install killed before its commit, as the next start finds it: the create handler undoes it before
// anything else reads the installation.
TEST_F(Download, TheCreateHandlerSettlesAnInterruptedInstallFirst)
{
    m_product.version(1, 1);
    startServer();
    writeDavazire(1);
    writeFile(appFile(QStringLiteral("prog.exe")), "old program");
    writeFile(appFile(QStringLiteral("Update/prog.exe")), "new program");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstallTransaction transaction(QFile::encodeName(m_appDir.chopped(1)));
        CopyFolderTree(m_appDir + QStringLiteral("Update"), m_appDir, nullptr, &transaction);
        ::_exit(0); // as a kill leaves it: no commit, no undo
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(installed(QStringLiteral("prog.exe")), "new program");

    updater().FormCreate();

    EXPECT_EQ(updater().installRecovery().action, InstallRecovery::Action::Undone);
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "old program");
    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral(".autoupdate-install"))));
}

} // namespace
} // namespace au::test
