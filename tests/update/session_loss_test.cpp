// A server that drops every session in the middle of every file: each session is replaced once, then
// given up, and the update ends as incomplete instead of logging in again for ever. The program runs as
// a process of its own, so that a pool that never gives up shows as a run that does not end.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QFile>
#include <QProcess>

namespace au::test {
namespace {

constexpr int kSessions = 3;
constexpr int kFiles = 6;

class SessionLoss : public UpdateTest {};

TEST_F(SessionLoss, ASessionLostTwiceIsGivenUpAndTheUpdateEnds)
{
    m_product.version(2, 1);
    QList<ManifestLine> lines;
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray name = "data/part" + QByteArray::number(i) + ".bin";
        m_product.file(name, QByteArray(64 * 1024, static_cast<char>('0' + i)));
        lines.append(ManifestLine{name, "data"});
    }
    m_product.manifest("2.ini", lines);
    m_product.sign(releaseKey());
    FtpServer::Options options;
    options.breakAfter = 32 * 1024; // the check's files are smaller and come whole
    options.breakMode = FtpBreakMode::DropControl;
    startServer(options);
    writeDavazire(1);
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) + "\r\nftp_sessions=" +
                  QByteArray::number(kSessions) + "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    const QString program = appFile(QStringLiteral("autoupdate"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));

    QProcess run;
    run.start(program, {QStringLiteral("--update"), QStringLiteral("--no-launch")});
    const bool ended = run.waitForFinished(120'000);
    if (!ended) {
        run.kill();
        run.waitForFinished();
    }
    const int logins = static_cast<int>(m_server->transcript().count("USER tester"));
    ASSERT_TRUE(ended) << "still running after " << logins << " logins";

    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    EXPECT_EQ(run.exitCode(), 2) << out.toStdString() << run.readAllStandardError().toStdString();
    EXPECT_EQ(out.count(QStringLiteral("\t") + texts::rowFailed()), kFiles) << out.toStdString();
    // The check's session, then every session of the download logged in at most twice: once, and once
    // more after its first loss.
    EXPECT_LE(logins, 1 + 2 * kSessions) << m_server->transcript().join('\n').toStdString();
    // Nothing of the release is installed, and the staging folder is empty again.
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("data/part0.bin"))));
    EXPECT_TRUE(files(QStringLiteral("Update")).isEmpty()) << files(QStringLiteral("Update")).join(u' ').toStdString();
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1), 1);
}

} // namespace
} // namespace au::test
