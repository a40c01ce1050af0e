#include "common/error.h"
#include "common/gbk_text.h"
#include "db/database_link.h"
#include "db_test_support.h"
#include "harness/test_paths.h"

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <poll.h>
#include <thread>

namespace au::test {
namespace {

constexpr ScrambleKey kKey{0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};
constexpr QByteArrayView kNoScriptHex = "CEDEBDC5B1BE"; // "无脚本" in GBK

QByteArray scrambled(const QByteArray& plain)
{
    return ScrambleText(plain, kKey);
}

class DatabaseLinkTest : public testing::Test {
protected:
    DatabaseLinkTest()
        : clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)))
        , link(kKey, clock)
        , folder(appDir.path() + QLatin1Char('/'))
    {
    }

    void writeSettings(const QByteArray& keys)
    {
        writeFile(folder + QStringLiteral("Davazire.inf"), "[qmdatacont]\r\n" + keys);
    }

    DatabaseReach connectWith(bool scrambledNames) { return link.ConnectDatabase(folder, scrambledNames); }
    ScriptRun runScript(const QByteArray& name) { return link.RunUpdateScript(folder, name); }

    // The settings as the product stores them when datapw is 0: names plain, the password scrambled.
    QByteArray plainSettings(const QByteArray& databaseName) const
    {
        return "server=" + MariaDbServer::host() + "\r\nport=" + QByteArray::number(MariaDbServer::shared().port()) +
               "\r\ndatabase=" + databaseName + "\r\nuser=" + MariaDbServer::user() +
               "\r\npw=" + scrambled(MariaDbServer::password()) + "\r\n";
    }

    void connect()
    {
        writeSettings(plainSettings(database.name));
        ASSERT_TRUE(connectWith(false).reachable);
    }

    void writeScript(const QString& relativePath, const QByteArray& content)
    {
        writeFile(folder + QStringLiteral("Update/") + relativePath, content);
    }

    QByteArray connectionId() { return link.sqlDatabase().queryFirstField("SELECT CONNECTION_ID()").value_or("none"); }

    FreshDatabase database;
    QTemporaryDir appDir;
    FixedClock clock;
    DatabaseLink link;
    QString folder; // appDir's path, ending in "/"
};

// ConnectDatabase: each way of storing the settings, and each way of failing.

struct ConnectCase {
    const char* label;
    bool scrambledNames;
    std::function<QByteArray(const QByteArray& databaseName)> settings;
    bool reachable;
};

void PrintTo(const ConnectCase& c, std::ostream* out)
{
    *out << c.label;
}

QByteArray port()
{
    return QByteArray::number(MariaDbServer::shared().port());
}

const ConnectCase kConnectCases[] = {
    {"plain", false,
     [](const QByteArray& db) -> QByteArray {
         return "datapw=0\r\nserver=127.0.0.1\r\nport=" + port() + "\r\ndatabase=" + db +
                "\r\nuser=" + MariaDbServer::user() + "\r\npw=" + scrambled(MariaDbServer::password());
     },
     true},
    {"scrambled", true,
     [](const QByteArray& db) -> QByteArray {
         return "server=" + scrambled("127.0.0.1") + "\r\nport=" + port() + "\r\ndatabase=" + scrambled(db) +
                "\r\nuser=" + scrambled(MariaDbServer::user()) + "\r\npw=" + scrambled(MariaDbServer::password());
     },
     true},
    {"scrambled_in_lower_case_with_blanks_and_quotes", true,
     [](const QByteArray& db) -> QByteArray {
         return "server = " + scrambled("127.0.0.1").toLower() + "\r\nPORT=\"" + port() +
                "\"\r\ndatabase=" + scrambled(db).toLower() + "\r\nuser='" +
                scrambled(MariaDbServer::user()).toLower() +
                "'\r\npw=" + scrambled(MariaDbServer::password()).toLower();
     },
     true},
    {"no_server_is_this_machine_on_the_port", false,
     [](const QByteArray& db) -> QByteArray {
         return "port=" + port() + "\r\ndatabase=" + db + "\r\nuser=" + MariaDbServer::user() +
                "\r\npw=" + scrambled(MariaDbServer::password());
     },
     true},
    {"wrong_port", false,
     [](const QByteArray& db) -> QByteArray {
         return "server=127.0.0.1\r\nport=" + QByteArray::number(closedPort()) + "\r\ndatabase=" + db +
                "\r\nuser=" + MariaDbServer::user() + "\r\npw=" + scrambled(MariaDbServer::password());
     },
     false},
    {"wrong_password", false,
     [](const QByteArray& db) -> QByteArray {
         return "server=127.0.0.1\r\nport=" + port() + "\r\ndatabase=" + db + "\r\nuser=" + MariaDbServer::user() +
                "\r\npw=" + scrambled("wrong");
     },
     false},
    {"plain_password_is_never_used", false,
     [](const QByteArray& db) -> QByteArray {
         return "server=127.0.0.1\r\nport=" + port() + "\r\ndatabase=" + db + "\r\nuser=" + MariaDbServer::user() +
                "\r\npw=" + MariaDbServer::password();
     },
     false},
    {"missing_database", false,
     [](const QByteArray&) -> QByteArray {
         return "server=127.0.0.1\r\nport=" + port() +
                "\r\ndatabase=au_no_such_database\r\nuser=" + MariaDbServer::user() +
                "\r\npw=" + scrambled(MariaDbServer::password());
     },
     false},
};

class ConnectDatabaseTest : public DatabaseLinkTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectDatabaseTest, TellsWhetherTheDatabaseIsReachableAndWhyNot)
{
    const ConnectCase& c = GetParam();
    writeSettings(c.settings(database.name));

    const DatabaseReach reach = connectWith(c.scrambledNames);

    EXPECT_EQ(reach.reachable, c.reachable);
    EXPECT_EQ(reach.reason.isEmpty(), c.reachable) << reach.reason.toStdString();
    EXPECT_EQ(link.sqlDatabase().isOpen(), c.reachable);
    if (c.reachable) {
        EXPECT_EQ(link.sqlDatabase().queryFirstField("SELECT CONCAT(DATABASE(), ' ', CURRENT_USER())"),
                  database.name + ' ' + MariaDbServer::user() + "@%");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ConnectDatabaseTest, testing::ValuesIn(kConnectCases),
                         [](const testing::TestParamInfo<ConnectCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

// Defaults are descrambled like stored values, and the port never is.
struct DefaultsCase {
    const char* label;
    bool scrambledNames;
    QByteArray keys;
    db::ConnectionSettings expected;
};

void PrintTo(const DefaultsCase& c, std::ostream* out)
{
    *out << c.label;
}

const DefaultsCase kDefaultsCases[] = {
    {"scrambled_nothing_stored", true, "", {"", "", "", "", 3306}},
    {"plain_nothing_stored", false, "", {"", "zoror", "root", "", 3306}},
    {"plain_empty_values", false, "server=\r\ndatabase=\r\nuser=\r\npw=\r\nport=\r\n", {"", "", "", "", 3306}},
    {"scrambled_password_without_pairs", false, "pw=zoror\r\nport=abc\r\n", {"", "zoror", "root", "", 3306}},
    {"hexadecimal_port", true, "port=$CEA\r\n", {"", "", "", "", 3306}},
    {"port_0", false, "port=0\r\n", {"", "zoror", "root", "", 0}},
    {"zero_byte_in_a_descrambled_name",
     true,
     "user=" + scrambled(QByteArray("a\0b", 3)) + "\r\n",
     {"", "", QByteArray("a\0b", 3), "", 3306}},
};

class ConnectionDefaults : public DatabaseLinkTest, public testing::WithParamInterface<DefaultsCase> {};

TEST_P(ConnectionDefaults, AreDescrambledLikeStoredValuesAndThePortIsNever)
{
    const DefaultsCase& c = GetParam();
    writeSettings(c.keys);
    const DatabaseReach reach = connectWith(c.scrambledNames);
    const db::ConnectionSettings& s = link.sqlDatabase().settings();
    EXPECT_EQ(s.server, c.expected.server);
    EXPECT_EQ(s.database, c.expected.database);
    EXPECT_EQ(s.user, c.expected.user);
    EXPECT_EQ(s.password, c.expected.password);
    EXPECT_EQ(s.port, c.expected.port);
    EXPECT_FALSE(reach.reachable);
}

INSTANTIATE_TEST_SUITE_P(Settings, ConnectionDefaults, testing::ValuesIn(kDefaultsCases),
                         [](const testing::TestParamInfo<DefaultsCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

TEST_F(DatabaseLinkTest, EveryConnectReadsTheFileAnewAndClosesTheOldConnection)
{
    connect();
    const QByteArray first = connectionId();
    writeSettings(plainSettings("au_no_such_database"));
    const DatabaseReach missing = connectWith(false);
    EXPECT_FALSE(missing.reachable);
    EXPECT_TRUE(missing.reason.contains(QStringLiteral("au_no_such_database"))) << missing.reason.toStdString();
    EXPECT_FALSE(link.sqlDatabase().isOpen());
    EXPECT_FALSE(MariaDbServer::shared().sessionsOfTestUser().contains(first));

    writeSettings(plainSettings(database.name));
    EXPECT_TRUE(connectWith(false).reachable);
}

// A listener on 127.0.0.1:3306 that notes whether a client reached it, then hangs up at once.
class Port3306Listener {
public:
    Port3306Listener()
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        const int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(3306);
        m_listening =
            ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
        if (m_listening) {
            m_thread = std::thread([this] {
                pollfd waiting{m_fd, POLLIN, 0};
                if (::poll(&waiting, 1, 60'000) == 1) {
                    const int client = ::accept(m_fd, nullptr, nullptr);
                    if (client >= 0) {
                        m_reached = true;
                        ::close(client);
                    }
                }
            });
        }
    }
    Port3306Listener(const Port3306Listener&) = delete;
    Port3306Listener& operator=(const Port3306Listener&) = delete;
    ~Port3306Listener()
    {
        if (m_thread.joinable()) {
            ::shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
        }
        ::close(m_fd);
    }

    [[nodiscard]] bool listening() const { return m_listening; }
    bool reached()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_reached;
    }

private:
    int m_fd;
    bool m_listening = false;
    std::atomic<bool> m_reached{false};
    std::thread m_thread;
};

TEST_F(DatabaseLinkTest, PortZeroAndAMissingPortBothMean3306)
{
    for (const QByteArray& keys : {QByteArray("port=0\r\n"), QByteArray()}) {
        SCOPED_TRACE(keys.toStdString());
        Port3306Listener listener;
        if (!listener.listening()) {
            GTEST_SKIP() << "port 3306 is taken on this machine";
        }
        writeSettings(keys + "user=" + MariaDbServer::user());
        link.sqlDatabase().setConnectTimeout(10);
        const DatabaseReach reach = connectWith(false);
        EXPECT_TRUE(listener.reached());
        EXPECT_FALSE(reach.reachable);
    }
}

// ReadDataVersion: the history table and the installed data version.

TEST_F(DatabaseLinkTest, CreatesVersionLogOnAnEmptyDatabase)
{
    connect();
    EXPECT_EQ(link.ReadDataVersion(), QStringLiteral("1"));
    EXPECT_EQ(database.admin("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLUMN_KEY "
                             "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                             "AND TABLE_NAME = 'version_log' ORDER BY ORDINAL_POSITION"),
              "lsh\tint(11)\tNO\tNULL\tauto_increment\tPRI\n"
              "version_id\tint(11)\tYES\tNULL\t\t\n"
              "update_time\tdatetime\tYES\tNULL\t\t\n"
              "Hostip\tchar(100)\tYES\tNULL\t\t\n"
              "sql_text\tlongtext\tYES\tNULL\t\t");
    EXPECT_EQ(database.admin("SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                             "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'version_log'"),
              "InnoDB\tlatin1_swedish_ci");
}

TEST_F(DatabaseLinkTest, LeavesAnExistingTableAsItIs)
{
    database.admin("CREATE TABLE version_log (version_id int, note varchar(10)) ENGINE=MyISAM;"
                   "INSERT INTO version_log VALUES (3, 'a'), (7, 'b'), (5, NULL), (NULL, 'c')");
    const QByteArray before = database.admin("SHOW CREATE TABLE version_log");
    connect();
    EXPECT_EQ(link.ReadDataVersion(), QStringLiteral("7"));
    EXPECT_EQ(database.admin("SHOW CREATE TABLE version_log"), before);
}

struct DataVersionCase {
    const char* versions; // rows of version_log
    const char* dataVersion;
};

void PrintTo(const DataVersionCase& c, std::ostream* out)
{
    *out << '"' << c.versions << '"';
}

const DataVersionCase kDataVersionCases[] = {
    {"", "1"},
    {"(NULL), (NULL)", "1"},
    {"(3), (7), (5), (NULL)", "7"},
    {"(-4)", "-4"},
};

class DataVersion : public DatabaseLinkTest, public testing::WithParamInterface<DataVersionCase> {};

TEST_P(DataVersion, IsTheHighestVersionOr1)
{
    const DataVersionCase& c = GetParam();
    connect();
    static_cast<void>(link.ReadDataVersion());
    if (*c.versions != '\0') {
        database.admin(QByteArray("INSERT INTO version_log (version_id) VALUES ") + c.versions);
    }
    EXPECT_EQ(link.ReadDataVersion(), QString::fromLatin1(c.dataVersion));
}

INSTANTIATE_TEST_SUITE_P(Rows, DataVersion, testing::ValuesIn(kDataVersionCases));

TEST_F(DatabaseLinkTest, AFailureOfReadDataVersionReachesTheCaller)
{
    connect();
    MariaDbServer::shared().dropDatabase(database.name);
    EXPECT_THROW(static_cast<void>(link.ReadDataVersion()), DbFailure);
}

// RunUpdateScript: the script log and the statements.

TEST_F(DatabaseLinkTest, AScriptWhoseSecondStatementFailsIsReportedAndLogged)
{
    connect();
    const QByteArray script =
        "CREATE TABLE t (a int);\r\nINSERT INTO nosuch VALUES (1);\r\nINSERT INTO t VALUES (2);\r\n";
    writeScript(QStringLiteral("scripts/v8.sql"), script);
    const QByteArray id = connectionId();

    const ScriptRun run = runScript("scripts/v8.sql");

    EXPECT_FALSE(run.succeeded);
    EXPECT_TRUE(run.failure.contains(QStringLiteral("nosuch"))) << run.failure.toStdString();
    EXPECT_EQ(database.admin("SELECT COUNT(*) FROM t"), "0") << "the first statement ran, the third did not";
    EXPECT_EQ(run.log, "#scripts/v8.sql\r\n" + script + "\r\r\n");
    EXPECT_EQ(connectionId(), id);
    EXPECT_EQ(link.sqlDatabase().queryFirstField("SELECT 1"), "1");
}

TEST_F(DatabaseLinkTest, AScriptsLinesAndBytesReachTheServerUnchanged)
{
    connect();
    // Every line break the file may use, no break at the end, GBK texts and bytes that latin1 leaves
    // undefined; the name uses the other separator and other letter cases than the file on disk.
    const QByteArray file = "CREATE TABLE s (b longtext) DEFAULT CHARSET=latin1;\r"
                            "INSERT INTO s VALUES ('\xd6\xd0\xce\xc4');\n"
                            "\n"
                            "INSERT INTO s VALUES ('\x81\x40\x8f\x90\x9d\xff');\r\n"
                            "-- \xd7\xa2\xca\xcd";
    writeScript(QStringLiteral("scripts/") + decodeGbk("\xc9\xfd\xbc\xb6") + QStringLiteral("8.sql"), file);
    const QByteArray name = "SCRIPTS\\\xc9\xfd\xbc\xb6"
                            "8.SQL";

    const ScriptRun run = runScript(name);

    EXPECT_TRUE(run.succeeded);
    EXPECT_TRUE(run.failure.isEmpty());
    EXPECT_EQ(database.admin("SELECT HEX(b) FROM s ORDER BY HEX(b)"), "81408F909DFF\nD6D0CEC4");
    EXPECT_EQ(run.log, "#" + name + "\r\n" +
                           "CREATE TABLE s (b longtext) DEFAULT CHARSET=latin1;\r\n"
                           "INSERT INTO s VALUES ('\xd6\xd0\xce\xc4');\r\n"
                           "\r\n"
                           "INSERT INTO s VALUES ('\x81\x40\x8f\x90\x9d\xff');\r\n"
                           "-- \xd7\xa2\xca\xcd\r\n"
                           "\r\r\n");
}

TEST_F(DatabaseLinkTest, AScriptThatCannotBeReadLeavesTheLogEmptyAndRunsNothing)
{
    connect();
    const ScriptRun missing = runScript("scripts/missing.sql");
    EXPECT_FALSE(missing.succeeded);
    EXPECT_TRUE(missing.failure.contains(QStringLiteral("missing.sql"))) << missing.failure.toStdString();
    EXPECT_TRUE(missing.log.isEmpty());

    // A folder where the file should be: it exists but cannot be read as a file.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("Update/scripts/folder.sql")));
    const ScriptRun unreadable = runScript("scripts/folder.sql");
    EXPECT_FALSE(unreadable.succeeded);
    EXPECT_FALSE(unreadable.failure.isEmpty());
    EXPECT_TRUE(unreadable.log.isEmpty());
}

TEST_F(DatabaseLinkTest, AScriptReopensAConnectionTheServerClosed)
{
    connect();
    writeScript(QStringLiteral("v9.sql"), "CREATE TABLE k (a int);\nINSERT INTO k VALUES (9);\n");
    MariaDbServer::shared().admin("KILL " + connectionId());
    EXPECT_TRUE(runScript("v9.sql").succeeded);
    EXPECT_EQ(database.admin("SELECT GROUP_CONCAT(a) FROM k"), "9");
}

// RecordUpdateHistory: the history row.

TEST_F(DatabaseLinkTest, TheHistoryRowHoldsTheVersionTimeAddressAndTheScriptLogByteForByte)
{
    connect();
    static_cast<void>(link.ReadDataVersion());
    writeScript(QStringLiteral("scripts/v8.sql"), "SELECT '\xce\xde\x81\x40';\nSELECT 2");
    const ScriptRun run = runScript("scripts/v8.sql");
    ASSERT_TRUE(run.succeeded);

    EXPECT_TRUE(link.RecordUpdateHistory(QStringLiteral("192.168.0.5"), QStringLiteral("8"), run.log));

    EXPECT_EQ(database.admin("SELECT lsh, version_id, update_time, Hostip, HEX(sql_text) FROM version_log"),
              "1\t8\t2024-03-05 14:07:09\t192.168.0.5\t" +
                  QByteArray("#scripts/v8.sql\r\nSELECT '\xce\xde\x81\x40';\r\nSELECT 2\r\n\r\r\n").toHex().toUpper());
}

TEST_F(DatabaseLinkTest, AnEmptyLogIsRecordedAsNoScriptAndAnEmptyAddressAsEmptyText)
{
    connect();
    static_cast<void>(link.ReadDataVersion());
    EXPECT_TRUE(link.RecordUpdateHistory(QString(), QStringLiteral("3"), {}));
    EXPECT_EQ(database.admin("SELECT version_id, Hostip IS NULL, LENGTH(Hostip), HEX(sql_text) FROM version_log"),
              "3\t0\t0\t" + kNoScriptHex.toByteArray());
}

TEST_F(DatabaseLinkTest, TheHistoryValuesAreNeverPartOfTheStatement)
{
    connect();
    static_cast<void>(link.ReadDataVersion());
    const QString address = QStringLiteral("1'); DROP TABLE version_log; -- :sql_text");
    EXPECT_TRUE(link.RecordUpdateHistory(address, QStringLiteral("4"), {}));
    EXPECT_EQ(database.admin("SELECT Hostip FROM version_log"), address.toLatin1());
}

TEST_F(DatabaseLinkTest, TheHistoryRowReopensAClosedOrLostConnectionWithTheLastSettings)
{
    connect();
    static_cast<void>(link.ReadDataVersion());
    const std::function<void()> losses[] = {
        [this] { MariaDbServer::shared().admin("KILL " + connectionId()); },
        [this] { link.sqlDatabase().close(); },
    };
    int rows = 0;
    for (const auto& lose : losses) {
        lose();
        EXPECT_TRUE(link.RecordUpdateHistory(QStringLiteral("10.0.0.1"), QStringLiteral("5"), {}));
        EXPECT_EQ(database.admin("SELECT COUNT(*), HEX(MAX(sql_text)) FROM version_log"),
                  QByteArray::number(++rows) + '\t' + kNoScriptHex.toByteArray());
    }
}

TEST_F(DatabaseLinkTest, AHistoryRowForAnUnreachableServerIsSwallowed)
{
    writeSettings("server=127.0.0.1\r\nport=" + QByteArray::number(closedPort()));
    static_cast<void>(connectWith(false));
    EXPECT_FALSE(link.RecordUpdateHistory(QStringLiteral("10.0.0.1"), QStringLiteral("5"), {}));
}

TEST_F(DatabaseLinkTest, AHistoryRowWithoutItsTableIsSwallowed)
{
    connect();
    EXPECT_FALSE(link.RecordUpdateHistory(QStringLiteral("10.0.0.1"), QStringLiteral("5"), {}));
}

} // namespace
} // namespace au::test
