// The conversation of the FTP client with a real server: login, working directory, listings, sizes,
// the end of a session, and the guards (line breaks in arguments, time-outs, re-entry).
#include "common/error.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

using au::FtpReplyFailure;
using au::NetFailure;
using au::net::EntryKind;
using au::net::ListEntry;
using au::test::FtpClientTest;
using au::test::FtpServerOptions;
using namespace std::chrono_literals;

class FtpSessionTest : public FtpClientTest {};

TEST_F(FtpSessionTest, LogsInAndSetsImageTypeBeforeAnythingElse)
{
    connectClient();
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(m_server->transcript(), (QList<QByteArray>{"USER tester", "PASS ****", "TYPE I"}));
}

TEST_F(FtpSessionTest, AnonymousLogin)
{
    FtpServerOptions options;
    options.user.clear();
    options.anonymous = true;
    startServer(options);
    m_client.connect(m_server->host(), m_server->port(), "anonymous", "guest@");
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(m_server->transcript().last(), "TYPE I");
}

TEST_F(FtpSessionTest, TalksOverIpv6WithEprt)
{
    FtpServerOptions options;
    options.listenAddress = QStringLiteral("::1");
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6)) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    probe.close();
    serve(QStringLiteral("v6.txt"), "over IPv6");
    startServer(options);
    connectClient();
    m_client.get("/v6.txt", localPath(QStringLiteral("v6.txt")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("v6.txt"))), "over IPv6");
    const QList<QByteArray> commands = commandsAfterLogin();
    ASSERT_EQ(commands.size(), 2);
    EXPECT_TRUE(commands[0].startsWith("EPRT |2|::1|")) << commands[0].toStdString();
    EXPECT_EQ(commands[1], "RETR /v6.txt");
}

// Every way of failing to connect leaves the client disconnected, and a correct Connect afterwards
// works on the same client.
struct ConnectFailureCase {
    const char* name;
    FtpServerOptions options;
    std::function<void(au::net::FtpClient&, au::test::FtpServer&)> attempt;
    bool refusedByServer; // FtpReplyFailure rather than a plain NetFailure
};

class ConnectFailureTest : public FtpClientTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, LeavesTheClientDisconnectedAndReusable)
{
    const ConnectFailureCase& c = GetParam();
    au::test::FtpServer& server = startServer(c.options);
    // A short wait only where the server falls silent, where the wait is what ends the attempt; a busy
    // machine may be slow to answer the others, whose failure must come from the server.
    if (!c.options.muteFrom.isEmpty()) {
        m_client.setTimeout(1s);
    }
    try {
        c.attempt(m_client, server);
        FAIL() << "Connect did not fail";
    } catch (const FtpReplyFailure& failure) {
        EXPECT_TRUE(c.refusedByServer) << failure.what();
    } catch (const NetFailure& failure) {
        EXPECT_FALSE(c.refusedByServer) << failure.what();
    }
    EXPECT_FALSE(m_client.connected());

    if (!c.options.muteFrom.isEmpty()) {
        startServer(); // the muted server would not answer the second attempt either
    }
    m_client.setTimeout(60s);
    connectClient();
    EXPECT_TRUE(m_client.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(ConnectFailureCase{"WrongPassword",
                                         {},
                                         [](au::net::FtpClient& client, au::test::FtpServer& server) {
                                             client.connect(server.host(), server.port(), "tester", "wrong");
                                         },
                                         true},
                      ConnectFailureCase{"UnknownUser",
                                         {},
                                         [](au::net::FtpClient& client, au::test::FtpServer& server) {
                                             client.connect(server.host(), server.port(), "nobody", "secret");
                                         },
                                         true},
                      ConnectFailureCase{"NothingListening",
                                         {},
                                         [](au::net::FtpClient& client, au::test::FtpServer&) {
                                             QTcpServer closed;
                                             ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
                                             const quint16 port = closed.serverPort();
                                             closed.close();
                                             client.connect(QStringLiteral("127.0.0.1"), port, "tester", "secret");
                                         },
                                         false},
                      ConnectFailureCase{"AlreadyConnected",
                                         {},
                                         [](au::net::FtpClient& client, au::test::FtpServer& server) {
                                             client.connect(server.host(), server.port(), "tester", "secret");
                                             ASSERT_TRUE(client.connected());
                                             client.connect(server.host(), server.port(), "tester", "secret");
                                         },
                                         false},
                      ConnectFailureCase{"ServerSilentAfterGreeting", FtpServerOptions{.muteFrom = "USER"},
                                         [](au::net::FtpClient& client, au::test::FtpServer& server) {
                                             client.connect(server.host(), server.port(), "tester", "secret");
                                         },
                                         false}),
    [](const ::testing::TestParamInfo<ConnectFailureCase>& tested) { return std::string(tested.param.name); });

TEST_F(FtpSessionTest, AlreadyConnectedSendsNoSecondLogin)
{
    connectClient();
    EXPECT_THROW(connectClient(), NetFailure);
    EXPECT_EQ(m_server->transcript(), (QList<QByteArray>{"USER tester", "PASS ****", "TYPE I"}));
}

TEST_F(FtpSessionTest, ChangeDirAcceptsOnlySuccessAndKeepsTheFolderForListings)
{
    serve(QStringLiteral("sub/inner.txt"), "x");
    serve(QStringLiteral("top.txt"), "y");
    connectClient();

    const struct {
        QByteArray path;
        int refusedWith; // 0: accepted
    } cases[] = {{"/missing", 550}, {"/top.txt", 550}, {"/sub", 0}, {"does-not-exist", 550}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        if (c.refusedWith == 0) {
            EXPECT_NO_THROW(m_client.changeDir(c.path));
            continue;
        }
        try {
            m_client.changeDir(c.path);
            ADD_FAILURE() << "CWD was accepted";
        } catch (const FtpReplyFailure& failure) {
            EXPECT_EQ(failure.code(), c.refusedWith);
        }
        EXPECT_TRUE(m_client.connected());
    }
    // The last successful CWD still holds after the refused one.
    const QList<ListEntry> entries = m_client.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "inner.txt");
}

// The listing of a real server in either format gives each entry its kind, size and time.
class RealListingTest : public FtpClientTest, public ::testing::WithParamInterface<au::test::FtpListingStyle> {};

TEST_P(RealListingTest, GivesKindsSizesAndTimes)
{
    const bool unix = GetParam() == au::test::FtpListingStyle::Unix;
    serve(QStringLiteral("Bin/program.exe"), "exe");
    serve(QStringLiteral("log/8.ini"), "[x]");
    serve(QStringLiteral("version.ini"), QByteArray(17, 'v'));
    serve(QStringLiteral("release notes.txt"), "notes");
    ASSERT_TRUE(QDir(m_served.path()).mkdir(QStringLiteral("empty folder")));
    if (unix) {
        ASSERT_TRUE(QFile::link(QStringLiteral("log"), servedPath(QStringLiteral("current"))));
    }
    // An old file shows a year in a Unix listing, a recent one a time of day; times are the server's UTC.
    const QDateTime old(QDate(2019, 6, 1), QTime(8, 30), Qt::UTC);
    const QDateTime recent = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const auto touch = [this](const QString& name, const QDateTime& when) {
        QFile file(servedPath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    };
    touch(QStringLiteral("version.ini"), old);
    touch(QStringLiteral("release notes.txt"), recent);

    FtpServerOptions options;
    options.listing = GetParam();
    startServer(options);
    connectClient();
    const QList<ListEntry> entries = m_client.list();

    QMap<QByteArray, ListEntry> byName;
    for (const ListEntry& entry : entries) {
        byName.insert(entry.name, entry);
    }
    QList<QByteArray> expectedNames{"Bin", "empty folder", "log", "release notes.txt", "version.ini"};
    if (unix) {
        expectedNames.append("current");
    }
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(byName.keys(), expectedNames);

    EXPECT_EQ(byName["Bin"].kind, EntryKind::Folder);
    EXPECT_EQ(byName["empty folder"].kind, EntryKind::Folder);
    EXPECT_EQ(byName["version.ini"].kind, EntryKind::File);
    EXPECT_EQ(byName["version.ini"].size, 17);
    EXPECT_EQ(byName["release notes.txt"].size, 5);
    if (unix) {
        EXPECT_EQ(byName["current"].kind, EntryKind::SymbolicLink);
    }

    const auto wallClock = [](const QDateTime& utc, bool withTime) {
        return QDateTime(utc.date(), withTime ? QTime(utc.time().hour(), utc.time().minute()) : QTime(0, 0));
    };
    EXPECT_EQ(byName["version.ini"].modified, wallClock(old, !unix));
    EXPECT_EQ(byName["release notes.txt"].modified, wallClock(recent, true));
}

INSTANTIATE_TEST_SUITE_P(Formats, RealListingTest,
                         ::testing::Values(au::test::FtpListingStyle::Unix, au::test::FtpListingStyle::MsDos),
                         [](const ::testing::TestParamInfo<au::test::FtpListingStyle>& tested) {
                             return std::string(tested.param == au::test::FtpListingStyle::Unix ? "Unix" : "MsDos");
                         });

TEST_F(FtpSessionTest, SizeGivesTheSizeOnlyFor213)
{
    serve(QStringLiteral("data/file.bin"), QByteArray(123456, 'z'));
    serve(QStringLiteral("empty.txt"), {});
    connectClient();
    EXPECT_EQ(m_client.size("/data/file.bin"), 123456);
    EXPECT_EQ(m_client.size("/empty.txt"), 0);
    EXPECT_EQ(m_client.size("/data/missing.bin"), -1); // 550
    EXPECT_EQ(m_client.size("/data"), -1);             // a folder: 550
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(commandsAfterLogin(),
              (QList<QByteArray>{"SIZE /data/file.bin", "SIZE /empty.txt", "SIZE /data/missing.bin", "SIZE /data"}));
}

TEST_F(FtpSessionTest, SizeRefusedByTheServerIsMinusOne)
{
    serve(QStringLiteral("file.bin"), "abc");
    startServer(FtpServerOptions{.refused = {"SIZE"}});
    connectClient();
    EXPECT_EQ(m_client.size("/file.bin"), -1);
    EXPECT_TRUE(m_client.connected());
}

// A server that stops answering fails the call like a lost connection once the idle time-out passes.
TEST_F(FtpSessionTest, SilentServerTimesOutAndDisconnects)
{
    const struct {
        QByteArray muted;
        std::function<void(au::net::FtpClient&)> call;
    } cases[] = {
        {"CWD", [](au::net::FtpClient& client) { client.changeDir("/"); }},
        {"SIZE", [](au::net::FtpClient& client) { (void)client.size("/x"); }},
        {"PORT", [](au::net::FtpClient& client) { (void)client.list(); }},
        {"LIST", [](au::net::FtpClient& client) { (void)client.list(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.muted.toStdString());
        startServer(FtpServerOptions{.muteFrom = c.muted});
        // The login under the usual wait, so that a busy machine cannot fail it; the short wait only for
        // the command the server does not answer.
        m_client.setTimeout(60s);
        connectClient();
        m_client.setTimeout(1s);
        EXPECT_THROW(c.call(m_client), NetFailure);
        EXPECT_FALSE(m_client.connected());
    }
}

TEST_F(FtpSessionTest, LineBreaksInArgumentsAreRefusedBeforeSending)
{
    connectClient();
    const std::function<void()> calls[] = {
        [this] { m_client.changeDir("/\r\nDELE x"); },
        [this] { (void)m_client.size("/x\nDELE x"); },
        [this] { m_client.get("/x\rDELE x", localPath(QStringLiteral("x")), true, false); },
    };
    for (const auto& call : calls) {
        EXPECT_THROW(call(), NetFailure);
        EXPECT_TRUE(m_client.connected());
    }
    EXPECT_FALSE(QFile::exists(localPath(QStringLiteral("x"))));
    EXPECT_EQ(commandsAfterLogin(), QList<QByteArray>());

    // On Connect the argument is the account itself; the attempt fails before any login line.
    m_client.quit();
    m_server->clearTranscript();
    EXPECT_THROW(m_client.connect(m_server->host(), m_server->port(), "tester\r\nSITE x", "secret"), NetFailure);
    EXPECT_THROW(m_client.connect(m_server->host(), m_server->port(), "tester", "secret\n"), NetFailure);
    EXPECT_FALSE(m_client.connected());
    EXPECT_EQ(m_server->transcript(), QList<QByteArray>());
}

TEST_F(FtpSessionTest, QuitEndsTheSessionAndAllowsANewOne)
{
    connectClient();
    m_client.quit();
    EXPECT_FALSE(m_client.connected());
    EXPECT_EQ(commandsAfterLogin(), QList<QByteArray>{"QUIT"});
    EXPECT_NO_THROW(m_client.quit()); // nothing to quit
    connectClient();
    EXPECT_TRUE(m_client.connected());
}

TEST_F(FtpSessionTest, AbortWithoutATransferIsAnsweredAndKeepsStep)
{
    serve(QStringLiteral("f.bin"), "12345");
    connectClient();
    EXPECT_NO_THROW(m_client.abort());
    EXPECT_TRUE(m_client.connected());
    // The next command gets its own answer, not a late one meant for ABOR.
    EXPECT_EQ(m_client.size("/f.bin"), 5);
    EXPECT_EQ(commandsAfterLogin(), (QList<QByteArray>{"ABOR", "SIZE /f.bin"}));

    m_client.quit();
    EXPECT_THROW(m_client.abort(), NetFailure);
}

// While a call waits, the thread's events run: a handler that runs then may ask Connected and
// Abort, but any other call is refused, and the waiting call goes on undisturbed.
TEST_F(FtpSessionTest, HandlersRunDuringACallAndCannotStartAnother)
{
    serve(QStringLiteral("a.txt"), "a");
    connectClient();
    bool ran = false;
    bool sawConnected = false;
    bool secondRefused = false;
    QTimer::singleShot(0, [&] {
        ran = true;
        sawConnected = m_client.connected();
        try {
            (void)m_client.size("/a.txt");
        } catch (const NetFailure&) {
            secondRefused = true;
        }
    });
    const QList<ListEntry> entries = m_client.list();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(sawConnected);
    EXPECT_TRUE(secondRefused);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_FALSE(commandsAfterLogin().contains("SIZE /a.txt"));
    EXPECT_EQ(m_client.size("/a.txt"), 1);
}

// Closing the window asks the application to quit, which ends every running event loop at once. A
// call under way must go on to its own end all the same.
TEST_F(FtpSessionTest, QuitOfTheApplicationDoesNotCutACallShort)
{
    const QByteArray content = au::test::patternBytes(4 * 1024 * 1024);
    serve(QStringLiteral("big.bin"), content);
    connectClient();
    bool done = false;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        try {
            m_client.get("/big.bin", localPath(QStringLiteral("big.bin")), false, false);
            done = true;
        } catch (const au::Failure& failure) {
            ADD_FAILURE() << failure.what();
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_TRUE(done);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("big.bin"))), content);
}

} // namespace

namespace {

// A server that accepts the connection and never greets, and one that greets a byte every second: each
// costs the time-out, not more, and leaves the client closed and ready for the next server.
TEST_F(FtpSessionTest, ASilentOrDrippingGreetingCostsTheTimeOut)
{
    for (const au::test::FtpGreeting greeting : {au::test::FtpGreeting::Silent, au::test::FtpGreeting::Drip}) {
        SCOPED_TRACE(greeting == au::test::FtpGreeting::Silent ? "silent" : "dripping");
        startServer(FtpServerOptions{.greeting = greeting, .dripSeconds = 1});
        m_client.setTimeout(2s);
        QElapsedTimer spent;
        spent.start();
        QString failure;
        try {
            connectClient();
        } catch (const NetFailure& e) {
            failure = e.text();
        }
        EXPECT_TRUE(failure.contains(greeting == au::test::FtpGreeting::Silent
                                         ? QLatin1String("did not answer for 2 seconds")
                                         : QLatin1String("did not complete its reply within 2 seconds")))
            << failure.toStdString();
        // Far above the time-out, so that only a wait that ignores it fails here.
        EXPECT_LT(spent.elapsed(), 10000);
        EXPECT_FALSE(m_client.connected());
    }
}

// The deadline ends a wait that each reply's own time would allow: a server whose every reply comes just
// in time still cannot hold the client past it.
TEST_F(FtpSessionTest, TheDeadlineEndsWhateverWaits)
{
    startServer(FtpServerOptions{.trickleReplyTo = "SIZE"});
    m_client.setTimeout(60s);
    connectClient();
    m_client.setDeadline(QDeadlineTimer(1500ms));
    QString failure;
    try {
        (void)m_client.size("/f.bin");
    } catch (const NetFailure& e) {
        failure = e.text();
    }
    EXPECT_TRUE(failure.contains(QLatin1String("by the deadline"))) << failure.toStdString();
    EXPECT_FALSE(m_client.connected());
    m_client.setDeadline(std::nullopt);
}

// A login the server never answers, given up from another thread: the waiting call fails at once, long
// before its time-out, and closes the connection.
TEST_F(FtpSessionTest, AnInterruptedCallFailsAtOnce)
{
    startServer(FtpServerOptions{.muteFrom = "USER"});
    m_client.setTimeout(600s);
    QThread interrupter;
    QObject trigger;
    trigger.moveToThread(&interrupter);
    interrupter.start();
    QTimer::singleShot(500ms, &trigger, [this] { m_client.interrupt(); });
    QElapsedTimer spent;
    spent.start();
    EXPECT_THROW(connectClient(), NetFailure);
    EXPECT_LT(spent.elapsed(), 30000);
    EXPECT_FALSE(m_client.connected());
    interrupter.quit();
    interrupter.wait();
}

} // namespace
