#include "common/error.h"
#include "db_test_support.h"
#include "harness/test_paths.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace au::test {

std::int32_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::int32_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

namespace {

using db::MySqlConnection;

class MySqlConnectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        connection.setConnectTimeout(10);
        connection.setSettings(testSettings(database.name));
    }

    QByteArray connectionId() { return connection.queryFirstField("SELECT CONNECTION_ID()").value_or("none"); }

    FreshDatabase database;
    MySqlConnection connection;
};

TEST_F(MySqlConnectionTest, OpensOnDemandWithTheLastSettingsAndClosesOnRequest)
{
    EXPECT_FALSE(connection.isOpen());
    EXPECT_EQ(connection.queryFirstField("SELECT DATABASE()"), database.name);
    EXPECT_TRUE(connection.isOpen());
    const QByteArray first = connectionId();
    EXPECT_EQ(connectionId(), first) << "an open connection is used as it is";

    connection.close();
    EXPECT_FALSE(connection.isOpen());
    connection.execute("CREATE TABLE t (a int)");
    EXPECT_NE(connectionId(), first);
}

TEST_F(MySqlConnectionTest, EmptyServerMeansThisMachineOverTcpOnTheGivenPort)
{
    db::ConnectionSettings settings = testSettings(database.name);
    settings.server.clear();
    connection.setSettings(settings);
    connection.open();
    EXPECT_EQ(connection.queryFirstField("SELECT 1"), "1");
}

TEST_F(MySqlConnectionTest, AFailedOpenCarriesTheServersMessageAndLeavesItClosed)
{
    struct Case {
        const char* label;
        std::function<void(db::ConnectionSettings&)> spoil;
        unsigned code;
        const char* message;
    };
    const Case cases[] = {
        {"wrong password", [](auto& s) { s.password = "wrong"; }, 1045, "Access denied"},
        {"missing database", [](auto& s) { s.database = "au_no_such_database"; }, 1049, "Unknown database"},
        {"nothing listens", [](auto& s) { s.port = closedPort(); }, 2002, "Can't connect"},
        {"no port number", [](auto& s) { s.port = 70000; }, 2002, "70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        db::ConnectionSettings settings = testSettings(database.name);
        c.spoil(settings);
        connection.setSettings(settings);
        try {
            connection.open();
            ADD_FAILURE() << "opened";
        } catch (const DbFailure& failure) {
            EXPECT_EQ(failure.code(), c.code);
            EXPECT_TRUE(failure.text().contains(QLatin1String(c.message))) << failure.what();
        }
        EXPECT_FALSE(connection.isOpen());
    }
}

TEST_F(MySqlConnectionTest, AFailingStatementFailsTheWholeTextAndTheConnectionStaysUsable)
{
    connection.execute("CREATE TABLE t (a int)");
    const QByteArray id = connectionId();
    struct Case {
        QByteArray text;
        unsigned code; // 0: no failure
        QByteArray rowsAfter;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", 0, "1,2"},
        {"INSERT INTO t VALUES (3);\r\nINSERT INTO nosuch VALUES (4);\r\nINSERT INTO t VALUES (5)", 1146, "1,2,3"},
        {"INSERT INTO t VALUES (6); SELECT a FROM t; SELECT nosuch FROM t", 1054, "1,2,3,6"},
        {"SELECT nosuch FROM t; INSERT INTO t VALUES (7)", 1054, "1,2,3,6"},
        {"INSERT INTO t VALUES (8);\r\n-- nothing follows\r\n", 0, "1,2,3,6,8"},
        {"", 1065, "1,2,3,6,8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            connection.execute(c.text);
            EXPECT_EQ(c.code, 0u);
        } catch (const DbFailure& failure) {
            EXPECT_EQ(failure.code(), c.code) << failure.what();
        }
        EXPECT_EQ(connection.queryFirstField("SELECT GROUP_CONCAT(a ORDER BY a) FROM t").value_or("NULL"), c.rowsAfter);
        EXPECT_EQ(connectionId(), id);
    }
}

TEST_F(MySqlConnectionTest, FirstFieldIsTheBytesOfTheFirstRowOrNothing)
{
    struct Case {
        QByteArray sql;
        std::optional<QByteArray> field;
    };
    const Case cases[] = {
        {"SELECT UNHEX('00FF41CEDE')", QByteArray("\x00\xff\x41\xce\xde", 5)},
        {"SELECT ''", QByteArray("")},
        {"SELECT NULL", std::nullopt},
        {"SELECT 1 FROM DUAL WHERE 1 = 0", std::nullopt},
        {"DO 1", std::nullopt},
        {"SELECT 'a', 'b' UNION SELECT 'c', 'd'", QByteArray("a")},
        {"SELECT 'first'; SELECT 'second'", QByteArray("first")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection.queryFirstField(c.sql), c.field) << c.sql.toStdString();
    }
    EXPECT_THROW((void)connection.queryFirstField("SELECT 1; SELECT nosuch"), DbFailure);
    EXPECT_EQ(connection.queryFirstField("SELECT 2"), "2");
}

TEST_F(MySqlConnectionTest, ParametersAreBoundAsValuesNeverPastedIntoTheText)
{
    connection.execute("CREATE TABLE p (t longtext, d datetime, n int, u char(100))");
    const QByteArray hostile("x'); DROP TABLE p; -- \xce\xde\x00:n end", 26);
    connection.executeWithParameters(
        "insert into p (t, d, n, u) values (:T, :d, :n, :t)",
        {{"t", hostile}, {"D", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58))}, {"n", QByteArray("42")}});
    EXPECT_EQ(database.admin("SELECT HEX(t), d, n, HEX(u) FROM p"),
              hostile.toHex().toUpper() + "\t2024-02-29 23:59:58\t42\t" + hostile.toHex().toUpper());
}

TEST_F(MySqlConnectionTest, AParameterWithoutValueFailsBeforeAnythingIsSent)
{
    connection.execute("CREATE TABLE p (a int)");
    EXPECT_THROW(connection.executeWithParameters("insert into p values (:a)", {{"b", QByteArray("1")}}), DbFailure);
    EXPECT_THROW(connection.executeWithParameters("insert into p values (?)", {}), DbFailure);
    EXPECT_EQ(database.admin("SELECT COUNT(*) FROM p"), "0");
}

TEST_F(MySqlConnectionTest, AConnectionTheServerClosedIsReopenedAndTheStatementSentOnce)
{
    connection.execute("CREATE TABLE c (a int)");
    const auto insert = [](int v) { return QByteArray("INSERT INTO c VALUES (" + QByteArray::number(v) + ")"); };
    const std::function<void(MySqlConnection&, int)> operations[] = {
        [&](MySqlConnection& c, int v) { c.execute(insert(v)); },
        [](MySqlConnection& c, int v) {
            c.executeWithParameters("INSERT INTO c VALUES (:v)", {{"v", QByteArray::number(v)}});
        },
        [&](MySqlConnection& c, int v) { (void)c.queryFirstField(insert(v)); },
    };
    QByteArray expected;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QByteArray id = connectionId();
        MariaDbServer::shared().admin("KILL " + id);
        operations[i](connection, i);
        expected += (i == 0 ? "" : ",") + QByteArray::number(i);
        EXPECT_EQ(database.admin("SELECT GROUP_CONCAT(a ORDER BY a) FROM c"), expected);
        EXPECT_NE(connectionId(), id);
    }
}

TEST_F(MySqlConnectionTest, LocalFilesCanNeverBeLoaded)
{
    connection.execute("CREATE TABLE f (line longtext)");
    // The server itself allows LOAD DATA LOCAL, so only the client's refusal keeps the file here.
    ASSERT_EQ(MariaDbServer::shared().admin("SELECT @@GLOBAL.local_infile"), "1");
    for (const QByteArray& sql : {QByteArray("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE f"),
                                  QByteArray("SELECT 1; LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE f")}) {
        SCOPED_TRACE(sql.toStdString());
        EXPECT_THROW(connection.execute(sql), DbFailure);
    }
    EXPECT_EQ(database.admin("SELECT COUNT(*) FROM f"), "0");
}

db::ConnectionSecurity security(bool tls, const QByteArray& caFile, bool verify)
{
    db::ConnectionSecurity result;
    result.tls = tls;
    result.tlsCaFile = caFile;
    result.tlsVerify = verify;
    return result;
}

TEST_F(MySqlConnectionTest, TlsIsUsedAndTheCertificateCheckedAsTheDeploymentSays)
{
    const QByteArray ca = QFile::encodeName(MariaDbServer::shared().caFile());
    const QByteArray otherCa = QFile::encodeName(MariaDbServer::shared().otherCaFile());
    struct Case {
        const char* label;
        db::ConnectionSecurity security;
        bool opens;
    };
    const Case cases[] = {
        {"plain", security(false, {}, true), true},
        {"verified against the signing authority", security(true, ca, true), true},
        {"verified against another authority", security(true, otherCa, true), false},
        {"verified against the system's authorities", security(true, {}, true), false},
        {"encrypted without a check", security(true, otherCa, false), true},
    };
    const QByteArray cipherOnServer =
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        connection.close();
        connection.setSecurity(c.security);
        try {
            connection.open();
            EXPECT_TRUE(c.opens);
            EXPECT_EQ(connection.encrypted(), c.security.tls);
            EXPECT_EQ(!connection.queryFirstField(cipherOnServer).value_or("").isEmpty(), c.security.tls);
        } catch (const DbFailure& failure) {
            EXPECT_FALSE(c.opens) << failure.what();
            EXPECT_FALSE(connection.isOpen());
        }
    }
}

// Stops the shared server for the life of the guard, and lets it go on whatever ends the test.
class PausedServer {
public:
    PausedServer() { MariaDbServer::shared().pause(); }
    ~PausedServer() { MariaDbServer::shared().resume(); }
    PausedServer(const PausedServer&) = delete;
    PausedServer& operator=(const PausedServer&) = delete;
};

// A listening socket that accepts and never says a word, as a hung server does.
class SilentListener {
public:
    SilentListener()
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] std::int32_t port() const { return m_port; }

private:
    int m_fd;
    std::int32_t m_port = 0;
};

// A migration may keep the server busy for longer than the read time-out allows an ordinary statement,
// in clear and over TLS, whose reads wait in another layer of the connector. The table is made and
// counted by the server's own client: only what the test is about runs under the one-second limit,
// which a loaded machine may exceed for an ordinary statement.
TEST_F(MySqlConnectionTest, AnUnboundedStatementOutlastsTheReadTimeOutAndTheNextOneIsBoundedAgain)
{
    const QByteArray ca = QFile::encodeName(MariaDbServer::shared().caFile());
    database.admin("CREATE TABLE m (a int)");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        database.admin("DELETE FROM m");
        db::ConnectionSecurity shortWait = security(tls, ca, true);
        shortWait.ioTimeoutSeconds = 1;
        connection.close();
        connection.setSecurity(shortWait);
        connection.open();
        EXPECT_EQ(connection.encrypted(), tls);
        EXPECT_THROW(connection.execute("DO SLEEP(3)"), DbFailure);
        connection.close();
        connection.executeUnbounded("INSERT INTO m VALUES (1); DO SLEEP(3); INSERT INTO m VALUES (2)");
        EXPECT_EQ(database.admin("SELECT COUNT(*) FROM m"), "2");
        EXPECT_THROW(connection.execute("DO SLEEP(3)"), DbFailure);
    }
}

TEST_F(MySqlConnectionTest, AStalledServerFailsTheStatementInsteadOfHangingTheClient)
{
    connection.execute("CREATE TABLE s (a int)");
    // The short limits only once the set-up statement has run, which a loaded machine may answer slowly;
    // they take effect when the connection opens again.
    connection.setConnectTimeout(2);
    db::ConnectionSecurity shortWait;
    shortWait.ioTimeoutSeconds = 2;
    connection.setSecurity(shortWait);
    connection.close();
    connection.open();
    {
        const PausedServer paused;
        EXPECT_THROW(connection.execute("INSERT INTO s VALUES (1)"), DbFailure);
        EXPECT_THROW((void)connection.queryFirstField("SELECT COUNT(*) FROM s"), DbFailure);
    }
    // Once the server answers again, so does the connection. (A statement whose answer timed out may
    // still have run: a time-out only tells that no answer came.)
    EXPECT_EQ(connection.queryFirstField("SELECT 1"), "1");

    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    db::ConnectionSettings settings = testSettings(database.name);
    settings.port = silent.port();
    connection.setSettings(settings);
    connection.close();
    EXPECT_THROW(connection.open(), DbFailure);
    EXPECT_FALSE(connection.isOpen());
}

TEST_F(MySqlConnectionTest, EveryOpenIsANewSessionNumber)
{
    const std::uint64_t before = connection.sessionNumber();
    connection.open();
    const std::uint64_t first = connection.sessionNumber();
    EXPECT_GT(first, before);
    (void)connectionId();
    EXPECT_EQ(connection.sessionNumber(), first);
    MariaDbServer::shared().admin("KILL " + connectionId());
    (void)connectionId();
    EXPECT_GT(connection.sessionNumber(), first);
}

// Something that answers as the database server and asks for the password in clear: the plug-in
// mysql_clear_password, or the dialog of the PAM plug-in. Over a connection that is not TLS to a
// certificate that verified, the client refuses to switch and sends nothing of the password; over one
// that is, it answers, as a PAM account needs it to.
struct ImpostorCase {
    const char* label;
    const char* plugin;
    bool tls;
    bool verify;
    bool sendsPassword;
};

TEST_F(MySqlConnectionTest, ThePasswordNeverTravelsInClearWhateverTheServerAsks)
{
    const ImpostorCase cases[] = {
        {"clear text asked in clear", "mysql_clear_password", false, true, false},
        {"the PAM dialog asked in clear", "dialog", false, true, false},
        {"clear text asked over unchecked TLS", "mysql_clear_password", true, false, false},
        {"clear text asked over verified TLS", "mysql_clear_password", true, true, true},
    };
    const QByteArray password = MariaDbServer::password();
    for (const ImpostorCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QTemporaryDir folder;
        const QString record = folder.filePath(QStringLiteral("received"));
        QStringList arguments{sourceDir() + QStringLiteral("/tests/harness/mysql_impostor.py"), record,
                              QString::fromLatin1(c.plugin)};
        if (c.tls) {
            arguments << QStringLiteral("--cert") << MariaDbServer::shared().serverCertificateFile()
                      << QStringLiteral("--key") << MariaDbServer::shared().serverKeyFile();
        }
        QProcess impostor;
        impostor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        impostor.start(QStringLiteral("/usr/bin/python3"), arguments);
        ASSERT_TRUE(impostor.waitForReadyRead(30'000)) << "the impostor did not start";
        db::ConnectionSettings settings = testSettings(database.name);
        settings.port = impostor.readLine().trimmed().toInt();
        MySqlConnection victim;
        victim.setConnectTimeout(10);
        victim.setSettings(settings);
        victim.setSecurity(security(c.tls, QFile::encodeName(MariaDbServer::shared().caFile()), c.verify));
        QString refusal;
        try {
            victim.open();
        } catch (const DbFailure& failure) {
            refusal = failure.text();
        }
        victim.close();
        ASSERT_TRUE(impostor.waitForFinished(30'000));
        const QByteArray received = readFile(record);
        EXPECT_EQ(received.contains(password), c.sendsPassword) << received.toHex().toStdString();
        EXPECT_EQ(refusal.isEmpty(), c.sendsPassword) << refusal.toStdString();
    }
}

} // namespace
} // namespace au::test
