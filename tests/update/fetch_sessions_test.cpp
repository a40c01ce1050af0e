// Several FTP sessions at once: the check and the download must come to exactly what one session comes
// to, against the servers sites run, also when a server refuses the extra logins or drops a session.
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "update/ui_texts.h"
#include "update_fixture.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <map>

namespace au::test {
namespace {

// What a check and an update left behind, to be compared between runs.
struct Outcome {
    QStringList checkLines;
    QStringList updateLines;
    std::map<QString, QByteArray> installation;
    QByteArray history;
    int logins = 0; // control connections that asked for TLS
};

class FetchSessionsTest : public UpdateTest {
protected:
    // Release 3 of a product at 1: two manifests, a dozen files in three folders, and a script.
    void publishReleaseThree()
    {
        m_product.version(3, 2);
        QList<ManifestLine> two;
        QList<ManifestLine> three;
        for (int i = 0; i < 6; ++i) {
            const QByteArray name = "data/table" + QByteArray::number(i) + ".dat";
            m_product.file(name, QByteArray(1000 * (i + 1), static_cast<char>('a' + i)));
            two.append(ManifestLine{name, "data"});
        }
        for (int i = 0; i < 5; ++i) {
            const QByteArray name = "bin/tool" + QByteArray::number(i) + ".exe";
            m_product.file(name, "tool " + QByteArray::number(i) + " of release 3");
            three.append(ManifestLine{name, "BIN"});
        }
        m_product.file("reports/daily.txt", QByteArray(70000, 'r'));
        m_product.file("scripts/00000002.sql", "create table release_two (id int);");
        three.append(ManifestLine{"reports/daily.txt", "reports"});
        two.append(ManifestLine{"scripts/00000002.sql", "SCRIPTS"});
        m_product.manifest("2.ini", two);
        m_product.manifest("3.ini", three);
        m_product.sign(releaseKey());
    }

    // A fresh installation of release 1 in a folder of its own, with a database of its own, updated by
    // the command line with ftp_sessions as given.
    Outcome updateWith(int sessions, quint16 port, const QByteArray& user, const QByteArray& password,
                       const QByteArray& connection)
    {
        m_appDir = m_root.path() + QStringLiteral("/app%1/").arg(sessions);
        QDir().mkpath(m_appDir);
        useDatabase(1, 1, "tool0.exe");
        writeFile(appFile(QStringLiteral("tool1.exe")), "tool 1 of release 1");
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  "[deployment]\r\nftp_user=" + user + "\r\nftp_password=" +
                      ScrambleText(password, m_deployment.scrambleKey) + "\r\nftp_port=" + QByteArray::number(port) +
                      "\r\n" + connection + "ftp_sessions=" + QByteArray::number(sessions) +
                      "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\nrecheck_wait=0\r\n");
        Outcome outcome;
        EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
        outcome.checkLines = outLines();
        EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
        outcome.updateLines = outLines();
        outcome.installation = installationSnapshot(m_appDir);
        // The settings name the run's own sessions and database; everything else must agree.
        outcome.installation.erase(QStringLiteral("autoupdate.ini"));
        outcome.installation[QStringLiteral("Davazire.inf")] =
            readFile(appFile(QStringLiteral("Davazire.inf"))).replace(m_database, "<database>");
        outcome.history = sql("select version_id, Hostip, HEX(sql_text) from version_log order by lsh");
        return outcome;
    }

    static void expectSame(const Outcome& one, const Outcome& many)
    {
        EXPECT_EQ(many.checkLines, one.checkLines);
        EXPECT_EQ(many.updateLines, one.updateLines);
        EXPECT_EQ(many.installation, one.installation);
        EXPECT_EQ(many.history, one.history);
    }
};

struct ServerCase {
    const char* name;
    TlsFtpServerKind server;
    bool passive;
    int connectionsPerAddress; // 0: no limit
};

class OnTlsServers : public FetchSessionsTest, public ::testing::WithParamInterface<ServerCase> {};

// Four sessions give the files, rows, history and installation that one gives; with a server that allows
// two connections from an address, the extra logins get 421 and the update still completes on the rest.
TEST_P(OnTlsServers, FourSessionsComeToWhatOneComesTo)
{
    const ServerCase& c = GetParam();
    publishReleaseThree();
    const TlsFtpServer server(c.server, m_serverRoot, FtpServerProtection::Tls, FtpServerAccess::ReadOnly,
                              c.connectionsPerAddress);
    const QByteArray connection =
        QByteArray("ftp_passive=") + (c.passive ? "1" : "0") +
        "\r\nftp_tls=required\r\nftp_tls_ca=" + TestCertificates::shared().caFile.toLocal8Bit() + "\r\n";
    std::map<int, Outcome> outcomes;
    for (const int sessions : {1, 4}) {
        // A limited server counts a closed session until it has reaped its process.
        for (int i = 0; i < 1200 && server.sessions() > 0; ++i) {
            QThread::msleep(25);
        }
        ASSERT_EQ(server.sessions(), 0);
        const RecordingProxy proxy(server.port());
        outcomes[sessions] = updateWith(sessions, proxy.port(), server.user(), server.password(), connection);
        outcomes[sessions].logins = static_cast<int>(proxy.received().count("AUTH TLS\r\n"));
    }
    const Outcome& one = outcomes[1];
    EXPECT_EQ(one.updateLines.count(QStringLiteral("row: bin/tool3.exe\t") + texts::rowDone()), 1)
        << one.updateLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(one.updateLines.filter(texts::rowFailed()).isEmpty());
    EXPECT_EQ(one.installation.at(QStringLiteral("reports/daily.txt")).left(12), "70000 bytes,");
    EXPECT_EQ(one.logins, 2); // the check's connection of each run
    expectSame(one, outcomes[4]);
    if (c.connectionsPerAddress == 0) {
        // The check's manifests over two sessions, the download's thirteen files over four, in both runs.
        EXPECT_EQ(outcomes[4].logins, 2 + 1 + 1 + 3);
    } else {
        EXPECT_LT(outcomes[4].logins, 2 + 1 + 1 + 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, OnTlsServers,
                         ::testing::Values(ServerCase{"VsftpdPassive", TlsFtpServerKind::Vsftpd, true, 0},
                                           ServerCase{"PureFtpdActive", TlsFtpServerKind::PureFtpd, false, 0},
                                           ServerCase{"VsftpdTwoPerAddress", TlsFtpServerKind::Vsftpd, false, 2},
                                           ServerCase{"PureFtpdTwoPerAddress", TlsFtpServerKind::PureFtpd, true, 2}),
                         [](const ::testing::TestParamInfo<ServerCase>& tested) {
                             return std::string(tested.param.name);
                         });

// A server that drops one session's control connection in the middle of a file: that file is fetched
// again on another session, and the update completes. One session alone loses the file and the update.
TEST_F(FetchSessionsTest, ASessionDroppedMidFileCompletesOnTheOthers)
{
    m_product.version(2, 1);
    QList<ManifestLine> lines;
    for (int i = 0; i < 8; ++i) {
        const QByteArray name = "data/part" + QByteArray::number(i) + ".bin";
        m_product.file(name, QByteArray(64 * 1024, static_cast<char>('0' + i)));
        lines.append(ManifestLine{name, "data"});
    }
    m_product.manifest("2.ini", lines);
    m_product.sign(releaseKey());
    FtpServer::Options options;
    options.breakAfter = 32 * 1024;
    options.breakMode = FtpBreakMode::DropControl;
    options.breakOnce = true;
    startServer(options);
    writeDavazire(1);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().download());

    EXPECT_EQ(rowStatuses(), QStringList(8, texts::rowDone()));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(readFile(appFile(QStringLiteral("data/part%1.bin").arg(i))),
                  QByteArray(64 * 1024, static_cast<char>('0' + i)));
    }
    // Every file was asked for once, and the broken one once more.
    const QList<QByteArray> fetched = retrieved();
    EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(),
                            [](const QByteArray& path) { return path.startsWith("/product/data/"); }),
              9)
        << fetched.join(' ').toStdString();

    // The same server fault with one session fails the file, and nothing of the release goes in.
    m_server.reset();
    m_updater.reset();
    m_deployment.ftpSessions = 1;
    startServer(options);
    writeDavazire(1);
    QDir(appFile(QStringLiteral("data"))).removeRecursively(); // else the installed files need no fetch
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    EXPECT_FALSE(updater().download());
    EXPECT_TRUE(rowStatuses().contains(texts::rowFailed()));
}

// A server that allows one connection from an address answers every extra login 421: the check and the
// download run on the check's connection alone, and nothing fails.
TEST_F(FetchSessionsTest, AServerRefusingEveryExtraLoginIsServedByOneSession)
{
    publishReleaseThree();
    FtpServer::Options options;
    options.connectionsPerAddress = 1;
    startServer(options);
    useDatabase(1, 1, "tool0.exe");

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    EXPECT_EQ(files(QStringLiteral("Update/nowlog")), (QStringList{QStringLiteral("2.ini"), QStringLiteral("3.ini")}));
    EXPECT_TRUE(updater().download());
    for (const DownloadRow& row : updater().form().downloadRows()) {
        EXPECT_EQ(row.status, texts::rowDone()) << row.caption.toStdString() << ": " << row.reason.toStdString();
    }
    EXPECT_EQ(sql("select count(*) from release_two"), "0");
    EXPECT_EQ(readFile(appFile(QStringLiteral("reports/daily.txt"))), QByteArray(70000, 'r'));
    EXPECT_EQ(m_server->transcript().count("USER tester"), 1);
}

} // namespace
} // namespace au::test
