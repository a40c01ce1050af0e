// Transfers of the FTP client against a real server: the data connection in both modes, the rules for
// the local file, transfers that break off, the work events, Abort, and a large file streamed to disk.
#include "common/error.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's allocator interface, whose header GCC does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using au::Failure;
using au::FtpReplyFailure;
using au::NetFailure;
using au::net::ListEntry;
using au::test::FtpBreakMode;
using au::test::FtpClientTest;
using au::test::FtpServerOptions;
using au::test::RecordingObserver;
using namespace std::chrono_literals;

// The bytes the program has allocated and not freed; under AddressSanitizer, freed blocks waiting in
// its quarantine do not count, so the figure shows what the code holds, not what the allocator keeps.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class FtpFetchTest : public FtpClientTest {
protected:
    bool commandSent(const QByteArray& command) const { return m_server->transcript().contains(command); }
};

TEST_F(FtpFetchTest, ActiveModeSendsPortAndTheFullPaths)
{
    serve(QStringLiteral("sub/file.bin"), "content");
    connectClient();
    m_client.changeDir("/sub");
    (void)m_client.list();
    m_client.get("/sub/file.bin", localPath(QStringLiteral("file.bin")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("file.bin"))), "content");

    const QList<QByteArray> commands = commandsAfterLogin();
    ASSERT_EQ(commands.size(), 5) << commands.join(" | ").toStdString();
    EXPECT_EQ(commands[0], "CWD /sub");
    EXPECT_TRUE(commands[1].startsWith("PORT 127,0,0,1,")) << commands[1].toStdString();
    EXPECT_EQ(commands[2], "LIST");
    EXPECT_TRUE(commands[3].startsWith("PORT 127,0,0,1,")) << commands[3].toStdString();
    EXPECT_EQ(commands[4], "RETR /sub/file.bin");
}

struct PassiveCase {
    const char* name;
    FtpServerOptions options;
    QList<QByteArray> commands;
};

class PassiveModeTest : public FtpClientTest, public ::testing::WithParamInterface<PassiveCase> {};

TEST_P(PassiveModeTest, FetchesAndListsOverTheServersDataPort)
{
    const PassiveCase& c = GetParam();
    const QByteArray content = au::test::patternBytes(300000);
    serve(QStringLiteral("f.bin"), content);
    startServer(c.options);
    m_client.setPassive(true);
    connectClient();
    m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
    const QList<ListEntry> entries = m_client.list();
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("f.bin"))), content);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].size, content.size());
    EXPECT_EQ(commandsAfterLogin(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveModeTest,
    ::testing::Values(PassiveCase{"Epsv", {}, {"EPSV", "RETR /f.bin", "EPSV", "LIST"}},
                      // Once refused, EPSV is not tried again on the same connection.
                      PassiveCase{"PasvWhenEpsvIsRefused",
                                  FtpServerOptions{.refused = {"EPSV"}},
                                  {"EPSV", "PASV", "RETR /f.bin", "PASV", "LIST"}},
                      // The reply names a documentation address nobody can reach; the client goes to the
                      // server it is talking to instead.
                      PassiveCase{"PasvNamingAnotherAddress",
                                  FtpServerOptions{.refused = {"EPSV"}, .passiveAddress = QStringLiteral("192.0.2.1")},
                                  {"EPSV", "PASV", "RETR /f.bin", "PASV", "LIST"}}),
    [](const ::testing::TestParamInfo<PassiveCase>& tested) { return std::string(tested.param.name); });

// In active mode a connection to the data port from another host is closed, and the transfer waits
// for the server's own connection.
TEST_F(FtpFetchTest, DataConnectionFromAnotherPeerIsRefused)
{
    const QByteArray content = au::test::patternBytes(100000);
    serve(QStringLiteral("f.bin"), content);
    startServer(FtpServerOptions{.intruderAddress = QStringLiteral("127.0.0.2")});
    m_client.setTimeout(10s); // a client fooled by the intruder would wait for the server's reply
    connectClient();
    m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("f.bin"))), content);
}

// The rules for the local file, decided before RETR is sent except where the server has its say.
enum class Outcome { Fetched, LocalRefusal, ServerRefusal };

struct LocalFileCase {
    const char* name;
    std::function<QString(const QString& folder)> prepare; // makes the local state, gives the local path
    QByteArray remote;
    bool overwrite;
    bool resume;
    Outcome outcome;
    std::optional<QByteArray> localAfter; // the local file's content after the call; nothing: no file
};

class LocalFileTest : public FtpFetchTest, public ::testing::WithParamInterface<LocalFileCase> {};

const QByteArray remoteContent = "remote content";

TEST_P(LocalFileTest, FollowsTheLocalFileRules)
{
    const LocalFileCase& c = GetParam();
    serve(QStringLiteral("dir/file.txt"), remoteContent);
    serve(QStringLiteral("empty.txt"), {});
    connectClient();
    const QString local = c.prepare(m_local.path());

    try {
        m_client.get(c.remote, local, c.overwrite, c.resume);
        EXPECT_EQ(c.outcome, Outcome::Fetched);
    } catch (const FtpReplyFailure& failure) {
        EXPECT_EQ(c.outcome, Outcome::ServerRefusal) << failure.what();
        EXPECT_EQ(failure.code(), 550);
    } catch (const NetFailure& failure) {
        EXPECT_EQ(c.outcome, Outcome::LocalRefusal) << failure.what();
    }
    EXPECT_EQ(commandSent("RETR " + c.remote), c.outcome != Outcome::LocalRefusal);
    const QFileInfo info(local);
    if (c.localAfter) {
        ASSERT_TRUE(info.isFile());
        EXPECT_EQ(au::test::readFile(local), *c.localAfter);
    } else {
        EXPECT_FALSE(info.isFile());
    }
    // Whatever happened, the client is still connected and in step with the server.
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(m_client.size("/dir/file.txt"), remoteContent.size());
}

QString fileIn(const QString& folder)
{
    return folder + QStringLiteral("/file.txt");
}

QString existingFile(const QString& folder, const QByteArray& content, QFile::Permissions permissions = {})
{
    const QString path = fileIn(folder);
    au::test::writeFile(path, content);
    if (permissions) {
        QFile::setPermissions(path, permissions);
    }
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFileTest,
    ::testing::Values(
        LocalFileCase{"NewFile", fileIn, "/dir/file.txt", false, false, Outcome::Fetched, remoteContent},
        LocalFileCase{"ExistingFileWithoutOverwrite", [](const QString& f) { return existingFile(f, "old"); },
                      "/dir/file.txt", false, false, Outcome::LocalRefusal, QByteArray("old")},
        LocalFileCase{"LongerFileIsCutAndReplaced",
                      [](const QString& f) { return existingFile(f, QByteArray(1000, 'o')); }, "/dir/file.txt", true,
                      false, Outcome::Fetched, remoteContent},
        // Root could write it anyway; the owner's write bit is what marks it read-only.
        LocalFileCase{"ReadOnlyFileIsNotReplaced",
                      [](const QString& f) {
                          return existingFile(f, "old", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
                      },
                      "/dir/file.txt", true, false, Outcome::LocalRefusal, QByteArray("old")},
        LocalFileCase{"FolderInTheWay",
                      [](const QString& f) {
                          QDir().mkpath(fileIn(f));
                          return fileIn(f);
                      },
                      "/dir/file.txt", true, false, Outcome::LocalRefusal, std::nullopt},
        LocalFileCase{"MissingLocalFolder",
                      [](const QString& f) -> QString { return f + QStringLiteral("/no/such/file.txt"); },
                      "/dir/file.txt", true, false, Outcome::LocalRefusal, std::nullopt},
        LocalFileCase{"ResumeContinuesTheLocalFile", [](const QString& f) { return existingFile(f, "remo"); },
                      "/dir/file.txt", false, true, Outcome::Fetched, remoteContent},
        // The local file is made before RETR, so a file missing on the server leaves it empty.
        LocalFileCase{"MissingRemoteFileLeavesAnEmptyLocalFile",
                      [](const QString& f) { return existingFile(f, "stale"); }, "/dir/missing.txt", true, false,
                      Outcome::ServerRefusal, QByteArray()},
        LocalFileCase{"EmptyRemoteFile", fileIn, "/empty.txt", false, false, Outcome::Fetched, QByteArray()}),
    [](const ::testing::TestParamInfo<LocalFileCase>& tested) { return std::string(tested.param.name); });

// A transfer that breaks off leaves exactly the bytes that arrived, and fails; whether the client
// stays connected depends on whether the server kept the control connection.
struct BreakCase {
    const char* name;
    FtpBreakMode mode;
    qint64 breakAfter;
    bool passive;
    bool staysConnected;
};

class BrokenTransferTest : public FtpClientTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(BrokenTransferTest, LeavesWhatArrivedAndFails)
{
    const BreakCase& c = GetParam();
    const QByteArray content = au::test::patternBytes(2 * 1024 * 1024);
    serve(QStringLiteral("big.bin"), content);
    startServer(FtpServerOptions{.breakAfter = c.breakAfter, .breakMode = c.mode});
    m_client.setPassive(c.passive);
    m_client.setTimeout(60s);
    RecordingObserver observer;
    m_client.setWorkObserver(&observer);
    connectClient();
    // The short wait only once logged in: a stalled transfer ends by it, a slow login must not.
    if (c.mode == FtpBreakMode::Stall) {
        m_client.setTimeout(1s);
    }

    const QString local = localPath(QStringLiteral("big.bin"));
    EXPECT_THROW(m_client.get("/big.bin", local, false, false), NetFailure);
    EXPECT_EQ(au::test::readFile(local), content.first(c.breakAfter));
    EXPECT_EQ(m_client.connected(), c.staysConnected);
    ASSERT_GE(observer.events.size(), 2u);
    EXPECT_EQ(observer.events.front(), "begin 0");
    EXPECT_EQ(observer.events.back(), "end");
    if (c.breakAfter > 0) {
        EXPECT_EQ(observer.events[observer.events.size() - 2], "work " + QByteArray::number(c.breakAfter));
    }
    if (c.staysConnected) {
        EXPECT_EQ(m_client.size("/big.bin"), content.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTransferTest,
    ::testing::Values(BreakCase{"DataDropped", FtpBreakMode::DropData, 300000, false, true},
                      BreakCase{"DataDroppedPassive", FtpBreakMode::DropData, 300000, true, true},
                      BreakCase{"DataDroppedBeforeTheFirstByte", FtpBreakMode::DropData, 0, false, true},
                      BreakCase{"ServerHangsUp", FtpBreakMode::DropControl, 300000, false, false},
                      BreakCase{"ServerStalls", FtpBreakMode::Stall, 300000, false, false}),
    [](const ::testing::TestParamInfo<BreakCase>& tested) { return std::string(tested.param.name); });

TEST_F(FtpFetchTest, WorkEventsFrameEveryTransfer)
{
    const QByteArray content = au::test::patternBytes(3 * 1024 * 1024 + 17);
    serve(QStringLiteral("f.bin"), content);
    RecordingObserver observer;
    m_client.setWorkObserver(&observer);
    connectClient();

    QByteArray tapped;
    m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false,
                 [&tapped](QByteArrayView block) { tapped.append(block); });
    EXPECT_EQ(tapped, content);
    ASSERT_GE(observer.events.size(), 3u);
    EXPECT_EQ(observer.events.front(), "begin 0");
    EXPECT_EQ(observer.events.back(), "end");
    std::int64_t last = 0;
    for (std::size_t i = 1; i + 1 < observer.events.size(); ++i) {
        ASSERT_TRUE(observer.events[i].startsWith("work ")) << observer.events[i].toStdString();
        const std::int64_t count = observer.events[i].mid(5).toLongLong();
        EXPECT_GT(count, last);
        last = count;
    }
    EXPECT_EQ(last, content.size());

    // A listing is a transfer too; a refused fetch still ends what it began.
    observer.events.clear();
    (void)m_client.list();
    ASSERT_GE(observer.events.size(), 3u);
    EXPECT_EQ(observer.events.front(), "begin 0");
    EXPECT_EQ(observer.events.back(), "end");

    observer.events.clear();
    EXPECT_THROW(m_client.get("/missing", localPath(QStringLiteral("missing")), false, false), FtpReplyFailure);
    EXPECT_EQ(observer.events, (std::vector<QByteArray>{"begin 0", "end"}));
}

// The progress handler refuses a transfer by throwing from workBegin: the command is never sent, the
// exception is the caller's, no workEnd follows, and the connection stays usable.
TEST_F(FtpFetchTest, ThrowingWorkBeginStopsTheCommand)
{
    serve(QStringLiteral("f.bin"), "data");
    RecordingObserver observer;
    observer.onBegin = [] { throw Failure("the progress bar cannot take a negative maximum"); };
    m_client.setWorkObserver(&observer);
    connectClient();

    const QString local = localPath(QStringLiteral("f.bin"));
    try {
        m_client.get("/f.bin", local, false, false);
        ADD_FAILURE() << "Get did not fail";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.text(), QStringLiteral("the progress bar cannot take a negative maximum"));
    }
    EXPECT_EQ(observer.events, std::vector<QByteArray>{"begin 0"});
    const QList<QByteArray> commands = commandsAfterLogin();
    ASSERT_EQ(commands.size(), 1);
    EXPECT_TRUE(commands[0].startsWith("PORT "));
    EXPECT_TRUE(QFileInfo(local).isFile());
    EXPECT_EQ(au::test::readFile(local), QByteArray());

    observer.onBegin = nullptr;
    m_client.get("/f.bin", local, true, false);
    EXPECT_EQ(au::test::readFile(local), "data");
}

// A failure on our side in the middle of a transfer (the handler, the tap or the disk) fails the call
// but leaves the conversation in step: the server's late reply to RETR is not taken for the next one.
TEST_F(FtpFetchTest, LocalFailureMidTransferKeepsTheConnectionInStep)
{
    const QByteArray content = au::test::patternBytes(8 * 1024 * 1024);
    serve(QStringLiteral("f.bin"), content);
    RecordingObserver observer;
    m_client.setWorkObserver(&observer);
    connectClient();

    const struct {
        const char* name;
        QString local;
        std::function<void(std::int64_t)> onWork;
        au::net::FtpClient::BlockTap tap;
    } cases[] = {
        {"work handler", localPath(QStringLiteral("a.bin")), [](std::int64_t) { throw Failure("stop"); }, {}},
        {"tap", localPath(QStringLiteral("b.bin")), nullptr, [](QByteArrayView) { throw Failure("stop"); }},
        {"full disk", QStringLiteral("/dev/full"), nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        observer.events.clear();
        observer.onWork = c.onWork;
        EXPECT_THROW(m_client.get("/f.bin", c.local, true, false, c.tap), Failure);
        EXPECT_EQ(observer.events.back(), "end");
        EXPECT_TRUE(m_client.connected());
        EXPECT_EQ(m_client.size("/f.bin"), content.size());
    }
}

// Abort from inside the running transfer: from the work handler, and from a handler that the event
// dispatch runs while the transfer waits for a server that has stopped sending.
TEST_F(FtpFetchTest, AbortDuringATransferFailsItAndKeepsTheConnection)
{
    const QByteArray content = au::test::patternBytes(32 * 1024 * 1024);
    serve(QStringLiteral("f.bin"), content);
    for (const bool fromTimer : {false, true}) {
        SCOPED_TRACE(fromTimer ? "from a timer while waiting" : "from the work handler");
        if (fromTimer) {
            startServer(FtpServerOptions{.breakAfter = 500000, .breakMode = FtpBreakMode::Stall});
        } else {
            startServer();
        }
        m_client.setTimeout(60s);
        RecordingObserver observer;
        bool abortFailed = false;
        const auto abort = [&] {
            try {
                m_client.abort();
            } catch (const Failure& failure) {
                abortFailed = true;
                ADD_FAILURE() << failure.what();
            }
        };
        bool asked = false;
        observer.onWork = [&](std::int64_t) {
            if (asked) {
                return;
            }
            asked = true;
            if (fromTimer) {
                QTimer::singleShot(0, abort);
            } else {
                abort();
            }
        };
        m_client.setWorkObserver(&observer);
        connectClient();

        EXPECT_THROW(m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), true, false), NetFailure);
        EXPECT_FALSE(abortFailed);
        EXPECT_EQ(std::count(observer.events.begin(), observer.events.end(), "end"), 1);
        EXPECT_TRUE(m_client.connected());
        EXPECT_EQ(m_client.size("/f.bin"), content.size());
        const QList<QByteArray> commands = commandsAfterLogin();
        ASSERT_GE(commands.size(), 4);
        EXPECT_EQ(commands.mid(commands.size() - 3), (QList<QByteArray>{"RETR /f.bin", "ABOR", "SIZE /f.bin"}));
        m_client.quit();
        m_client.setWorkObserver(nullptr);
    }
}

// Names are bytes: a GBK name goes to the server unchanged and comes back unchanged in the listing.
TEST_F(FtpFetchTest, GbkNamesTravelAsBytes)
{
    const QByteArray name = "\xD6\xD0\xCE\xC4\xC3\xFB.txt"; // 中文名.txt in GBK
    const QByteArray folder = QFile::encodeName(m_served.path());
    QFile file;
    const QByteArray path = folder + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    file.write("gbk");
    file.close();

    connectClient();
    const QList<ListEntry> entries = m_client.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, name);
    const QByteArray remote = '/' + name;
    EXPECT_EQ(m_client.size(remote), 3);
    m_client.get(remote, localPath(QStringLiteral("copy.txt")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("copy.txt"))), "gbk");
}

// A 200 MB file goes to disk as it arrives: the bytes and their digest are right, and the memory in use
// during the transfer does not grow with the file.
TEST_F(FtpFetchTest, LargeFileStreamsWithoutGrowingMemory)
{
    constexpr qint64 size = 200LL * 1000 * 1000;
    QCryptographicHash served(QCryptographicHash::Sha256);
    {
        QFile file(servedPath(QStringLiteral("large.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray chunk = au::test::patternBytes(1000 * 1000);
        for (qint64 written = 0; written < size; written += chunk.size()) {
            // Each chunk differs from the one before, so that a block sent twice changes the digest.
            QByteArray block = chunk;
            std::memcpy(block.data(), &written, sizeof written);
            ASSERT_EQ(file.write(block), block.size());
            served.addData(block);
        }
    }
    connectClient();

    QCryptographicHash tapped(QCryptographicHash::Sha256);
    const std::size_t before = allocatedBytes();
    std::size_t peak = before;
    const QString local = localPath(QStringLiteral("large.bin"));
    m_client.get("/large.bin", local, false, false, [&](QByteArrayView block) {
        tapped.addData(block);
        peak = std::max(peak, allocatedBytes());
    });

    EXPECT_EQ(tapped.result(), served.result());
    EXPECT_EQ(QFileInfo(local).size(), size);
    QCryptographicHash onDisk(QCryptographicHash::Sha256);
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(onDisk.addData(&file));
    EXPECT_EQ(onDisk.result(), served.result());
    // A few blocks of buffer are expected; the file is fifty times larger than this bound.
    EXPECT_LT(peak - before, 16u * 1024 * 1024) << "peak growth " << (peak - before) << " bytes";
}

} // namespace

namespace {

// A transfer that drips a byte every second or so moves fewer than a few bytes a second: it fails after
// the time-out, whatever was still to come, and the connection is closed so that the file can go to
// another. One at a steady crawl above that rate arrives whole however long it takes.
TEST_F(FtpFetchTest, ATransferSlowerThanAFewBytesASecondFails)
{
    serve(QStringLiteral("drip.bin"), au::test::patternBytes(400));
    startServer(FtpServerOptions{.throttle = 1});
    m_client.setTimeout(std::chrono::seconds(60));
    connectClient();
    m_client.setTimeout(std::chrono::seconds(3));
    QString failure;
    try {
        m_client.get("/drip.bin", localPath(QStringLiteral("drip.bin")), false, false);
    } catch (const au::NetFailure& e) {
        failure = e.text();
    }
    EXPECT_TRUE(failure.contains(QLatin1String("fewer than 4 a second"))) << failure.toStdString();
    EXPECT_FALSE(m_client.connected());

    serve(QStringLiteral("crawl.bin"), au::test::patternBytes(600));
    startServer(FtpServerOptions{.throttle = 200});
    m_client.setTimeout(std::chrono::seconds(60));
    connectClient();
    // The server sends in bursts, then sleeps up to two seconds; a window of five holds a burst.
    m_client.setTimeout(std::chrono::seconds(5));
    m_client.get("/crawl.bin", localPath(QStringLiteral("crawl.bin")), false, false);
    EXPECT_EQ(au::test::readFile(localPath(QStringLiteral("crawl.bin"))), au::test::patternBytes(600));
}

} // namespace
