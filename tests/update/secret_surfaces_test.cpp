// The database's password on the surfaces of the program itself: a reason of the database server may
// repeat it (here the database is named as the password is, and the server's refusal names the
// database), and every place that shows the reason shows it masked.
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "update_fixture.h"

#include <QFile>
#include <QProcess>

namespace au::test {
namespace {

const QByteArray kDatabasePassword = "db-Kx72q";

class SecretSurfaces : public UpdateTest {};

TEST_F(SecretSurfaces, ADatabaseReasonThatRepeatsThePasswordShowsItMasked)
{
    MariaDbServer& db = MariaDbServer::shared();
    // An account that may use no database at all: the server refuses the one it asks for by name.
    db.admin("CREATE USER IF NOT EXISTS 'au_masked'@'%' IDENTIFIED BY '" + kDatabasePassword + "'");
    m_product.version(3, 5);
    m_product.file("bin/prog.exe", "new program");
    m_product.file("scripts/00000005.sql", "create table five (id int);");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    writeDavazire(2, "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + kDatabasePassword +
                         "\r\nuser=au_masked\r\npw=" + ScrambleText(kDatabasePassword, m_deployment.scrambleKey) +
                         "\r\n");
    writeFile(appFile(QStringLiteral("prog.exe")), "old program");
    const QString program = appFile(QStringLiteral("autoupdate"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));

    QProcess run;
    run.start(program, {QStringLiteral("--update"), QStringLiteral("--no-launch"), QStringLiteral("--verbose")});
    ASSERT_TRUE(run.waitForFinished(300'000));
    const QByteArray out = run.readAllStandardOutput();
    const QByteArray err = run.readAllStandardError();
    const QByteArray log = readFile(appFile(QStringLiteral("autoupdate.log")));

    // The script could not run for want of the database; the server's refusal reached standard error
    // (--verbose) and the log, with the password in it masked.
    EXPECT_EQ(run.exitCode(), 2) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains("script: scripts/00000005.sql\t[E-DB] ")) << out.toStdString();
    for (const QByteArray* surface : {&err, &log}) {
        EXPECT_TRUE(surface->contains("'au_masked'")) << surface->toStdString();
        EXPECT_TRUE(surface->contains("'****'")) << surface->toStdString();
    }
    for (const QByteArray* surface : {&out, &err, &log}) {
        EXPECT_FALSE(surface->contains(kDatabasePassword)) << surface->toStdString();
    }
}

} // namespace
} // namespace au::test
