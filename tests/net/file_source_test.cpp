// The FTP client as the FileSource that the check, the download and repair read a server through,
// against the harness's real server: small files bounded in memory, a fetch into an open file whose work
// events announce what it brings, and jobs run one after another on one connection.
#include "common/error.h"
#include "ftp_test_support.h"

#include <QFile>

#include <exception>
#include <optional>
#include <vector>

namespace {

using au::test::FtpClientTest;

struct SmallCase {
    const char* name;
    qsizetype size;        // the served file's bytes
    std::int64_t maxBytes; // the caller's bound
    bool oversized;        // more came than the bound allows
};

void PrintTo(const SmallCase& c, std::ostream* out)
{
    *out << c.name;
}

class FetchSmallTest : public FtpClientTest, public ::testing::WithParamInterface<SmallCase> {};

// A file within its bound comes whole; one byte more than the bound keeps nothing and stops the transfer,
// and the conversation is still in step for the next command.
TEST_P(FetchSmallTest, HoldsAtMostTheBound)
{
    const SmallCase& c = GetParam();
    const QByteArray content = au::test::patternBytes(c.size, 3);
    serve(QStringLiteral("f.bin"), content);
    connectClient();
    au::net::FileSource& source = m_client;

    std::optional<QByteArray> fetched;
    std::exception_ptr failure;
    try {
        fetched = source.fetchSmall("/f.bin", c.maxBytes);
    } catch (const au::OversizedTransfer&) {
        failure = std::current_exception();
    }
    EXPECT_EQ(static_cast<bool>(failure), c.oversized);
    if (!c.oversized) {
        ASSERT_TRUE(fetched);
        EXPECT_EQ(*fetched, content);
    }
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(source.announcedSize("/f.bin"), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchSmallTest,
    ::testing::Values(SmallCase{"Empty", 0, 0, false}, SmallCase{"ExactlyTheBound", 4096, 4096, false},
                      SmallCase{"Unbounded", 2 * 1024 * 1024 + 5, -1, false},
                      SmallCase{"OneByteOver", 4097, 4096, true}, SmallCase{"FarOver", 3 * 1024 * 1024, 100, true}),
    [](const ::testing::TestParamInfo<SmallCase>& tested) { return std::string(tested.param.name); });

TEST_F(FtpClientTest, FetchSmallOfAFileTheServerLacksIsItsRefusal)
{
    connectClient();
    EXPECT_THROW((void)static_cast<au::net::FileSource&>(m_client).fetchSmall("/missing", 100), au::FtpReplyFailure);
    EXPECT_TRUE(m_client.connected());
}

// The bar of a row measures what its transfer brings: the expected bytes, less those a continued fetch
// keeps; nothing announced when nobody knows the size.
TEST_F(FtpClientTest, AFetchAnnouncesTheExpectedBytesLessTheOffset)
{
    const QByteArray content = au::test::patternBytes(300000, 5);
    serve(QStringLiteral("f.bin"), content);
    au::test::RecordingObserver observer;
    m_client.setWorkObserver(&observer);
    connectClient();

    struct Case {
        std::int64_t kept;
        std::int64_t expected;
        QByteArray begin;
    };
    for (const Case& c :
         {Case{0, 300000, "begin 300000"}, Case{100000, 300000, "begin 200000"}, Case{0, 0, "begin 0"}}) {
        QFile file(localPath(QStringLiteral("f.bin")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        ASSERT_EQ(file.write(content.first(c.kept)), c.kept);
        observer.events.clear();
        std::int64_t startedAt = -1;
        const std::int64_t offset = m_client.fetch({"/f.bin", 300000, c.kept, c.expected}, file, file.fileName(), {},
                                                   [&startedAt](std::int64_t at) { startedAt = at; });
        EXPECT_EQ(offset, c.kept);
        EXPECT_EQ(startedAt, c.kept);
        ASSERT_FALSE(observer.events.empty());
        EXPECT_EQ(observer.events.front(), c.begin);
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);
    }
    m_client.setWorkObserver(nullptr);
}

// A source of one connection runs the jobs here, one after another, each on itself; a job that fails is
// reported as its own, and a finished event that says to stop starts no further job. The run's progress
// is the bytes of all its jobs together.
TEST_F(FtpClientTest, JobsOnOneConnectionRunInTurnAndStopWhenTold)
{
    serve(QStringLiteral("a.bin"), au::test::patternBytes(70000, 1));
    serve(QStringLiteral("b.bin"), au::test::patternBytes(50000, 2));
    connectClient();
    au::net::FileSource& source = m_client;

    std::vector<QByteArray> fetched(4);
    std::vector<au::net::FileSource::Job> jobs;
    for (const QByteArray& path :
         {QByteArray("/a.bin"), QByteArray("/missing"), QByteArray("/b.bin"), QByteArray("/a.bin")}) {
        const std::size_t slot = jobs.size();
        jobs.emplace_back(
            [path, slot, &fetched](au::net::FileSource& session) { fetched[slot] = session.fetchSmall(path, -1); });
    }
    std::vector<QByteArray> events;
    std::int64_t progress = 0;
    const int sessions = source.runJobs(
        jobs, {.started = [&](std::size_t job) { events.push_back("started " + QByteArray::number(job)); },
               .finished =
                   [&](std::size_t job, const std::exception_ptr& failure) {
                       events.push_back((failure ? "failed " : "done ") + QByteArray::number(job));
                       return job < 2; // the third job's end stops the run
                   },
               .progress = [&progress](std::int64_t bytes) { progress = bytes; }});

    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(events, (std::vector<QByteArray>{"started 0", "done 0", "started 1", "failed 1", "started 2", "done 2"}));
    EXPECT_EQ(fetched[0].size(), 70000);
    EXPECT_EQ(fetched[2].size(), 50000);
    EXPECT_TRUE(fetched[3].isEmpty());
    EXPECT_EQ(progress, 120000);
    // The source's own observer is back once the run ended.
    EXPECT_EQ(source.workObserver(), nullptr);
}

} // namespace
