#include "common/error.h"
#include "common/form_state.h"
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
const QString kConnected = QStringLiteral("就绪...  （数据库已连通...）");
const QString kNotConnected = QStringLiteral("就绪...  （数据没有连通,如有数据库脚本没法更新...）");
constexpr QByteArrayView kNoScriptHex = "CEDEBDC5B1BE"; // "无脚本" in GBK

QByteArray scrambled(const QByteArray& plain)
{
    return ScrambleText(plain, kKey);
}

class DatabaseLinkTest : public testing::Test {
protected:
    DatabaseLinkTest()
        : clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)))
        , link(form, kKey, clock)
    {
        form.appDir = appDir.path() + QLatin1Char('/');
        form.setInstalledDataVersion(QStringLiteral("--"));
    }

    void writeSettings(const QByteArray& keys)
    {
        writeFile(form.appDir + QStringLiteral("Davazire.inf"), "[qmdatacont]\r\n" + keys);
    }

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
        form.setSettingsScrambled(false);
        link.ConnectDatabase();
        ASSERT_TRUE(form.databaseReachable());
    }

    void writeScript(const QString& relativePath, const QByteArray& content)
    {
        writeFile(form.appDir + QStringLiteral("Update/") + relativePath, content);
    }

    QByteArray connectionId() { return link.sqlDatabase().queryFirstField("SELECT CONNECTION_ID()").value_or("none"); }

    FreshDatabase database;
    QTemporaryDir appDir;
    FormState form;
    FixedClock clock;
    DatabaseLink link;
};

// ConnectDatabase: each way of storing the settings, and each way of failing.

struct ConnectCase {
    const char* label;
    bool checkBox2;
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

TEST_P(ConnectDatabaseTest, ShowsTheOutcomeInCheckBox1AndTheStatusLine)
{
    const ConnectCase& c = GetParam();
    writeSettings(c.settings(database.name));
    form.setSettingsScrambled(c.checkBox2);
    form.setDatabaseReachable(!c.reachable); // the outcome of an earlier check must not survive

    link.ConnectDatabase();

    EXPECT_EQ(form.databaseReachable(), c.reachable);
    EXPECT_EQ(form.statusText(), c.reachable ? kConnected : kNotConnected);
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

TEST_F(DatabaseLinkTest, DefaultsAreDescrambledLikeStoredValuesAndThePortIsNever)
{
    struct Case {
        const char* label;
        bool checkBox2;
        QByteArray keys;
        db::ConnectionSettings expected;
    };
    const Case cases[] = {
        {"scrambled, nothing stored", true, "", {"", "", "", "", 3306}},
        {"plain, nothing stored", false, "", {"", "zoror", "root", "", 3306}},
        {"plain, empty values", false, "server=\r\ndatabase=\r\nuser=\r\npw=\r\nport=\r\n", {"", "", "", "", 3306}},
        {"scrambled password without pairs", false, "pw=zoror\r\nport=abc\r\n", {"", "zoror", "root", "", 3306}},
        {"hexadecimal port", true, "port=$CEA\r\n", {"", "", "", "", 3306}},
        {"port 0", false, "port=0\r\n", {"", "zoror", "root", "", 0}},
        {"zero byte in a descrambled name",
         true,
         "user=" + scrambled(QByteArray("a\0b", 3)) + "\r\n",
         {"", "", QByteArray("a\0b", 3), "", 3306}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeSettings(c.keys);
        form.setSettingsScrambled(c.checkBox2);
        link.ConnectDatabase();
        const db::ConnectionSettings& s = link.sqlDatabase().settings();
        EXPECT_EQ(s.server, c.expected.server);
        EXPECT_EQ(s.database, c.expected.database);
        EXPECT_EQ(s.user, c.expected.user);
        EXPECT_EQ(s.password, c.expected.password);
        EXPECT_EQ(s.port, c.expected.port);
        EXPECT_FALSE(form.databaseReachable());
    }
}

TEST_F(DatabaseLinkTest, EveryConnectReadsTheFileAnewAndClosesTheOldConnection)
{
    connect();
    const QByteArray first = connectionId();
    writeSettings(plainSettings("au_no_such_database"));
    link.ConnectDatabase();
    EXPECT_FALSE(form.databaseReachable());
    EXPECT_EQ(form.statusText(), kNotConnected);
    EXPECT_FALSE(link.sqlDatabase().isOpen());
    EXPECT_FALSE(MariaDbServer::shared().sessionsOfTestUser().contains(first));

    writeSettings(plainSettings(database.name));
    link.ConnectDatabase();
    EXPECT_TRUE(form.databaseReachable());
    EXPECT_EQ(form.statusText(), kConnected);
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
        form.setSettingsScrambled(false);
        link.sqlDatabase().setConnectTimeout(10);
        link.ConnectDatabase();
        EXPECT_TRUE(listener.reached());
        EXPECT_FALSE(form.databaseReachable());
        EXPECT_EQ(form.statusText(), kNotConnected);
    }
}

// ReadDataVersion: the history table and the installed data version.

TEST_F(DatabaseLinkTest, CreatesVersionLogOnAnEmptyDatabase)
{
    connect();
    link.ReadDataVersion();
    EXPECT_EQ(form.installedDataVersion(), QStringLiteral("1"));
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
    link.ReadDataVersion();
    EXPECT_EQ(database.admin("SHOW CREATE TABLE version_log"), before);
    EXPECT_EQ(form.installedDataVersion(), QStringLiteral("7"));
}

TEST_F(DatabaseLinkTest, Label12IsTheHighestVersionOr1)
{
    connect();
    link.ReadDataVersion();
    struct Case {
        QByteArray versions;
        QString label12;
    };
    const Case cases[] = {{"", QStringLiteral("1")},
                          {"(NULL), (NULL)", QStringLiteral("1")},
                          {"(3), (7), (5), (NULL)", QStringLiteral("7")},
                          {"(-4)", QStringLiteral("-4")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versions.toStdString());
        database.admin("DELETE FROM version_log");
        if (!c.versions.isEmpty()) {
            database.admin("INSERT INTO version_log (version_id) VALUES " + c.versions);
        }
        form.setInstalledDataVersion(QStringLiteral("--"));
        link.ReadDataVersion();
        EXPECT_EQ(form.installedDataVersion(), c.label12);
    }
}

TEST_F(DatabaseLinkTest, AFailureOfReadDataVersionReachesTheCallerAndKeepsLabel12)
{
    connect();
    MariaDbServer::shared().dropDatabase(database.name);
    EXPECT_THROW(link.ReadDataVersion(), DbFailure);
    EXPECT_EQ(form.installedDataVersion(), QStringLiteral("--"));
}

// RunUpdateScript: the script log and the statements.

TEST_F(DatabaseLinkTest, AScriptWhoseSecondStatementFailsIsReportedAndLogged)
{
    connect();
    const QByteArray script =
        "CREATE TABLE t (a int);\r\nINSERT INTO nosuch VALUES (1);\r\nINSERT INTO t VALUES (2);\r\n";
    writeScript(QStringLiteral("scripts/v8.sql"), script);
    const QByteArray id = connectionId();

    EXPECT_FALSE(link.RunUpdateScript("scripts/v8.sql"));

    EXPECT_EQ(database.admin("SELECT COUNT(*) FROM t"), "0") << "the first statement ran, the third did not";
    EXPECT_EQ(form.scriptLog, "#scripts/v8.sql\r\n" + script + "\r\r\n");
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

    EXPECT_TRUE(link.RunUpdateScript(name));

    EXPECT_EQ(database.admin("SELECT HEX(b) FROM s ORDER BY HEX(b)"), "81408F909DFF\nD6D0CEC4");
    EXPECT_EQ(form.scriptLog, "#" + name + "\r\n" +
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
    form.scriptLog = "#old.sql\r\n";
    EXPECT_FALSE(link.RunUpdateScript("scripts/missing.sql"));
    EXPECT_TRUE(form.scriptLog.isEmpty());

    // A folder where the file should be: it exists but cannot be read as a file.
    ASSERT_TRUE(QDir().mkpath(form.appDir + QStringLiteral("Update/scripts/folder.sql")));
    EXPECT_FALSE(link.RunUpdateScript("scripts/folder.sql"));
    EXPECT_TRUE(form.scriptLog.isEmpty());
}

TEST_F(DatabaseLinkTest, AScriptReopensAConnectionTheServerClosed)
{
    connect();
    writeScript(QStringLiteral("v9.sql"), "CREATE TABLE k (a int);\nINSERT INTO k VALUES (9);\n");
    MariaDbServer::shared().admin("KILL " + connectionId());
    EXPECT_TRUE(link.RunUpdateScript("v9.sql"));
    EXPECT_EQ(database.admin("SELECT GROUP_CONCAT(a) FROM k"), "9");
}

// RecordUpdateHistory: the history row.

TEST_F(DatabaseLinkTest, TheHistoryRowHoldsTheVersionTimeAddressAndTheScriptLogByteForByte)
{
    connect();
    link.ReadDataVersion();
    writeScript(QStringLiteral("scripts/v8.sql"), "SELECT '\xce\xde\x81\x40';\nSELECT 2");
    ASSERT_TRUE(link.RunUpdateScript("scripts/v8.sql"));

    EXPECT_TRUE(link.RecordUpdateHistory(QStringLiteral("192.168.0.5"), QStringLiteral("8")));

    EXPECT_EQ(database.admin("SELECT lsh, version_id, update_time, Hostip, HEX(sql_text) FROM version_log"),
              "1\t8\t2024-03-05 14:07:09\t192.168.0.5\t" +
                  QByteArray("#scripts/v8.sql\r\nSELECT '\xce\xde\x81\x40';\r\nSELECT 2\r\n\r\r\n").toHex().toUpper());
}

TEST_F(DatabaseLinkTest, AnEmptyLogIsRecordedAsNoScriptAndAnEmptyAddressAsEmptyText)
{
    connect();
    link.ReadDataVersion();
    EXPECT_TRUE(link.RecordUpdateHistory(QString(), QStringLiteral("3")));
    EXPECT_EQ(database.admin("SELECT version_id, Hostip IS NULL, LENGTH(Hostip), HEX(sql_text) FROM version_log"),
              "3\t0\t0\t" + kNoScriptHex.toByteArray());
}

TEST_F(DatabaseLinkTest, TheHistoryValuesAreNeverPartOfTheStatement)
{
    connect();
    link.ReadDataVersion();
    const QString address = QStringLiteral("1'); DROP TABLE version_log; -- :sql_text");
    EXPECT_TRUE(link.RecordUpdateHistory(address, QStringLiteral("4")));
    EXPECT_EQ(database.admin("SELECT Hostip FROM version_log"), address.toLatin1());
}

TEST_F(DatabaseLinkTest, TheHistoryRowReopensAClosedOrLostConnectionWithTheLastSettings)
{
    connect();
    link.ReadDataVersion();
    const std::function<void()> losses[] = {
        [this] { MariaDbServer::shared().admin("KILL " + connectionId()); },
        [this] { link.sqlDatabase().close(); },
    };
    int rows = 0;
    for (const auto& lose : losses) {
        lose();
        EXPECT_TRUE(link.RecordUpdateHistory(QStringLiteral("10.0.0.1"), QStringLiteral("5")));
        EXPECT_EQ(database.admin("SELECT COUNT(*), HEX(MAX(sql_text)) FROM version_log"),
                  QByteArray::number(++rows) + '\t' + kNoScriptHex.toByteArray());
    }
}

TEST_F(DatabaseLinkTest, AHistoryRowThatCannotBeWrittenIsSwallowed)
{
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"unreachable server",
         [this] {
             writeSettings("server=127.0.0.1\r\nport=" + QByteArray::number(closedPort()));
             link.ConnectDatabase();
         }},
        {"no table", [this] { connect(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        EXPECT_FALSE(link.RecordUpdateHistory(QStringLiteral("10.0.0.1"), QStringLiteral("5")));
    }
}

} // namespace
} // namespace au::test
