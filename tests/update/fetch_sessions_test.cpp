// Several FTP sessions at once: the check and the download must come to exactly what one session comes
// to, against the servers sites run, also when a server refuses the extra logins or drops a session.
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "net/ftp_client.h"
#include "update/fetch/fetch_sessions.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
        // The check's manifests over up to two sessions, the download's thirteen files over up to four, in
        // both runs: a session whose login is still pending when every file is taken is given up, and
        // may not have come as far as AUTH TLS.
        EXPECT_LE(outcomes[4].logins, 2 + 1 + 1 + 3);
        EXPECT_GT(outcomes[4].logins, 2);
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

    // With one session the file is fetched once more over a fresh connection; a server that breaks every
    // transfer so fails the file a second time, and nothing of the release goes in.
    m_server.reset();
    m_updater.reset();
    m_deployment.ftpSessions = 1;
    options.breakOnce = false;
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

// The update sites run most: a program, a data file, three scripts and a library, in three manifests.
class StandardUpdate : public FetchSessionsTest {
protected:
    void publishStandardRelease()
    {
        m_product.version(4, 4);
        m_product.file("bin/prog.exe", QByteArray(300000, 'p'));
        m_product.file("data/table.dat", QByteArray(40000, 'd'));
        m_product.file("bin/lib.dll", QByteArray(120000, 'l'));
        for (const char* number : {"2", "3", "4"}) {
            m_product.file(QByteArray("scripts/0000000") + number + ".sql",
                           QByteArray("create table script_") + number + " (id int);");
        }
        m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000002.sql", "SCRIPTS"}});
        m_product.manifest("3.ini", {{"data/table.dat", "data"}, {"scripts/00000003.sql", "SCRIPTS"}});
        m_product.manifest("4.ini", {{"bin/lib.dll", "BIN"}, {"scripts/00000004.sql", "SCRIPTS"}});
        m_product.sign(releaseKey());
    }

    // One whole update of a fresh installation of release 1, with a database of its own at data version
    // 1, from the command line with the default ftp_sessions; its exit status, the rows printed, and
    // the seconds it took.
    struct Run {
        int status = -1;
        QStringList rows;
        double seconds = 0;
    };
    Run updateOnce(int number, quint16 port, const QByteArray& user, const QByteArray& password, bool passive,
                   int timeoutSeconds)
    {
        m_appDir = m_root.path() + QStringLiteral("/run%1/").arg(number);
        QDir().mkpath(m_appDir);
        useDatabase(1, 1, "prog.exe");
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  "[deployment]\r\nftp_user=" + user +
                      "\r\nftp_password=" + ScrambleText(password, m_deployment.scrambleKey) +
                      "\r\nftp_port=" + QByteArray::number(port) + "\r\nftp_passive=" + (passive ? "1" : "0") +
                      "\r\nftp_timeout=" + QByteArray::number(timeoutSeconds) +
                      "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\nrecheck_wait=0\r\n");
        QElapsedTimer spent;
        spent.start();
        Run result;
        result.status = run({QStringLiteral("--update"), QStringLiteral("--no-launch")});
        result.seconds = static_cast<double>(spent.elapsed()) / 1000.0;
        result.rows = outLines().filter(QRegularExpression(QStringLiteral("^row: ")));
        return result;
    }

    // Every row done, every script run once, the release installed.
    void expectInstalled(const Run& result)
    {
        EXPECT_EQ(result.status, 0) << m_err.toStdString() << m_out.toStdString();
        EXPECT_EQ(result.rows.size(), 6) << m_out.toStdString();
        EXPECT_TRUE(result.rows.filter(texts::rowFailed()).isEmpty()) << m_out.toStdString();
        EXPECT_EQ(sql("select count(*) from version_log where version_id in (2, 3, 4)"), "3");
        EXPECT_EQ(readFile(appFile(QStringLiteral("lib.dll"))), QByteArray(120000, 'l'));
    }

    // How often each configuration repeats: a few times in the suite; the benchmark script asks for 50.
    static int repeats()
    {
        bool ok = false;
        const int asked = qEnvironmentVariableIntValue("AU_SESSION_REPEATS", &ok);
        return ok && asked > 0 ? asked : 3;
    }

    // The longest run of a configuration, for the benchmark script to read from the output.
    static void report(const char* configuration, const std::vector<double>& seconds)
    {
        const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
        std::printf("repeated-update %s runs=%zu longest=%.2fs\n", configuration, seconds.size(), longest);
    }
};

struct RepeatedCase {
    const char* name;
    int server; // 0: pyftpdlib (the harness's), 1: pure-ftpd, 2: vsftpd; all in clear
    bool passive;
};

class RepeatedUpdate : public StandardUpdate, public ::testing::WithParamInterface<RepeatedCase> {};

// The standard update again and again with the default four sessions, in either mode, against each
// server: not one failed row, not one run that waits for anything.
TEST_P(RepeatedUpdate, EveryRunInstallsTheRelease)
{
    const RepeatedCase& c = GetParam();
    publishStandardRelease();
    std::unique_ptr<TlsFtpServer> real;
    quint16 port = 0;
    QByteArray user = "tester";
    QByteArray password = "secret";
    if (c.server == 0) {
        startServer();
        port = m_server->port();
    } else {
        real = std::make_unique<TlsFtpServer>(c.server == 1 ? TlsFtpServerKind::PureFtpd : TlsFtpServerKind::Vsftpd,
                                              m_serverRoot, FtpServerProtection::Clear);
        port = real->port();
        user = real->user();
        password = real->password();
    }
    std::vector<double> seconds;
    for (int i = 0; i < repeats(); ++i) {
        SCOPED_TRACE(i);
        const Run result = updateOnce(i, port, user, password, c.passive, 30);
        expectInstalled(result);
        // Far above what a run takes, so that only a run that waited for a session fails here.
        EXPECT_LT(result.seconds, 25.0) << m_out.toStdString();
        seconds.push_back(result.seconds);
    }
    report(c.name, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RepeatedUpdate,
    ::testing::Values(RepeatedCase{"PyftpdlibActive", 0, false}, RepeatedCase{"PyftpdlibPassive", 0, true},
                      RepeatedCase{"PureFtpdActive", 1, false}, RepeatedCase{"PureFtpdPassive", 1, true},
                      RepeatedCase{"VsftpdActive", 2, false}, RepeatedCase{"VsftpdPassive", 2, true}),
    [](const ::testing::TestParamInfo<RepeatedCase>& tested) { return std::string(tested.param.name); });

class StockPyftpdlib : public StandardUpdate, public ::testing::WithParamInterface<bool> {};

// pyftpdlib as Debian ships it: with several sessions in active mode its connector tears down whichever
// connection reused a descriptor number, and that session or data connection is never served again.
// Such a session costs the time-out, its file goes to another session (in passive mode after an active
// failure), and the release installs every time.
TEST_P(StockPyftpdlib, AServerThatStopsServingASessionStillGetsTheReleaseInstalled)
{
    publishStandardRelease();
    startServer(FtpServer::Options{.stock = true});
    constexpr int timeout = 4;
    std::vector<double> seconds;
    for (int i = 0; i < repeats(); ++i) {
        SCOPED_TRACE(i);
        const Run result = updateOnce(i, m_server->port(), "tester", "secret", GetParam(), timeout);
        expectInstalled(result);
        // A stalled session costs a time-out, the check's and the download's one each at most; the limit
        // is far above that, so that only a run that waits for what it no longer needs fails here.
        EXPECT_LT(result.seconds, 12.0 * timeout) << m_out.toStdString();
        seconds.push_back(result.seconds);
    }
    report(GetParam() ? "StockPyftpdlibPassive" : "StockPyftpdlibActive", seconds);
}

INSTANTIATE_TEST_SUITE_P(Modes, StockPyftpdlib, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& tested) {
    return tested.param ? std::string("Passive") : std::string("Active");
});

// A server whose active-mode data connections never come (425 to every PORT): each file's first attempt
// fails by its data connection, the next goes in passive mode, and the update completes although the site
// is in active mode. (The check here reads in passive mode: it has no second attempt.)
TEST_F(FetchSessionsTest, AFileWhoseActiveDataConnectionFailedIsFetchedPassively)
{
    m_product.version(2, 1);
    QList<ManifestLine> lines;
    for (int i = 0; i < 3; ++i) {
        const QByteArray name = "data/part" + QByteArray::number(i) + ".bin";
        m_product.file(name, QByteArray(5000, static_cast<char>('0' + i)));
        lines.append(ManifestLine{name, "data"});
    }
    m_product.manifest("2.ini", lines);
    m_product.sign(releaseKey());
    startServer(FtpServer::Options{.activeRefused = true});
    writeDavazire(1);
    m_deployment.ftpPassive = false;
    updater().ftpClient().setPassive(true);
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    m_server->clearTranscript();

    EXPECT_TRUE(updater().download());

    EXPECT_EQ(rowStatuses(), QStringList(3, texts::rowDone()));
    const QList<QByteArray> transcript = m_server->transcript();
    EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                            [](const QByteArray& line) { return line.startsWith("PORT "); }),
              3)
        << transcript.join(' ').toStdString();
    EXPECT_EQ(retrieved().size(), 3) << transcript.join(' ').toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("data/part2.bin"))), QByteArray(5000, '2'));
}

// A one-file update with four sessions logs in once for the check and the download together: no session
// is opened for a file that is not there.
TEST_F(FetchSessionsTest, AOneFileUpdateLogsInOnce)
{
    m_product.version(2, 1);
    m_product.file("bin/prog.exe", "release 2");
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    writeDavazire(1);
    m_deployment.ftpSessions = 4;
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    EXPECT_TRUE(updater().download());
    EXPECT_EQ(m_server->transcript().count("USER tester"), 1) << m_server->transcript().join(' ').toStdString();
}

// A server that takes every further connection and never answers its login: the check and the download
// run on the check's connection, a row that fails its digest fails while another transfers, and the run
// ends as soon as the files are done, not after the login's time-out.
TEST_F(FetchSessionsTest, ALoginTheServerNeverAnswersDoesNotHoldTheRun)
{
    m_product.version(3, 1);
    QList<ManifestLine> two;
    for (int i = 0; i < 4; ++i) {
        const QByteArray name = "data/part" + QByteArray::number(i) + ".bin";
        m_product.file(name, QByteArray(200000, static_cast<char>('a' + i)));
        two.append(ManifestLine{name, "data"});
    }
    m_product.manifest("2.ini", two);
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    m_product.file("bin/prog.exe", "release 3");
    m_product.sign(releaseKey());
    // Not what was signed: the row fails its digest.
    writeFile(m_product.path("data/part2.bin"), QByteArray(200000, 'x'));
    m_deployment.ftpTimeout = std::chrono::seconds(20);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        m_updater.reset();
        // A fresh server each time, whose first connection (the check's) is the only one it serves.
        startServer(FtpServer::Options{.silentLoginFrom = 2});
        m_appDir = m_root.path() + QStringLiteral("/silent%1/").arg(i);
        QDir().mkpath(m_appDir);
        writeDavazire(1);
        QElapsedTimer spent;
        spent.start();
        updater().FormCreate();
        ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        EXPECT_FALSE(updater().download());
        // Far below the login's time-out: the run did not wait for the silent logins.
        EXPECT_LT(spent.elapsed(), 10000);
        const QStringList statuses = rowStatuses();
        EXPECT_EQ(statuses.count(texts::rowFailed()), 1) << statuses.join(QLatin1Char(' ')).toStdString();
    }
}

// The server goes away while one session transfers and the caller's connection waits for a job: the
// connection notices only that it is closed, and the files no session can take fail with the loss that
// ended the server's sessions, not with the client's own "not connected", which sends a site to support.
TEST_F(FetchSessionsTest, FilesLeftByALostServerFailWithTheLossNotTheClientsState)
{
    m_product.file("a.dat", QByteArray(100000, 'a'));
    startServer();
    net::FtpClient own;
    own.connect(QStringLiteral("127.0.0.1"), m_server->port(), "tester", "secret");
    SessionLogin login;
    login.host = QStringLiteral("127.0.0.1");
    login.port = m_server->port();
    login.user = "tester";
    login.password = "secret";
    FetchSessions sessions(login, 2);
    std::atomic<bool> killNow{false};
    std::atomic<bool> killed{false};
    const QTemporaryDir received;
    std::atomic<int> fetches{0};
    const auto fetch = [&](net::FtpClient& client) {
        const QString local = received.filePath(QString::number(++fetches));
        static_cast<void>(client.get("/product/a.dat", local, true, false));
    };
    std::vector<FetchSessions::Job> jobs;
    std::atomic<bool> otherLost{false};
    // The caller's connection takes the first job: it waits for the other session to be in the middle of
    // its own, ends the server, and returns once the other session has lost its file and its own
    // connection has seen the close; the next file it takes finds it closed.
    jobs.emplace_back([&](net::FtpClient& client) {
        while (!killNow) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        m_server.reset();
        killed = true;
        const QDeadlineTimer settle(5000);
        while ((client.connected() || !otherLost) && !settle.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QThread::msleep(300); // the other session gives its file back and fails to log in again
    });
    for (int i = 0; i < 3; ++i) {
        jobs.emplace_back([&](net::FtpClient& client) {
            killNow = true;
            while (!killed) {
                QThread::msleep(10);
            }
            try {
                fetch(client);
            } catch (...) {
                otherLost = true;
                throw;
            }
        });
    }
    std::vector<std::exception_ptr> failures(jobs.size());
    sessions.run(jobs, own,
                 {.started = [](std::size_t) {},
                  .finished = [&](std::size_t job, const std::exception_ptr& failure) { failures[job] = failure; },
                  .progress = [](std::int64_t) {}});

    EXPECT_FALSE(failures[0]);
    for (std::size_t job = 1; job < failures.size(); ++job) {
        ASSERT_TRUE(failures[job]) << job;
        try {
            std::rethrow_exception(failures[job]);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-FTP-CONNECT"))
                << job << ": " << failure.logged().toStdString();
        }
    }
}

} // namespace
} // namespace au::test
