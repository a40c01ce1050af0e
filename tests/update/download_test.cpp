#include "update_fixture.h"

#include "common/gbk_text.h"
#include "db/database_link.h"
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/ui_texts.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace au::test {
namespace {

class Download : public UpdateTest {
protected:
    // A database for this test, and Davazire.inf pointing at it.
    QByteArray useDatabase(int clientVersion, int dataVersion = 0)
    {
        MariaDbServer& db = MariaDbServer::shared();
        m_database = db.createDatabase();
        writeDavazire(clientVersion,
                      "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + m_database +
                          "\r\nuser=" + MariaDbServer::user() + "\r\npw=" +
                          ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n",
                      "[System_usestring]\r\nSys_name=product.exe\r\n");
        db.admin("create table notes (id int primary key, text varchar(50))", m_database);
        if (dataVersion > 0) {
            db.admin("CREATE TABLE version_log (lsh int(11) NOT NULL AUTO_INCREMENT, version_id int(11) DEFAULT NULL,"
                     " update_time datetime DEFAULT NULL, Hostip char(100) DEFAULT NULL, sql_text longtext,"
                     " PRIMARY KEY (lsh)) ENGINE=InnoDB DEFAULT CHARSET=latin1",
                     m_database);
            db.admin("insert into version_log (version_id) values (" + QByteArray::number(dataVersion) + ")",
                     m_database);
        }
        return m_database;
    }

    QByteArray sql(const QByteArray& statement) { return MariaDbServer::shared().admin(statement, m_database).trimmed(); }

    // Check, then download and install, as a click on the download button does.
    bool checkAndDownload()
    {
        updater().FormCreate();
        EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        return updater().Button2Click();
    }

    [[nodiscard]] QByteArray installed(const QString& relative) const { return readFile(appFile(relative)); }
    [[nodiscard]] int davazire(const char* key) const
    {
        return IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", key, -1);
    }

    QByteArray m_database;
};

// Release 2 of a product at 1: a program file, two scripts, a report in another folder, a file that
// the old installation has with other content and its own permission bits.
void releaseTwo(const ProductFolder& product)
{
    product.version(2, 6);
    product.file("bin/prog.exe", "program version 2");
    product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
    product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
    product.file("scripts/00000006.sql", "insert into notes values (6, 'six');\r\nupdate notes set text='6' where id=6;");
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

    // Both scripts ran, in list order.
    EXPECT_EQ(sql("select id, text from notes order by id"), "5\tfive\n6\t6");
    // One history row: the offered data version, the fixed clock's time, an address, and the last script.
    EXPECT_EQ(sql("select count(*) from version_log"), "2");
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
    EXPECT_EQ(QByteArray::fromHex(row[3]),
              "#scripts/00000006.sql\r\ninsert into notes values (6, 'six');\r\nupdate notes set text='6' where id=6;\r\n"
              "\r\r\n");

    // The staging tree keeps its folders and holds no file.
    for (const QString& folder : {QStringLiteral("Update"), QStringLiteral("Update/scripts"),
                                  QStringLiteral("Update/reports"), QStringLiteral("Update/log"),
                                  QStringLiteral("Update/nowlog")}) {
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
    EXPECT_TRUE(updater().Button2Click());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowDone(), texts::rowDone(), texts::rowNotDownloaded(),
                                          texts::rowDone(), texts::rowDone()}));
    // Script 5 is not above the installed data version: not fetched, and its old local copy is gone.
    EXPECT_FALSE(retrieved().contains("/product/scripts/00000005.sql"));
    EXPECT_FALSE(retrieved().contains("/product/reports/daily.txt"));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("scripts/00000005.sql"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("reports/daily.txt"))));
    EXPECT_EQ(sql("select id from notes order by id"), "6");
}

TEST_F(Download, UnreachableDatabaseFailsScriptRowsOnly)
{
    releaseTwo(m_product);
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1, {}, "[System_usestring]\r\nSys_name=product.exe\r\n");

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowDone(), texts::rowDone(), texts::rowDone(), texts::rowFailed(),
                                          texts::rowFailed()}));
    EXPECT_EQ(installed(QStringLiteral("prog.exe")), "program version 2");
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("scripts/00000005.sql"))));
    // The update is incomplete, so the versions stay and the next check offers it again.
    EXPECT_EQ(davazire("client_version"), 1);
    EXPECT_EQ(m_quitRequests, 1);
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
    ::testing::Values(
        TamperCase{"tampered file", [](const ProductFolder& p) { p.file("bin/prog.exe", "program version 2!"); }},
        TamperCase{"list signed by another key",
                   [](const ProductFolder& p) { p.sign(verify::minisign::SecretKey::generate()); }},
        TamperCase{"unsigned list", [](const ProductFolder& p) { QFile::remove(p.path("SHA256SUMS.minisig")); }},
        TamperCase{"no list", [](const ProductFolder& p) { QFile::remove(p.path("SHA256SUMS")); }},
        TamperCase{"file missing from the list",
                   [](const ProductFolder& p) { p.sign(UpdateTest::releaseKey(), {"bin/prog.exe"}); }}),
    [](const ::testing::TestParamInfo<TamperCase>& param) {
        QString name = QString::fromLatin1(param.param.title);
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        return name.toStdString();
    });

TEST_F(Download, FailedScriptStopsLaterScriptsAndTheHistoryClaimsOnlyWhatRan)
{
    m_product.version(2, 8);
    m_product.file("scripts/00000006.sql", "insert into notes values (6, 'six');");
    m_product.file("scripts/00000007.sql",
                   "insert into notes values (7, 'seven');\ninsert into nosuchtable values (1);\n"
                   "insert into notes values (70, 'after');");
    m_product.file("scripts/00000008.sql", "insert into notes values (8, 'eight');");
    m_product.manifest("2.ini", {{"scripts/00000006.sql", "SCRIPTS"},
                                 {"scripts/00000007.sql", "SCRIPTS"},
                                 {"scripts/00000008.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    useDatabase(1, 5);

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowDone(), texts::rowFailed(), texts::rowFailed()}));
    // Script 7's first statement took effect before its second failed; script 8 never ran.
    EXPECT_EQ(sql("select id from notes order by id"), "6\n7");
    // The history row claims version 6, the last script that ran without error.
    EXPECT_EQ(sql("select version_id from version_log where lsh = (select max(lsh) from version_log)"), "6");
    EXPECT_EQ(davazire("client_version"), 1);
}

TEST_F(Download, BrokenTransferLeavesNoPartialFileAndNoVersions)
{
    m_product.version(2, 1);
    m_product.file("bin/big.bin", QByteArray(3 << 20, 'x'));
    m_product.file("bin/small.txt", "small");
    m_product.manifest("2.ini", {{"bin/big.bin", "BIN"}, {"bin/small.txt", "BIN"}});
    m_product.sign(releaseKey());
    FtpServer::Options options;
    options.breakAfter = 1 << 20;
    startServer(options);
    writeDavazire(1);

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowFailed(), texts::rowDone()}));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("big.bin"))));
    EXPECT_EQ(installed(QStringLiteral("small.txt")), "small");
    EXPECT_TRUE(files(QStringLiteral("Update")).isEmpty());
    EXPECT_EQ(davazire("client_version"), 1);
}

TEST_F(Download, LargeFileStreamsThroughAndInstalls)
{
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    {
        QFile big(m_product.path("bin/large.bin"));
        QDir().mkpath(QFileInfo(big).absolutePath());
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        for (int i = 0; i < 200; ++i) {
            big.write(block);
        }
    }
    m_product.version(2, 1);
    m_product.manifest("2.ini", {{"bin/large.bin", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);

    EXPECT_TRUE(checkAndDownload());

    EXPECT_EQ(QFileInfo(appFile(QStringLiteral("large.bin"))).size(), 200LL << 20);
    EXPECT_EQ(davazire("client_version"), 2);
}

} // namespace
} // namespace au::test
