// The publisher's calls of the FTP client against a real server: STOR in both data connection modes,
// MKD, RNFR/RNTO and DELE, their exact commands, and refusals that leave the connection usable.
#include "common/error.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"

#include <QFile>

#include <functional>

namespace {

using au::FtpReplyFailure;
using au::NetFailure;
using au::test::FtpClientTest;
using au::test::FtpServerOptions;

class FtpUploadTest : public FtpClientTest, public ::testing::WithParamInterface<bool> {
protected:
    void startWritable(QList<QByteArray> refused = {})
    {
        FtpServerOptions options;
        options.writable = true;
        options.refused = std::move(refused);
        startServer(options);
        m_client.setPassive(GetParam());
        connectClient();
    }
};

TEST_P(FtpUploadTest, PutsAFileUnderATemporaryNameAndRenamesItIntoPlace)
{
    // Several blocks, so that the wait for the socket to drain is crossed more than once.
    const QByteArray content = au::test::patternBytes(3 * 1024 * 1024 + 17);
    au::test::writeFile(localPath(QStringLiteral("prog.exe")), content);
    serve(QStringLiteral("bin/prog.exe"), "old program");
    serve(QStringLiteral("bin/gone.dll"), "old library");
    startWritable();

    m_client.makeDir("/new");
    m_client.put(localPath(QStringLiteral("prog.exe")), "/bin/.prog.exe.au-upload");
    EXPECT_EQ(au::test::readFile(servedPath(QStringLiteral("bin/prog.exe"))), "old program");
    m_client.rename("/bin/.prog.exe.au-upload", "/bin/prog.exe");
    m_client.remove("/bin/gone.dll");
    // An empty file is a transfer too: the data connection opens and closes with nothing on it.
    au::test::writeFile(localPath(QStringLiteral("empty")), "");
    m_client.put(localPath(QStringLiteral("empty")), "/new/empty");

    EXPECT_EQ(au::test::readFile(servedPath(QStringLiteral("bin/prog.exe"))), content);
    EXPECT_FALSE(QFile::exists(servedPath(QStringLiteral("bin/.prog.exe.au-upload"))));
    EXPECT_FALSE(QFile::exists(servedPath(QStringLiteral("bin/gone.dll"))));
    EXPECT_TRUE(QFile::exists(servedPath(QStringLiteral("new/empty"))));
    EXPECT_EQ(QFileInfo(servedPath(QStringLiteral("new/empty"))).size(), 0);

    QList<QByteArray> commands;
    for (const QByteArray& line : commandsAfterLogin()) {
        // The data connection's own command differs by mode and port; the rest is the same.
        if (!line.startsWith("PORT ") && !line.startsWith("EPRT ") && line != "EPSV" && line != "PASV") {
            commands.append(line);
        }
    }
    EXPECT_EQ(commands, (QList<QByteArray>{"MKD /new", "STOR /bin/.prog.exe.au-upload", "RNFR /bin/.prog.exe.au-upload",
                                           "RNTO /bin/prog.exe", "DELE /bin/gone.dll", "STOR /new/empty"}));
}

// Each call refused by the server fails with the server's reply and leaves the connection usable.
struct RefusalCase {
    const char* name;
    QByteArray refused;
    std::function<void(au::net::FtpClient&, const QString& local)> call;
};

class FtpUploadRefusal : public FtpClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FtpUploadRefusal, FailsWithTheReplyAndStaysConnected)
{
    const RefusalCase& c = GetParam();
    serve(QStringLiteral("a.txt"), "a");
    au::test::writeFile(localPath(QStringLiteral("up.txt")), "upload");
    FtpServerOptions options;
    options.writable = true;
    options.refused = {c.refused};
    startServer(options);
    connectClient();
    try {
        c.call(m_client, localPath(QStringLiteral("up.txt")));
        ADD_FAILURE() << "the refusal was not reported";
    } catch (const FtpReplyFailure& failure) {
        EXPECT_EQ(failure.code(), 502);
    }
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(m_client.size("/a.txt"), 1);
    // Nothing of the refused change happened.
    EXPECT_EQ(au::test::readFile(servedPath(QStringLiteral("a.txt"))), "a");
    EXPECT_FALSE(QFile::exists(servedPath(QStringLiteral("b.txt"))));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FtpUploadRefusal,
    ::testing::Values(RefusalCase{"Stor", "STOR", [](auto& ftp, const QString& local) { ftp.put(local, "/b.txt"); }},
                      RefusalCase{"Rnfr", "RNFR", [](auto& ftp, const QString&) { ftp.rename("/a.txt", "/b.txt"); }},
                      RefusalCase{"Rnto", "RNTO", [](auto& ftp, const QString&) { ftp.rename("/a.txt", "/b.txt"); }},
                      RefusalCase{"Dele", "DELE", [](auto& ftp, const QString&) { ftp.remove("/a.txt"); }},
                      RefusalCase{"Mkd", "MKD", [](auto& ftp, const QString&) { ftp.makeDir("/b.txt"); }}),
    [](const ::testing::TestParamInfo<RefusalCase>& tested) { return std::string(tested.param.name); });

TEST_F(FtpClientTest, UploadPathsWithALineBreakAreNeverSent)
{
    FtpServerOptions options;
    options.writable = true;
    startServer(options);
    connectClient();
    au::test::writeFile(localPath(QStringLiteral("up.txt")), "upload");
    EXPECT_THROW(m_client.put(localPath(QStringLiteral("up.txt")), "/x\r\nDELE /a"), NetFailure);
    EXPECT_THROW(m_client.rename("/a", "/b\nDELE /a"), NetFailure);
    EXPECT_THROW(m_client.remove("/a\rDELE /b"), NetFailure);
    EXPECT_THROW(m_client.makeDir(""), NetFailure);
    EXPECT_TRUE(commandsAfterLogin().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpUploadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                             return std::string(tested.param ? "Passive" : "Active");
                         });

} // namespace
