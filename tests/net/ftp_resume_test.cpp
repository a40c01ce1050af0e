// A fetch that continues a local file with REST, against a real server that accepts or refuses it, and
// the rate cap that data connections share. The server's transfer log shows how many bytes it sent.
#include "common/error.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"
#include "net/rate_limiter.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace {

using au::Failure;
using au::test::FtpClientTest;
using au::test::FtpServer;
using au::test::FtpServerOptions;
using namespace std::chrono_literals;

// Every line of the transfer log that names path.
QList<QByteArray> transfersOf(const FtpServer& server, const QByteArray& path)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : server.transferLog()) {
        if (line.startsWith(QByteArray("RETR " + path + ' '))) {
            lines.append(line);
        }
    }
    return lines;
}

QByteArray sent(const QByteArray& path, qint64 bytes)
{
    return "RETR " + path + " completed=1 bytes=" + QByteArray::number(bytes);
}

struct ResumeCase {
    const char* name;
    FtpServerOptions server;
    bool passive;
    qint64 localLength;     // bytes of the file already there (-1: no local file)
    qint64 maxBytes;        // the caller's bound on the whole file
    qint64 expectedOffset;  // where the data should begin
    QList<QByteArray> rest; // the REST commands the server should see
};

class ResumeTest : public FtpClientTest, public ::testing::WithParamInterface<ResumeCase> {};

constexpr qint64 kFileSize = 3 * 1024 * 1024 + 11;

// The file comes out whole in every case; only the bytes the server sends differ.
TEST_P(ResumeTest, ContinuesWhereTheServerAllowsAndOtherwiseStartsOver)
{
    const ResumeCase& c = GetParam();
    const QByteArray content = au::test::patternBytes(kFileSize);
    serve(QStringLiteral("f.bin"), content);
    startServer(c.server);
    m_client.setPassive(c.passive);
    connectClient();
    const QString local = localPath(QStringLiteral("f.bin"));
    if (c.localLength >= 0) {
        // The part must be the file's own first bytes, or the result would show a doubled or lost block.
        QByteArray part = content.first(std::min(c.localLength, kFileSize));
        part.append(QByteArray(c.localLength - part.size(), 'x'));
        au::test::writeFile(local, part);
    }

    std::optional<std::int64_t> told;
    QByteArray tapped;
    const std::int64_t offset = m_client.get(
        "/f.bin", local, false, true, [&tapped](QByteArrayView block) { tapped.append(block); }, c.maxBytes,
        [&](std::int64_t at) {
            EXPECT_TRUE(tapped.isEmpty()) << "told after the first block";
            told = at;
        });

    EXPECT_EQ(offset, c.expectedOffset);
    EXPECT_EQ(told, c.expectedOffset);
    EXPECT_EQ(au::test::readFile(local), content);
    EXPECT_EQ(tapped, content.mid(c.expectedOffset));
    EXPECT_EQ(transfersOf(*m_server, "/f.bin"), QList<QByteArray>{sent("/f.bin", kFileSize - c.expectedOffset)});
    QList<QByteArray> rest;
    const QList<QByteArray> commands = commandsAfterLogin();
    for (qsizetype i = 0; i < commands.size(); ++i) {
        if (commands[i].startsWith("REST ")) {
            rest.append(commands[i]);
            // REST only ever right before the transfer it positions.
            ASSERT_LT(i + 1, commands.size());
            EXPECT_EQ(commands[i + 1], "RETR /f.bin");
        }
    }
    EXPECT_EQ(rest, c.rest);
    EXPECT_TRUE(m_client.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeTest,
    ::testing::Values(ResumeCase{"HalfThere", {}, false, kFileSize / 2, kFileSize, kFileSize / 2, {"REST 1572869"}},
                      ResumeCase{"HalfTherePassive", {}, true, kFileSize / 2, -1, kFileSize / 2, {"REST 1572869"}},
                      ResumeCase{"ServerRefusesRest",
                                 FtpServerOptions{.refused = {"REST"}},
                                 false,
                                 kFileSize / 2,
                                 kFileSize,
                                 0,
                                 {"REST 1572869"}},
                      // A part longer than the file may be cannot be the file's beginning.
                      ResumeCase{"LongerThanAllowed", {}, false, kFileSize + 5, kFileSize, 0, {}},
                      ResumeCase{"NoLocalFile", {}, false, -1, kFileSize, 0, {}},
                      ResumeCase{"EmptyLocalFile", {}, false, 0, kFileSize, 0, {}}),
    [](const ::testing::TestParamInfo<ResumeCase>& tested) { return std::string(tested.param.name); });

// A REST the server accepted for a transfer that never started (the caller refused it at the last
// moment) is taken back, so that the next fetch of another file does not begin in its middle.
TEST_F(ResumeTest, AcceptedRestOfATransferThatNeverStartedIsTakenBack)
{
    const QByteArray first = au::test::patternBytes(100000, 1);
    const QByteArray second = au::test::patternBytes(100000, 2);
    serve(QStringLiteral("a.bin"), first);
    serve(QStringLiteral("b.bin"), second);
    connectClient();
    const QString partial = localPath(QStringLiteral("a.bin"));
    au::test::writeFile(partial, first.first(60000));

    EXPECT_THROW(m_client.get("/a.bin", partial, false, true, {}, -1,
                              [](std::int64_t) { throw Failure("the caller changed its mind"); }),
                 Failure);
    m_client.get("/b.bin", localPath(QStringLiteral("b.bin")), false, false);

    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("b.bin"))), second);
    EXPECT_EQ(au::test::readFile(partial), first.first(60000));
    const QList<QByteArray> commands = commandsAfterLogin();
    ASSERT_EQ(commands.size(), 5) << commands.join(" | ").toStdString();
    EXPECT_EQ(commands[1], "REST 60000");
    EXPECT_EQ(commands[3], "REST 0");
    EXPECT_EQ(commands[4], "RETR /b.bin");
}

// Fetches path into local and gives the bytes per second from the call to its end.
double fetchRate(au::net::FtpClient& client, const QByteArray& path, const QString& local, qint64 size)
{
    QElapsedTimer timer;
    timer.start();
    client.get(path, local, true, false);
    return static_cast<double>(size) * 1e9 / static_cast<double>(timer.nsecsElapsed());
}

// The cap holds one transfer of a few seconds to its rate, and two sessions on two threads that share
// the limiter to the same rate together. The cap is the promise, so only going over it fails: a loaded
// machine may well be slower. The loopback server sends far faster than the cap.
TEST_F(FtpClientTest, RateCapHoldsTransfersToItsRateTogether)
{
    constexpr std::int64_t kCap = 2 * 1024 * 1024;
    constexpr qint64 kSize = 6 * 1024 * 1024;
    serve(QStringLiteral("a.bin"), au::test::patternBytes(kSize, 1));
    serve(QStringLiteral("b.bin"), au::test::patternBytes(kSize, 2));
    startServer();
    const auto limiter = std::make_shared<au::net::RateLimiter>(kCap);

    m_client.setRateLimiter(limiter);
    connectClient();
    const double alone = fetchRate(m_client, "/a.bin", localPath(QStringLiteral("a.bin")), kSize);
    EXPECT_LE(alone, kCap * 1.1);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("a.bin"))), au::test::patternBytes(kSize, 1));

    // Both sessions together: each on a thread of its own, with its own event dispatcher.
    std::atomic<int> failures = 0;
    const auto session = [&](const QByteArray& path, const QString& local) {
        return QThread::create([&, path, local] {
            au::net::FtpClient client;
            client.setRateLimiter(limiter);
            try {
                client.connect(m_server->host(), m_server->port(), m_server->options().user,
                               m_server->options().password);
                client.get(path, local, true, false);
                client.quit();
            } catch (const Failure&) {
                ++failures;
            }
        });
    };
    const std::unique_ptr<QThread> first(session("/a.bin", localPath(QStringLiteral("a2.bin"))));
    const std::unique_ptr<QThread> second(session("/b.bin", localPath(QStringLiteral("b2.bin"))));
    QElapsedTimer timer;
    timer.start();
    first->start();
    second->start();
    ASSERT_TRUE(first->wait(60000));
    ASSERT_TRUE(second->wait(60000));
    const double together = 2.0 * static_cast<double>(kSize) * 1e9 / static_cast<double>(timer.nsecsElapsed());
    EXPECT_EQ(failures, 0);
    EXPECT_LE(together, kCap * 1.1);
    EXPECT_EQ(QFileInfo(localPath(QStringLiteral("b2.bin"))).size(), kSize);
}

} // namespace
