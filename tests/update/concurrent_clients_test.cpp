// Twenty installations of one site update at the same moment, each a process of its own, against one
// pure-ftpd and one database, in both data connection modes, and six against pyftpdlib: the update
// scripts run once in all, by one client, and every installation ends on the new release with nothing
// left in its staging folder.
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

namespace au::test {
namespace {

struct ConcurrentCase {
    const char* name;
    bool passive;
    int clients;
    bool pyftpdlib; // the harness's own server, else pure-ftpd in clear
};

class ConcurrentClients : public UpdateTest, public ::testing::WithParamInterface<ConcurrentCase> {
protected:
    // One installation at release 1 for each client, sharing the database, the server and the key.
    QStringList installations(quint16 ftpPort)
    {
        useDatabase(1, 4, "prog.exe");
        // Every run of a script leaves a row here, with the session that ran it.
        sql("create table runs (n int auto_increment primary key, script int, session bigint)");
        sql("create table stock (item int primary key, amount int)");
        sql("insert into stock values (1, 100)");
        const QByteArray settings =
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
            "\r\nftp_port=" + QByteArray::number(ftpPort) + "\r\nftp_passive=" + (GetParam().passive ? "1" : "0") +
            "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n";
        QStringList folders;
        for (int i = 0; i < GetParam().clients; ++i) {
            const QString folder = m_root.path() + QStringLiteral("/client%1/").arg(i);
            writeFile(folder + QStringLiteral("Davazire.inf"), readFile(appFile(QStringLiteral("Davazire.inf"))));
            writeFile(folder + QStringLiteral("autoupdate.ini"), settings);
            writeFile(folder + QStringLiteral("prog.exe"), "program version 1");
            folders.append(folder);
        }
        return folders;
    }
};

// The files below folder, relative to it, folders left out.
QStringList filesBelow(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        names.append(QDir(folder).relativeFilePath(it.next()));
    }
    return names;
}

TEST_P(ConcurrentClients, EveryScriptRunsOnceAndEveryInstallationReachesTheNewRelease)
{
    m_product.version(2, 6);
    m_product.file("bin/prog.exe", "program version 2");
    m_product.file("lib/extra.dll", "library of version 2");
    // Neither script may run twice: a second run would add a row and take stock again.
    m_product.file("scripts/00000005.sql", "insert into runs (script, session) values (5, CONNECTION_ID());\n"
                                           "update stock set amount = amount - 7 where item = 1;\nDO SLEEP(1);\n");
    m_product.file("scripts/00000006.sql", "insert into runs (script, session) values (6, CONNECTION_ID());\n"
                                           "update stock set amount = amount * 2 where item = 1;\n");
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"},
                                 {"scripts/00000005.sql", "SCRIPTS"},
                                 {"lib/extra.dll", "lib"},
                                 {"scripts/00000006.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    std::unique_ptr<TlsFtpServer> pureFtpd;
    if (GetParam().pyftpdlib) {
        startServer();
    } else {
        pureFtpd = std::make_unique<TlsFtpServer>(TlsFtpServerKind::PureFtpd, m_serverRoot, FtpServerProtection::Clear);
    }
    const QStringList folders = installations(pureFtpd ? pureFtpd->port() : m_server->port());

    const auto started = std::chrono::steady_clock::now();
    const auto clients = startClients(QStringLiteral(AU_UPDATE_CLIENT_CHILD), folders);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->waitForFinished(-1));
        const QString output = QString::fromUtf8(clients[i]->readAll());
        EXPECT_EQ(clients[i]->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(clients[i]->exitCode(), 0) << output.toStdString();
        for (const char* file : {"bin/prog.exe", "scripts/00000005.sql", "lib/extra.dll", "scripts/00000006.sql"}) {
            EXPECT_TRUE(output.contains(QStringLiteral("row: %1\t%2\n").arg(QLatin1String(file), texts::rowDone())))
                << file << "\n"
                << output.toStdString();
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Shown for the record only; speed is measured by the benchmarks, never asserted here.
    std::cout << GetParam().clients << " clients (" << GetParam().name << ") finished in " << elapsed.count()
              << " ms\n";
    RecordProperty("elapsed_ms", static_cast<int>(elapsed.count()));

    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(readFile(folder + QStringLiteral("prog.exe")), "program version 2");
        EXPECT_EQ(readFile(folder + QStringLiteral("lib/extra.dll")), "library of version 2");
        const IniFile settings(folder + QStringLiteral("Davazire.inf"));
        EXPECT_EQ(settings.readInteger("qmdatacont", "client_version", -1), 2);
        EXPECT_EQ(settings.readInteger("qmdatacont", "database_version", -1), 6);
        // The staging tree holds no file, and no install is left to finish or undo.
        EXPECT_TRUE(QDir(folder + QStringLiteral("Update")).exists());
        EXPECT_EQ(filesBelow(folder + QStringLiteral("Update")), QStringList());
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral(".autoupdate-install")));
    }

    // Each script ran once, both in the one session that held the migration lock.
    EXPECT_EQ(sql("select script, count(*) from runs group by script order by script"), "5\t1\n6\t1");
    EXPECT_EQ(sql("select count(distinct session) from runs"), "1");
    EXPECT_EQ(sql("select amount from stock where item = 1"), "186");
    // One history row per script, holding its text; every other installation records its own update of
    // the data version that it found already reached, without a script.
    EXPECT_EQ(sql("select count(*) from version_log where version_id = 5"), "1");
    EXPECT_EQ(sql("select count(*) from version_log where sql_text like '#scripts/00000005.sql%'"), "1");
    EXPECT_EQ(sql("select count(*) from version_log where sql_text like '#scripts/00000006.sql%'"), "1");
    EXPECT_EQ(sql("select count(*) from version_log where version_id = 6 and sql_text not like '#scripts/%'"),
              QByteArray::number(GetParam().clients - 1));
    EXPECT_EQ(sql("select max(version_id) from version_log"), "6");
}

INSTANTIATE_TEST_SUITE_P(DataConnections, ConcurrentClients,
                         ::testing::Values(ConcurrentCase{"Active", false, 20, false},
                                           ConcurrentCase{"Passive", true, 20, false},
                                           ConcurrentCase{"SixOnPyftpdlib", false, 6, true}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace au::test
