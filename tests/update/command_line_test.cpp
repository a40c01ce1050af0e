#include "update_fixture.h"

#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "update/command_line.h"
#include "update/ui_texts.h"

namespace au::test {
namespace {

class CommandLine : public UpdateTest {
protected:
    // The site's deployment file, as a person deploying the product writes it.
    void writeDeployment()
    {
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                      "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                      "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    }

    int run(const QStringList& options)
    {
        m_out.clear();
        m_err.clear();
        QTextStream out(&m_out);
        QTextStream err(&m_err);
        return runCommandLine(QStringList{QStringLiteral("autoupdate")} + options, m_appDir, out, err);
    }

    QStringList outLines() const { return m_out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    QString m_out;
    QString m_err;
};

TEST_F(CommandLine, CheckPrintsWhatTheWindowWouldShowAndTellsByItsStatus)
{
    m_product.version(3, 1);
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN", "17", "2026-12-01"},
                                 {"reports/\xC8\xD5\xB1\xA8.txt", "reports", "5", "2026-12-02"}});
    startServer();
    writeDeployment();
    writeDavazire(2);

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_EQ(outLines(), (QStringList{QStringLiteral("software: 2 -> 3"), QStringLiteral("data: -- -> 1"),
                                       QStringLiteral("database: unreachable"),
                                       QStringLiteral("status: ") + texts::databaseUnreachable(),
                                       QStringLiteral("file: bin/prog.exe\tBIN\t17\t2026-12-01"),
                                       QStringLiteral("file: reports/日报.txt\treports\t5\t2026-12-02"),
                                       QStringLiteral("ftp: clear")}));

    writeDavazire(3);
    EXPECT_EQ(run({QStringLiteral("--check")}), 0);
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::upToDate()));

    m_product.file("version.ini.gone", "");
    QFile::remove(m_product.path("version.ini"));
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::checkFailed()));
    EXPECT_TRUE(m_err.contains(QStringLiteral("error:")));
}

TEST_F(CommandLine, CheckShowsTheReachableDatabaseAndItsDataVersion)
{
    MariaDbServer& db = MariaDbServer::shared();
    const QByteArray name = db.createDatabase();
    db.admin("create table version_log (lsh int auto_increment primary key, version_id int, update_time datetime,"
             " Hostip char(100), sql_text longtext) default charset=latin1",
             name);
    db.admin("insert into version_log (version_id) values (4), (7)", name);
    m_product.version(3, 9);
    startServer();
    writeDeployment();
    writeDavazire(3, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                         "\r\nuser=" + MariaDbServer::user() + "\r\npw=" +
                         ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");

    EXPECT_EQ(run({QStringLiteral("--check")}), 0) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("data: 7 -> 9")));
    EXPECT_TRUE(outLines().contains(QStringLiteral("database: reachable")));
}

TEST_F(CommandLine, UpdateInstallsAndReportsEachRow)
{
    m_product.version(3, 1);
    m_product.file("bin/prog.exe", "new program");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    writeDeployment();
    writeDavazire(2, {}, "[System_usestring]\r\nSys_name=prog.exe\r\n");

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("row: bin/prog.exe\t") + texts::rowDone()));
    EXPECT_EQ(outLines().last(), QStringLiteral("status: ") + texts::ready());
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");

    // An incomplete update: the next release's only file is not in the signed list.
    m_product.version(4, 1);
    m_product.file("bin/other.exe", "unsigned");
    m_product.manifest("4.ini", {{"bin/other.exe", "BIN"}});
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 2);
    EXPECT_TRUE(outLines().contains(QStringLiteral("row: bin/other.exe\t") + texts::rowFailed()));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("other.exe"))));

    // Nothing to do is success.
    writeDavazire(4);
    EXPECT_EQ(run({QStringLiteral("--update")}), 0);
}

TEST_F(CommandLine, UsageHelpAndVersion)
{
    EXPECT_EQ(run({QStringLiteral("--help")}), 0);
    EXPECT_TRUE(m_out.contains(QStringLiteral("--update")));
    EXPECT_EQ(run({QStringLiteral("--version")}), 0);
    EXPECT_TRUE(m_out.startsWith(QStringLiteral("autoupdate ")));
    for (const QStringList& wrong : {QStringList{QStringLiteral("--bogus")},
                                     QStringList{QStringLiteral("--check"), QStringLiteral("--no-launch")},
                                     QStringList{QStringLiteral("--no-launch"), QStringLiteral("--update")}}) {
        EXPECT_EQ(run(wrong), 64) << wrong.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(m_err.contains(QStringLiteral("Usage")));
    }
    // Unusable settings stop the program before it touches anything.
    writeFile(appFile(QStringLiteral("autoupdate.ini")), "[deployment]\r\nftp_port=none\r\n");
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("ftp_port")));
}

} // namespace
} // namespace au::test
