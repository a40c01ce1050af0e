#include "common/log_file.h"
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "install/install_transaction.h"
#include "settings/ini_file.h"
#include "update/cli/command_line.h"
#include "update/deployment/translations.h"
#include "update/form/ui_texts.h"
#include "update/installation_lock.h"
#include "update_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace au::test {
namespace {

class CommandLine : public UpdateTest {
protected:
    // The site's deployment file, as a person deploying the product writes it.
    void writeDeployment()
    {
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    }

    // The fields of the line --update printed for a row or an install problem: caption or path,
    // status, and for a failure its reason.
    QStringList printed(const QString& prefix, const QString& name) const
    {
        for (const QString& line : outLines()) {
            if (line.startsWith(prefix + name + QLatin1Char('\t'))) {
                return line.mid(prefix.size()).split(QLatin1Char('\t'));
            }
        }
        return {};
    }

    // Version 3 of the product: one program file, signed.
    void publishProgram(const QByteArray& content)
    {
        m_product.version(3, 1);
        m_product.file("bin/prog.exe", content);
        m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
        m_product.sign(releaseKey());
    }

    int update() { return run({QStringLiteral("--update"), QStringLiteral("--no-launch")}); }
};

TEST_F(CommandLine, CheckPrintsWhatTheWindowWouldShowAndTellsByItsStatus)
{
    m_product.version(3, 1);
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN", "17", "2026-12-01"},
                                 {"reports/\xC8\xD5\xB1\xA8.txt", "reports", "5", "2026-12-02"}});
    const verify::ReleaseStatement statement = m_product.statement();
    m_product.signAs(releaseKey(), statement);
    startServer();
    writeDeployment();
    writeDavazire(2);

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_EQ(
        outLines(),
        (QStringList{QStringLiteral("software: 2 -> 3"), QStringLiteral("data: -- -> 1"),
                     QStringLiteral("database: unreachable"), QStringLiteral("status: ") + texts::databaseUnreachable(),
                     QStringLiteral("file: bin/prog.exe\tBIN\t17\t2026-12-01"),
                     QStringLiteral("file: reports/日报.txt\treports\t5\t2026-12-02"), QStringLiteral("ftp: clear"),
                     QStringLiteral("server: 127.0.0.1"),
                     QStringLiteral("expires: ") + QString::fromLatin1(verify::expiryText(statement.expiresAt))}));
    // Ninety days ahead, nothing to warn of.
    EXPECT_TRUE(m_err.isEmpty()) << m_err.toStdString();

    writeDavazire(3);
    EXPECT_EQ(run({QStringLiteral("--check")}), 0);
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::upToDate()));

    m_product.file("version.ini.gone", "");
    QFile::remove(m_product.path("version.ini"));
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::checkFailed()));
    // The check failed before it asked the database; its reason is printed once.
    EXPECT_TRUE(outLines().contains(QStringLiteral("database: not asked"))) << m_out.toStdString();
    EXPECT_TRUE(
        m_err.contains(QStringLiteral("error: [E-FTP-REFUSED] The FTP server refused /product/version.ini: 550")))
        << m_err.toStdString();
    EXPECT_EQ(m_err.count(QStringLiteral("E-FTP-REFUSED")), 1) << m_err.toStdString();
}

// A release the check refuses: its reason is printed once, after error:.
TEST_F(CommandLine, ARefusedReleasePrintsItsReasonOnce)
{
    publishProgram("new program");
    m_product.file("bin/prog.exe", "changed after signing");
    m_product.file("version.ini", "[qmdatacont]\r\nclient_version=9\r\ndatabase_version=1\r\n");
    startServer();
    writeDeployment();
    writeDavazire(2);

    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::releaseRefused())) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("database: not asked"))) << m_out.toStdString();
    const QStringList errors = m_err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(errors.filter(QStringLiteral("version.ini")).size(), 1) << m_err.toStdString();
    EXPECT_TRUE(errors.filter(QStringLiteral("version.ini")).first().startsWith(QStringLiteral("error: [E-SIG-")))
        << m_err.toStdString();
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
    m_product.sign(releaseKey());
    startServer();
    writeDeployment();
    writeDavazire(3, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                         "\r\nuser=" + MariaDbServer::user() +
                         "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");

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
    m_product.sign(releaseKey(), {QByteArrayLiteral("bin/other.exe")});
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 2);
    const QStringList failed = printed(QStringLiteral("row: "), QStringLiteral("bin/other.exe"));
    ASSERT_EQ(failed.size(), 3) << m_out.toStdString();
    EXPECT_EQ(failed[1], texts::rowFailed());
    EXPECT_TRUE(failed[2].contains(QStringLiteral("bin/other.exe"))) << failed[2].toStdString();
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
    for (const QStringList& wrong :
         {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("--check"), QStringLiteral("--no-launch")},
          QStringList{QStringLiteral("--no-launch"), QStringLiteral("--update")},
          // --now takes a release early, so it goes with a check or an update alone, and once.
          QStringList{QStringLiteral("--now")}, QStringList{QStringLiteral("--verify"), QStringLiteral("--now")},
          QStringList{QStringLiteral("--repair"), QStringLiteral("--now")},
          QStringList{QStringLiteral("--check"), QStringLiteral("--now"), QStringLiteral("--now")}}) {
        EXPECT_EQ(run(wrong), 64) << wrong.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(m_err.contains(QStringLiteral("Usage")));
    }
    // Unusable settings stop the program before it touches anything.
    writeFile(appFile(QStringLiteral("autoupdate.ini")), "[deployment]\r\nftp_port=none\r\n");
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("ftp_port")));
}

// A scheduled run says nothing when nothing happened, so cron mails only a change or a failure.
TEST_F(CommandLine, QuietPrintsOnlyAChangeOrAnError)
{
    publishProgram("new program");
    startServer();
    writeDeployment();
    writeDavazire(3);
    const QStringList quiet{QStringLiteral("--quiet")};
    for (const QStringList& options : {QStringList{QStringLiteral("--check")},
                                       QStringList{QStringLiteral("--update"), QStringLiteral("--no-launch")},
                                       QStringList{QStringLiteral("--repair")}}) {
        SCOPED_TRACE(options.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(run(quiet + options), options.first() == QLatin1String("--repair") ? 1 : 0);
        if (options.first() != QLatin1String("--repair")) {
            EXPECT_TRUE(m_out.isEmpty()) << m_out.toStdString();
            EXPECT_TRUE(m_err.isEmpty()) << m_err.toStdString();
        } else {
            EXPECT_TRUE(m_err.contains(QStringLiteral("error: "))) << m_err.toStdString(); // nothing kept yet
        }
    }

    writeDavazire(2);
    EXPECT_EQ(run({QStringLiteral("--check"), QStringLiteral("--quiet")}), 100);
    EXPECT_TRUE(outLines().contains(QStringLiteral("software: 2 -> 3"))) << m_out.toStdString();
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch"), QStringLiteral("--quiet")}), 0);
    EXPECT_TRUE(outLines().contains(QStringLiteral("row: bin/prog.exe\t") + texts::rowDone())) << m_out.toStdString();
    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--quiet")}), 0);
    EXPECT_TRUE(m_out.isEmpty()) << m_out.toStdString();
    writeFile(appFile(QStringLiteral("prog.exe")), "changed");
    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--quiet")}), 3);
    EXPECT_TRUE(outLines().contains(QStringLiteral("modified: prog.exe"))) << m_out.toStdString();
    EXPECT_EQ(run({QStringLiteral("--repair"), QStringLiteral("--quiet")}), 0);
    EXPECT_TRUE(m_out.contains(QStringLiteral("repair: 1 file(s) restored"))) << m_out.toStdString();

    m_server.reset();
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--quiet")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("error: [E-FTP-CONNECT] "))) << m_err.toStdString();
}

// An unusable setting says where its value came from, so that whoever reads the mail can mend it.
TEST_F(CommandLine, ASettingsErrorNamesWhereTheValueCameFrom)
{
    const QString file = appFile(QStringLiteral("autoupdate.ini"));
    writeFile(file, "; the site's settings\r\n[deployment]\r\nftp_user=site\r\n\r\nftp_port=21x\r\n");
    const auto before = installationSnapshot(m_appDir);
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(m_err.startsWith(QStringLiteral("error: [E-SETTING] ") + file +
                                 QStringLiteral(" line 5: The setting ftp_port must be")))
        << m_err.toStdString();
    EXPECT_EQ(installationSnapshot(m_appDir), before);

    writeFile(file, "[deployment]\r\nftp_tls=explicit\r\n");
    const auto withTls = installationSnapshot(m_appDir);
    qputenv("AUTOUPDATE_FTP_TLS", "sometimes");
    EXPECT_EQ(run({QStringLiteral("--update")}), 1);
    qunsetenv("AUTOUPDATE_FTP_TLS");
    EXPECT_TRUE(m_err.startsWith(QStringLiteral("error: [E-SETTING] the environment variable AUTOUPDATE_FTP_TLS: "
                                                "The setting ftp_tls must be")))
        << m_err.toStdString();
    EXPECT_EQ(installationSnapshot(m_appDir), withTls);
}

// A usage error names the option that is wrong, and the usage text speaks the site's language.
TEST_F(CommandLine, UsageNamesTheUnknownOptionInTheSitesLanguage)
{
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-lunch")}), 64);
    EXPECT_TRUE(m_err.startsWith(QStringLiteral("autoupdate: unknown option --no-lunch\n"))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("Usage: autoupdate"))) << m_err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--check"), QStringLiteral("--repair")}), 64);
    EXPECT_TRUE(m_err.startsWith(QStringLiteral("autoupdate: these options do not go together: --check --repair")))
        << m_err.toStdString();

    writeFile(appFile(QStringLiteral("autoupdate.ini")), "[deployment]\r\nlanguage=zh_CN\r\n");
    Translations translations(QStringLiteral("en"));
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    EXPECT_EQ(runCommandLine({QStringLiteral("autoupdate"), QStringLiteral("-x")}, m_appDir, outStream, errStream,
                             &translations),
              64);
    errStream.flush();
    EXPECT_TRUE(err.contains(QStringLiteral("-x"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("unknown option"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Usage: autoupdate"))) << err.toStdString();
}

TEST_F(CommandLine, TamperedFileFailsItsRowWithTheReason)
{
    publishProgram("new program");
    m_product.file("bin/prog.exe", "NEW PROGRAM"); // after signing: the same size, other bytes
    startServer();
    writeDeployment();
    writeDavazire(2);

    EXPECT_EQ(update(), 2) << m_err.toStdString();
    const QStringList row = printed(QStringLiteral("row: "), QStringLiteral("bin/prog.exe"));
    ASSERT_EQ(row.size(), 3) << m_out.toStdString();
    EXPECT_EQ(row[1], texts::rowFailed());
    EXPECT_TRUE(row[2].contains(QStringLiteral("bin/prog.exe")) && row[2].contains(QStringLiteral("digest")))
        << row[2].toStdString();
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("prog.exe"))));
}

TEST_F(CommandLine, LostConnectionFailsItsRowWithTheReason)
{
    publishProgram(QByteArray(200000, 'p'));
    FtpServer::Options options;
    options.breakAfter = 100000; // every other file of the check and the release is smaller
    options.breakMode = FtpBreakMode::DropControl;
    startServer(options);
    writeDeployment();
    writeDavazire(2);

    EXPECT_EQ(update(), 2) << m_err.toStdString();
    const QStringList row = printed(QStringLiteral("row: "), QStringLiteral("bin/prog.exe"));
    ASSERT_EQ(row.size(), 3) << m_out.toStdString();
    EXPECT_EQ(row[1], texts::rowFailed());
    EXPECT_TRUE(row[2].startsWith(QStringLiteral("[E-FTP-")) &&
                row[2].contains(QStringLiteral("] Fetching /product/bin/prog.exe failed: ")))
        << row[2].toStdString();
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("prog.exe"))));
}

TEST_F(CommandLine, FailingScriptFailsItsRowWithTheServersError)
{
    MariaDbServer& db = MariaDbServer::shared();
    const QByteArray name = db.createDatabase();
    m_product.version(3, 2);
    m_product.file("scripts/00000002.sql", "this is not sql;\n");
    m_product.manifest("3.ini", {{"scripts/00000002.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    writeDeployment();
    writeDavazire(2, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                         "\r\nuser=" + MariaDbServer::user() +
                         "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");

    EXPECT_EQ(update(), 2) << m_err.toStdString();
    const QStringList row = printed(QStringLiteral("row: "), QStringLiteral("scripts/00000002.sql"));
    ASSERT_EQ(row.size(), 3) << m_out.toStdString();
    EXPECT_EQ(row[1], texts::rowFailed());
    EXPECT_TRUE(row[2].contains(QStringLiteral("00000002.sql"))) << row[2].toStdString();
    EXPECT_TRUE(row[2].contains(QStringLiteral("MySQL error 1064: "))) << row[2].toStdString();
}

TEST_F(CommandLine, ReadOnlyTargetFailsTheInstallWithTheReason)
{
    publishProgram("new program");
    startServer();
    writeDeployment();
    writeDavazire(2);
    writeFile(appFile(QStringLiteral("prog.exe")), "old program");
    ASSERT_TRUE(QFile::setPermissions(appFile(QStringLiteral("prog.exe")), QFileDevice::ReadOwner));

    EXPECT_EQ(update(), 2) << m_err.toStdString();
    // The row was fetched and is not installed; the install names the file and why, and the last line
    // says that the release was not installed.
    const QStringList row = printed(QStringLiteral("row: "), QStringLiteral("bin/prog.exe"));
    ASSERT_EQ(row.size(), 3) << m_out.toStdString();
    EXPECT_EQ(row[1], texts::rowNotInstalled());
    const QString target = QDir::cleanPath(appFile(QStringLiteral("prog.exe")));
    const QStringList install = printed(QStringLiteral("install: "), target);
    ASSERT_EQ(install.size(), 3) << m_out.toStdString();
    EXPECT_EQ(install[1], texts::rowFailed());
    EXPECT_TRUE(install[2].contains(QStringLiteral("read-only"))) << install[2].toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
    ASSERT_FALSE(outLines().isEmpty());
    EXPECT_TRUE(outLines().last().startsWith(QStringLiteral("not installed: [E-INSTALL] "))) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::notInstalled())) << m_out.toStdString();
}

// The log of a run is the conversation: every FTP command and reply with the password masked, each
// row with its outcome and reason.
// "Another updater is running" only when one is; a lock file that cannot be made says why instead.
TEST_F(CommandLine, ALockFileThatCannotBeMadeIsNotAnotherUpdater)
{
    // A folder that does not exist: no lock file can be made there.
    const InstallationLock lock(appFile(QStringLiteral("missing/")));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.statusText(), texts::lockFileUnusable());
    EXPECT_TRUE(lock.refusal().contains(QStringLiteral("Cannot create the lock file"))) << lock.refusal().toStdString();

    const InstallationLock mine(m_appDir);
    ASSERT_TRUE(mine.held());
    EXPECT_EQ(run({QStringLiteral("--check")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("Another updater"))) << m_err.toStdString();
}

// An update whose scripts could not run installs nothing, prints each script with why, ends with the
// line that says the release was not installed, and exits with 2, so that a scheduler sees that the
// update is still owed.
TEST_F(CommandLine, ScriptsThatDidNotRunArePrintedAndTheUpdateIsIncomplete)
{
    m_product.version(3, 5);
    m_product.file("bin/prog.exe", "new program");
    m_product.file("scripts/00000005.sql", "insert into nosuchtable values (1);");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    writeDeployment();
    useDatabase(2, 4, "product.exe");

    EXPECT_EQ(update(), 2);

    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral("prog.exe"))));
    const QStringList script = printed(QStringLiteral("script: "), QStringLiteral("scripts/00000005.sql"));
    ASSERT_EQ(script.size(), 2) << m_out.toStdString();
    EXPECT_TRUE(script[1].contains(QStringLiteral("nosuchtable"))) << script[1].toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("status: ") + texts::notInstalled())) << m_out.toStdString();
    ASSERT_FALSE(outLines().isEmpty());
    EXPECT_TRUE(outLines().last().startsWith(QStringLiteral("not installed: [E-SCRIPT] "))) << m_out.toStdString();
    EXPECT_TRUE(outLines().last().contains(QStringLiteral("nosuchtable"))) << m_out.toStdString();
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1), 2);
}

// What support decides about a held script, and what it does to the database before.
struct ResolveCase {
    const char* decision;
    std::function<void(CommandLine&)> support; // what support does by hand before releasing the script
    const char* runsAfter;                     // the outcomes of the script's records in the end
};

class HeldScript : public CommandLine, public ::testing::WithParamInterface<ResolveCase> {
public:
    QByteArray query(const QByteArray& statement) { return sql(statement); }
    ProductFolder& product() { return m_product; }
};

// A script whose CREATE committed before a later statement failed is held: the next updates do not run
// it, and say which statement it reached and what support does; nothing of the release is installed
// meanwhile. Support releases it with --resolve-script, and the next update completes the release.
TEST_P(HeldScript, StaysHeldUntilSupportReleasesIt)
{
    m_product.version(3, 5);
    m_product.file("bin/prog.exe", "new program");
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\ncreate table made_by_five (a int);\n"
                                           "insert into nosuchtable values (1);\n");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    writeDeployment();
    useDatabase(2, 4, "product.exe");
    sql("create table notes (id int primary key, text varchar(50))");
    writeFile(appFile(QStringLiteral("prog.exe")), "old program");

    EXPECT_EQ(update(), 2);
    EXPECT_EQ(sql("select id from notes"), "5");
    EXPECT_EQ(sql("select outcome, statements, last_statement from autoupdate_script_run"),
              "held\t2\tinsert into nosuchtable values (1)");

    // Held: not run again, and the reason says where it stopped and what support does.
    EXPECT_EQ(update(), 2);
    ASSERT_FALSE(outLines().isEmpty());
    const QString last = outLines().last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("not installed: [E-SCRIPT-HELD] The update script scripts/00000005.sql "
                                               "stopped at its statement 3 (insert into nosuchtable values (1))")))
        << last.toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral("autoupdate --resolve-script scripts/00000005.sql done")))
        << last.toStdString();
    EXPECT_EQ(sql("select id from notes"), "5");
    EXPECT_EQ(sql("select count(*) from autoupdate_script_run"), "1");
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
    EXPECT_EQ(sql("select version_id from version_log"), "4");

    // A decision that is neither, and the script's bare file name.
    EXPECT_EQ(run({QStringLiteral("--resolve-script"), QStringLiteral("00000005.sql"), QStringLiteral("maybe")}), 64);
    EXPECT_EQ(sql("select count(*) from autoupdate_script_run"), "1");

    GetParam().support(*this);
    EXPECT_EQ(run({QStringLiteral("--resolve-script"), QStringLiteral("00000005.sql"),
                   QString::fromLatin1(GetParam().decision)}),
              0)
        << m_err.toStdString();
    EXPECT_EQ(outLines(), QStringList{QStringLiteral("resolved: scripts/00000005.sql\t") +
                                      QString::fromLatin1(GetParam().decision)});
    // Released once; a second release finds nothing held.
    EXPECT_EQ(run({QStringLiteral("--resolve-script"), QStringLiteral("scripts/00000005.sql"),
                   QString::fromLatin1(GetParam().decision)}),
              1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("is not held"))) << m_err.toStdString();

    EXPECT_EQ(update(), 0) << m_out.toStdString();
    EXPECT_EQ(sql("select id from notes"), "5");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5");
    EXPECT_EQ(sql("select outcome from autoupdate_script_run order by id"), GetParam().runsAfter);
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = database() and "
                  "table_name = 'made_by_five'"),
              "1");
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "database_version", -1), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, HeldScript,
    ::testing::Values(
        // Support finished by hand what the script did not do (here: nothing was left); it is not run again.
        ResolveCase{"done", [](CommandLine&) {}, "held\nresolved-done\ndone"},
        // Support undid what it did, and the publisher mended the script: it runs again, as signed now.
        ResolveCase{"retry",
                    [](CommandLine& test) {
                        auto& held = static_cast<HeldScript&>(test);
                        held.query("delete from notes");
                        held.query("drop table made_by_five");
                        held.product().file("scripts/00000005.sql", "insert into notes values (5, 'five');\n"
                                                                    "create table made_by_five (a int);\n");
                        held.product().sign(UpdateTest::releaseKey());
                    },
                    "held\nresolved-retry\ndone"}),
    [](const ::testing::TestParamInfo<ResolveCase>& tested) { return std::string(tested.param.decision); });

TEST_F(CommandLine, LogHoldsTheTranscriptWithThePasswordMasked)
{
    publishProgram("new program");
    m_product.file("bin/prog.exe", "NEW PROGRAM");
    startServer();
    writeDeployment();
    writeDavazire(2);
    {
        const LogFile log(m_appDir, false);
        EXPECT_EQ(update(), 2);
    }
    const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log")));
    EXPECT_FALSE(log.contains("secret")) << log.toStdString();
    for (const QByteArray& expected :
         {QByteArray("autoupdate.ftp: "), QByteArray("USER tester"), QByteArray("PASS ****"),
          QByteArray("RETR /product/bin/prog.exe"), QByteArray("autoupdate.update: the check found 1 file(s)"),
          QByteArray("autoupdate.update: row bin/prog.exe failed: [E-SIG-DIGEST] bin/prog.exe"),
          QByteArray("autoupdate.update: a file of the release could not be had: nothing of this release is "
                     "installed")}) {
        EXPECT_TRUE(log.contains(expected)) << expected.toStdString() << "\n" << log.toStdString();
    }
}

// An updater that was killed leaves its lock file behind; the next one takes the lock over and works, or
// every site would stay locked after one killed updater.
TEST_F(CommandLine, ALockWhoseProcessNoLongerRunsIsTakenOver)
{
    publishProgram("new program");
    startServer();
    writeDeployment();
    writeDavazire(2);

    // A child takes the lock and ends without releasing it, as a killed updater does.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const InstallationLock lock(m_appDir);
        ::_exit(lock.held() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    qint64 holder = 0;
    QString host;
    QString application;
    ASSERT_TRUE(QLockFile(appFile(InstallationLock::kFileName)).getLockInfo(&holder, &host, &application));
    ASSERT_EQ(holder, child);

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_FALSE(m_err.contains(QStringLiteral("Another updater"))) << m_err.toStdString();
    EXPECT_TRUE(m_out.contains(QStringLiteral("file: bin/prog.exe\tBIN\t"))) << m_out.toStdString();
    EXPECT_EQ(update(), 0) << m_err.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
}

// A second updater started while the first one installs must not touch that install: recovering its
// uncommitted journal would undo a live install under the first one's feet. It says why and stops
// before anything else, the recovery included.
TEST_F(CommandLine, ASecondUpdaterLeavesTheRunningInstallAlone)
{
    publishProgram("new program");
    startServer();
    writeDeployment();
    writeDavazire(2);
    writeFile(appFile(QStringLiteral("prog.exe")), "old program");

    const InstallationLock first(m_appDir);
    ASSERT_TRUE(first.held());
    {
        // The first updater's install, under way: a new file journalled and in place, nothing committed.
        InstallTransaction running(QFile::encodeName(QDir::cleanPath(m_appDir)));
        running.journal({{InstallTransaction::Entry::Added, QByteArrayLiteral("new.dll"), {}, {}}});
        writeFile(appFile(QStringLiteral("new.dll")), "being installed");
        ASSERT_TRUE(QFile::exists(appFile(QStringLiteral(".autoupdate-install/journal"))));
        const auto before = installationSnapshot(m_appDir);

        EXPECT_EQ(update(), 1);
        const QString holder = QStringLiteral("error: [E-LOCK] Another updater (process %1 ").arg(::getpid());
        EXPECT_TRUE(m_err.contains(holder)) << m_err.toStdString();
        EXPECT_TRUE(m_out.isEmpty()) << m_out.toStdString();
        EXPECT_EQ(installationSnapshot(m_appDir), before);
        EXPECT_TRUE(m_server->transcript().isEmpty());
    }
    // The first updater's own undo still finds its install as it left it.
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("new.dll"))));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral(".autoupdate-install"))));
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
}

// The database's TLS settings of the deployment file reach the connection of a real update: with
// db_tls the connection is encrypted and checked against db_tls_ca, and a server whose certificate the
// named authority did not sign is unreachable, the reason in the log, while the files still install.
TEST_F(CommandLine, DatabaseTlsSettingsReachTheConnection)
{
    MariaDbServer& db = MariaDbServer::shared();
    const struct {
        const char* name;
        QString authority;
        bool reachable;
    } cases[] = {
        {"the server's authority", db.caFile(), true},
        {"another authority", db.otherCaFile(), false},
    };
    publishProgram("new program");
    startServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_appDir).removeRecursively();
        QDir().mkpath(m_appDir);
        const QByteArray name = db.createDatabase();
        writeDeployment();
        const QByteArray deployment = readFile(appFile(QStringLiteral("autoupdate.ini")));
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  deployment + "db_tls=1\r\ndb_tls_ca=" + QFile::encodeName(c.authority) + "\r\ndb_timeout=60\r\n");
        writeDavazire(2, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + name +
                             "\r\nuser=" + MariaDbServer::user() +
                             "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");
        {
            const LogFile log(m_appDir, false);
            EXPECT_EQ(update(), 0) << m_err.toStdString();
        }
        const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log")));
        EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
        if (c.reachable) {
            EXPECT_TRUE(log.contains("autoupdate.update: the database is reachable")) << log.toStdString();
            // The history row went over the encrypted connection.
            EXPECT_EQ(db.admin("select count(*) from version_log", name).trimmed(), "1");
        } else {
            const qsizetype at = log.indexOf("autoupdate.update: the database is not reachable: ");
            ASSERT_GE(at, 0) << log.toStdString();
            const QByteArray reason = log.mid(at, log.indexOf('\n', at) - at);
            // The connector's own words: the TLS handshake failed on the server's certificate.
            EXPECT_TRUE(reason.contains("TLS/SSL error: ") && reason.contains("certificate")) << reason.toStdString();
        }
        const QString check = run({QStringLiteral("--check")}) == 0 ? m_out : m_out + m_err;
        EXPECT_TRUE(outLines().contains(c.reachable ? QStringLiteral("database: reachable")
                                                    : QStringLiteral("database: unreachable")))
            << check.toStdString();
    }
}

// Passwords never leave the updater: after a whole update with a database (its script run, the product
// started), neither the FTP password nor the database password, plain or scrambled, is in the log, on
// standard error or in the started product's environment. The FTP password comes from the deployment
// file or from the environment. The product's environment is the one the updater was started with.
class Passwords : public CommandLine, public ::testing::WithParamInterface<bool> {};

TEST_P(Passwords, AppearNowhereOutsideTheUpdater)
{
    const bool fromEnvironment = GetParam();
    const QByteArray ftpPassword = "Ftp-pw of the site 7";
    const QByteArray ftpScrambled = ScrambleText(ftpPassword, m_deployment.scrambleKey);
    const QByteArray dbPassword = MariaDbServer::password();
    const QByteArray dbScrambled = ScrambleText(dbPassword, m_deployment.scrambleKey);

    m_product.version(3, 2);
    m_product.file("bin/prog.exe", "new program");
    m_product.file("scripts/00000002.sql", "create table made_by_the_update (a int);\n");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000002.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    // The server repeats the password when it welcomes the account: the log must keep it out all the same.
    startServer(FtpServer::Options{.password = ftpPassword, .echoPassword = true});
    useDatabase(2, 1, "product.sh");
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nlog_level=debug\r\nftp_user=tester\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  (fromEnvironment ? QByteArray() : "\r\nftp_password=" + ftpScrambled) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    // The product writes down the environment it was started with.
    const QString product = appFile(QStringLiteral("product.sh"));
    const QString productEnvironment = appFile(QStringLiteral("product.env"));
    writeFile(product, "#!/bin/sh\nenv > \"" + QFile::encodeName(productEnvironment) + ".part\" && mv \"" +
                           QFile::encodeName(productEnvironment) + ".part\" \"" +
                           QFile::encodeName(productEnvironment) + "\"\n");
    ASSERT_TRUE(QFile::setPermissions(product, QFile::permissions(product) | QFileDevice::ExeOwner));
    const QString program = appFile(QStringLiteral("autoupdate"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("AUTOUPDATE_")) || name.startsWith(QLatin1String("QT_NO_"))) {
            environment.remove(name);
        }
    }
    if (fromEnvironment) {
        environment.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QString::fromUtf8(ftpPassword));
    }
    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.start(program, {QStringLiteral("--update"), QStringLiteral("--verbose")});
    ASSERT_TRUE(updater.waitForFinished(300000)) << updater.errorString().toStdString();
    const QByteArray out = updater.readAllStandardOutput();
    const QByteArray err = updater.readAllStandardError();
    EXPECT_EQ(updater.exitCode(), 0) << out.toStdString() << err.toStdString();
    // Both passwords were used: the login went through and the script ran on the database.
    EXPECT_TRUE(out.contains(QByteArray("row: scripts/00000002.sql\t" + texts::rowDone().toUtf8())))
        << out.toStdString();
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_name = 'made_by_the_update' and "
                  "table_schema = database()"),
              "1");
    const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log")));
    EXPECT_TRUE(log.contains("PASS ****")) << log.toStdString();
    EXPECT_TRUE(log.contains("230 Login successful with password ****.")) << log.toStdString();

    const QDeadlineTimer started(std::chrono::seconds(60));
    while (!QFile::exists(productEnvironment) && !started.hasExpired()) {
        QThread::msleep(20);
    }
    const QByteArray productSaw = readFile(productEnvironment);
    ASSERT_TRUE(productSaw.contains("PATH=")) << productSaw.toStdString();
    // The product gets the environment the updater was started with, not what the updater set for itself.
    EXPECT_FALSE(productSaw.contains("QT_NO_")) << productSaw.toStdString();

    const struct {
        const char* what;
        QByteArray secret;
    } secrets[] = {{"the FTP password", ftpPassword},
                   {"the scrambled FTP password", ftpScrambled},
                   {"the database password", dbPassword},
                   {"the scrambled database password", dbScrambled}};
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.what);
        EXPECT_FALSE(log.contains(secret.secret)) << log.toStdString();
        EXPECT_FALSE(err.contains(secret.secret)) << err.toStdString();
        EXPECT_FALSE(out.contains(secret.secret)) << out.toStdString();
        EXPECT_FALSE(productSaw.contains(secret.secret)) << productSaw.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(FtpPasswordFrom, Passwords, ::testing::Bool(), [](const auto& tested) {
    return std::string(tested.param ? "TheEnvironment" : "TheDeploymentFile");
});

} // namespace
} // namespace au::test
