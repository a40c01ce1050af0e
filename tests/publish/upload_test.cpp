// The publisher's tool uploading releases to the servers vendors run, over TLS, while a site checks in a
// loop; an upload broken off and run again; and a second upload that finds nothing to send.
#include "db/descramble.h"
#include "harness/ftp_server.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "verify/process_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <grp.h>
#include <map>
#include <pwd.h>

namespace au::test {
namespace {

const ScrambleKey kScrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};

// Every file below folder by its relative path, with its content.
std::map<QString, QByteArray> treeOf(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

// Hands a folder and what is in it to the servers' unprivileged account, as the publisher's account
// owns the product folder on a real server.
void giveToFtpAccount(const QString& folder)
{
    const passwd* const account = ::getpwnam("ftp");
    ASSERT_NE(account, nullptr) << "the system has no ftp account";
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid), 0);
    while (it.hasNext()) {
        ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), account->pw_uid, account->pw_gid), 0);
    }
}

struct ServerCase {
    const char* name;
    TlsFtpServerKind kind;
    bool passive;
};

class PublishUpload : public ::testing::TestWithParam<ServerCase> {
protected:
    PublishUpload()
        : m_serverRoot(m_root.filePath(QStringLiteral("server")))
        , m_served(m_serverRoot + QStringLiteral("/product"))
        , m_local(m_root.filePath(QStringLiteral("local/product")))
        , m_appDir(m_root.filePath(QStringLiteral("site/")))
    {
        QDir().mkpath(m_served);
        QDir().mkpath(m_appDir);
        const ProcessResult keys = tool({QStringLiteral("keygen"), QStringLiteral("-p"), key(QStringLiteral("pub")),
                                         QStringLiteral("-s"), key(QStringLiteral("key"))});
        EXPECT_EQ(keys.exitCode, 0) << keys.err.toStdString();
        m_publicKey = readFile(key(QStringLiteral("pub"))).split('\n').value(1).trimmed();
    }

    [[nodiscard]] QString key(const QString& suffix) const
    {
        return m_root.filePath(QStringLiteral("release.") + suffix);
    }

    static ProcessResult tool(const QStringList& arguments, const QByteArray& input = {})
    {
        return runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments, input);
    }

    void startServer(FtpServerCertificate certificate = FtpServerCertificate::SignedForLoopback)
    {
        giveToFtpAccount(m_served);
        m_server = std::make_unique<TlsFtpServer>(GetParam().kind, m_serverRoot, FtpServerProtection::Tls,
                                                  FtpServerAccess::ReadWrite, 0, certificate);
        writeFile(m_root.filePath(QStringLiteral("password")), m_server->password() + '\n');
        writeFile(m_appDir + QStringLiteral("autoupdate.ini"),
                  "[deployment]\r\nftp_user=" + m_server->user() +
                      "\r\nftp_password=" + ScrambleText(m_server->password(), kScrambleKey) +
                      "\r\nscramble_key=5A3C96E1F0874B2D\r\nftp_port=" + QByteArray::number(m_server->port()) +
                      "\r\nftp_passive=" + (GetParam().passive ? "1" : "0") + "\r\nftp_tls=required\r\nftp_tls_ca=" +
                      TestCertificates::shared().caFile.toLocal8Bit() + "\r\npublic_key=" + m_publicKey + "\r\n");
        writeFile(m_appDir + QStringLiteral("Davazire.inf"),
                  "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=1\r\ndatapw=0\r\n"
                  "server=127.0.0.1\r\nport=1\r\n[System_usestring]\r\nSys_name=prog.exe\r\n");
    }

    // Release `version` of a product of `count` program files, of which those below `changedBelow` carry
    // the version in their content; the others stay as release 2 made them.
    void release(int version, int count, int changedBelow)
    {
        const QString from = m_root.filePath(QStringLiteral("release%1").arg(version));
        for (int i = 0; i < count; ++i) {
            const int made = i < changedBelow ? version : 2;
            QByteArray content = "program file " + QByteArray::number(i) + " of release " + QByteArray::number(made);
            content += QByteArray(2000, static_cast<char>('a' + i % 26)) + '\n';
            writeFile(from + QStringLiteral("/prog%1.dll").arg(i, 3, 10, QLatin1Char('0')), content);
        }
        writeFile(from + QStringLiteral("/data/table.dat"), "table of release " + QByteArray::number(version));
        const QString notes = m_root.filePath(QStringLiteral("notes%1.txt").arg(version));
        writeFile(notes, "notes of release " + QByteArray::number(version) + "\r\n");
        const ProcessResult made =
            tool({QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--to"), m_local,
                  QStringLiteral("--version"), QString::number(version), QStringLiteral("--data-version"),
                  QStringLiteral("1"), QStringLiteral("--notes"), notes, QStringLiteral("--key"),
                  key(QStringLiteral("key")), QStringLiteral("--product"), QStringLiteral("product")});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    // The server's certificate is trusted by the test authority unless extra names a pin.
    [[nodiscard]] QStringList uploadArguments(const QStringList& extra = {}) const
    {
        QStringList arguments{QStringLiteral("upload")};
        arguments << extra
                  << QStringList{QStringLiteral("--password-file"), m_root.filePath(QStringLiteral("password")),
                                 QStringLiteral("--tls"),           QStringLiteral("required"),
                                 QStringLiteral("--public-key"),    key(QStringLiteral("pub"))};
        if (!extra.contains(QStringLiteral("--tls-fingerprint"))) {
            arguments << QStringLiteral("--tls-ca") << TestCertificates::shared().caFile;
        }
        if (GetParam().passive) {
            arguments << QStringLiteral("--passive");
        }
        arguments << m_local
                  << QStringLiteral("ftp://%1@127.0.0.1:%2/product")
                         .arg(QString::fromLatin1(m_server->user()))
                         .arg(m_server->port());
        return arguments;
    }

    ProcessResult upload(const QStringList& extra = {}) const { return tool(uploadArguments(extra)); }

    // One check of the site, as its record line.
    [[nodiscard]] QByteArray checkOnce() const
    {
        const QString records = m_root.filePath(QStringLiteral("one-check"));
        QFile::remove(records);
        const ProcessResult run =
            runProgram(QStringLiteral(AU_CHECK_LOOP_CHILD), {m_appDir, QStringLiteral("-"), records});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        return readFile(records).trimmed();
    }

    QTemporaryDir m_root;
    QString m_serverRoot;
    QString m_served; // the product folder the server serves
    QString m_local;  // the publisher's product folder
    QString m_appDir; // the site that checks
    QByteArray m_publicKey;
    std::unique_ptr<TlsFtpServer> m_server;
};

TEST_P(PublishUpload, ASiteCheckingDuringTheUploadSeesTheOldReleaseOrTheNew)
{
    release(2, 300, 300);
    startServer();
    ProcessResult first = upload();
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString() << first.out.toStdString();
    ASSERT_EQ(treeOf(m_served), treeOf(m_local));
    const QByteArray oldRelease = checkOnce();
    ASSERT_TRUE(oldRelease.startsWith("100\t")) << oldRelease.toStdString();

    // A file no release put there; --delete removes it, and only after version.ini.
    writeFile(m_served + QStringLiteral("/bin/stale.dll"), "left from long ago");
    giveToFtpAccount(m_served);
    release(3, 300, 20);

    const QString records = m_root.filePath(QStringLiteral("records"));
    const QString stop = m_root.filePath(QStringLiteral("stop"));
    QProcess checker;
    checker.start(QStringLiteral(AU_CHECK_LOOP_CHILD), {m_appDir, stop, records});
    ASSERT_TRUE(checker.waitForStarted());
    // The upload starts once the site has checked at least once, so that it checks during all of it.
    for (int i = 0; i < 600 && QFileInfo(records).size() == 0; ++i) {
        QThread::msleep(50);
    }
    const ProcessResult second = upload({QStringLiteral("--delete")});
    // The check under way when the upload ended may have begun before it; the one after that began on
    // the finished release, so the loop stops only once it is recorded.
    const qsizetype checkedBefore = readFile(records).count('\n');
    for (int i = 0; i < 1200 && readFile(records).count('\n') < checkedBefore + 2; ++i) {
        QThread::msleep(50);
    }
    writeFile(stop, "");
    ASSERT_TRUE(checker.waitForFinished(120000));
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString() << second.out.toStdString();
    EXPECT_EQ(treeOf(m_served), treeOf(m_local));
    EXPECT_TRUE(second.out.contains("removed\tbin/stale.dll"));

    const QByteArray newRelease = checkOnce();
    ASSERT_TRUE(newRelease.startsWith("100\t")) << newRelease.toStdString();
    ASSERT_NE(newRelease, oldRelease);
    const QList<QByteArray> seen = readFile(records).trimmed().split('\n');
    int olds = 0;
    int news = 0;
    for (const QByteArray& check : seen) {
        olds += check == oldRelease ? 1 : 0;
        news += check == newRelease ? 1 : 0;
        EXPECT_TRUE(check == oldRelease || check == newRelease)
            << "a check saw neither release: " << check.toStdString();
    }
    EXPECT_GE(olds, 1);
    EXPECT_GE(news, 1);
    std::cout << seen.size() << " checks during the upload: " << olds << " old, " << news << " new\n";

    // Nothing differs any more: the next upload sends nothing, and its check lists nothing.
    const ProcessResult again = upload();
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_FALSE(again.out.contains("sent\t")) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains("nothing was sent")) << again.out.toStdString();
    EXPECT_EQ(upload({QStringLiteral("--check")}).exitCode, 0);
}

// Where the upload is broken off: during the transfers (nothing visible changed yet) or among the
// renames (the server is partly on the new release).
// The signed list, not the folder, says what a release is: a local file changed after the signing is
// refused when it would go up, and is of no account when the server already holds its signed bytes.
TEST_P(PublishUpload, ALocalFileChangedSinceTheSigningNeverReachesTheServer)
{
    release(2, 10, 10);
    startServer();
    ASSERT_EQ(upload().exitCode, 0);
    release(3, 10, 5);
    const auto served = treeOf(m_served);
    const QByteArray oldRelease = checkOnce();

    const QString toSend = m_local + QStringLiteral("/bin/prog000.dll");
    const QByteArray signedBytes = readFile(toSend);
    writeFile(toSend, "not what was signed");
    const ProcessResult refused = upload();
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("prog000.dll has changed since the release was signed"))
        << refused.err.toStdString();
    EXPECT_EQ(treeOf(m_served), served);
    EXPECT_EQ(checkOnce(), oldRelease);

    writeFile(toSend, signedBytes);
    // Of the same size, as a size that differs from the server's already sends the file (and refuses it).
    const QString alreadyThere = m_local + QStringLiteral("/bin/prog009.dll");
    QByteArray altered = readFile(alreadyThere);
    altered[0] = 'P';
    writeFile(alreadyThere, altered);
    const ProcessResult uploaded = upload();
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err.toStdString();
    EXPECT_FALSE(uploaded.out.contains("prog009.dll")) << uploaded.out.toStdString();
    EXPECT_EQ(treeOf(m_served).at(QStringLiteral("bin/prog009.dll")), served.at(QStringLiteral("bin/prog009.dll")));
    const QByteArray finished = checkOnce();
    EXPECT_TRUE(finished.startsWith("100\t")) << finished.toStdString();
    EXPECT_NE(finished, oldRelease);
}

// A self-signed certificate for another name, pinned as openssl prints its fingerprint: the upload's
// control and data connections all take it. A pin that is not the server's is refused before the account
// is sent, and the server keeps what it had.
TEST_P(PublishUpload, APinnedCertificateForAnotherNameServesEveryConnection)
{
    release(2, 3, 3);
    startServer(FtpServerCertificate::ForeignName);
    const auto empty = treeOf(m_served);
    const ProcessResult refused =
        upload({QStringLiteral("--tls-fingerprint"), QString::fromLatin1(QByteArray(32, '\x5c').toHex(':'))});
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("not the pinned")) << refused.err.toStdString();
    EXPECT_EQ(treeOf(m_served), empty);

    const ProcessResult uploaded = upload({QStringLiteral("--tls-fingerprint"),
                                           QString::fromLatin1(TestCertificates::shared().foreignNameFingerprintLine)});
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err.toStdString();
    EXPECT_EQ(treeOf(m_served), treeOf(m_local));
}

// A server that takes the connection and never greets costs the publisher its --timeout, not more.
TEST_P(PublishUpload, ASilentServerCostsTheTimeOut)
{
    release(2, 2, 2);
    const FtpServer silent(m_root.filePath(QStringLiteral("server")),
                           FtpServerOptions{.greeting = FtpGreeting::Silent});
    writeFile(m_root.filePath(QStringLiteral("password")), "secret\n");
    QElapsedTimer spent;
    spent.start();
    const ProcessResult refused =
        tool({QStringLiteral("upload"), QStringLiteral("--timeout"), QStringLiteral("2"),
              QStringLiteral("--password-file"), m_root.filePath(QStringLiteral("password")), m_local,
              QStringLiteral("ftp://tester@127.0.0.1:%1/product").arg(silent.port())});
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("did not answer for 2 seconds")) << refused.err.toStdString();
    // Far above the time-out, so that only a wait that ignores it fails here.
    EXPECT_LT(spent.elapsed(), 20000);
}

struct KillCase {
    const char* name;
    QByteArray marker; // the tool is killed when it printed this many times
    int count;
};

class PublishUploadKilled : public PublishUpload {};

TEST_P(PublishUploadKilled, AnUploadBrokenOffIsFinishedByTheNextRun)
{
    release(2, 300, 300);
    startServer();
    ASSERT_EQ(upload().exitCode, 0);
    int version = 2;
    for (const KillCase& kill : {KillCase{"transfers", "sent\t", 40}, KillCase{"renames", "placed\t", 60}}) {
        SCOPED_TRACE(kill.name);
        const QByteArray oldRelease = checkOnce();
        // Every release changes the first 150 files (and gets patches for them); the last 150 stay.
        release(++version, 300, 150);
        QProcess killed;
        killed.start(QStringLiteral(AU_PUBLISH_TOOL), uploadArguments());
        ASSERT_TRUE(killed.waitForStarted());
        QByteArray printed;
        while (printed.count(kill.marker) < kill.count && killed.state() == QProcess::Running) {
            killed.waitForReadyRead(1000);
            printed += killed.readAllStandardOutput();
        }
        killed.kill();
        killed.waitForFinished();
        ASSERT_FALSE(printed.contains("Published:")) << "the upload ended before it was broken off";

        // The check lists what is still to do and changes nothing.
        const auto before = treeOf(m_served);
        const ProcessResult check = upload({QStringLiteral("--check")});
        EXPECT_EQ(check.exitCode, 100) << check.err.toStdString();
        EXPECT_TRUE(check.out.contains("send\tversion.ini")) << check.out.toStdString();
        EXPECT_EQ(treeOf(m_served), before);
        // Broken off during the transfers, the site still sees the old release whole.
        if (kill.marker == "sent\t") {
            EXPECT_EQ(checkOnce(), oldRelease);
        }

        const ProcessResult rerun = upload();
        ASSERT_EQ(rerun.exitCode, 0) << rerun.err.toStdString() << rerun.out.toStdString();
        // A file the release did not change is not sent by either run.
        EXPECT_FALSE(QByteArray(printed + rerun.out).contains("sent\tbin/prog299.dll")) << rerun.out.toStdString();
        EXPECT_TRUE(rerun.out.contains("sent\tbin/prog000.dll")) << rerun.out.toStdString();
        EXPECT_EQ(treeOf(m_served), treeOf(m_local));
        const QByteArray finished = checkOnce();
        EXPECT_TRUE(finished.startsWith("100\t")) << finished.toStdString();
        EXPECT_NE(finished, oldRelease);
        EXPECT_TRUE(upload().out.contains("nothing was sent"));
    }
}

const auto kServers = ::testing::Values(ServerCase{"VsftpdPassive", TlsFtpServerKind::Vsftpd, true},
                                        ServerCase{"PureFtpdActive", TlsFtpServerKind::PureFtpd, false});
const auto kServerName = [](const ::testing::TestParamInfo<ServerCase>& tested) {
    return std::string(tested.param.name);
};

INSTANTIATE_TEST_SUITE_P(Servers, PublishUpload, kServers, kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, PublishUploadKilled, kServers, kServerName);

} // namespace
} // namespace au::test
