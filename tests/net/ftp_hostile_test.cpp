// A server that does not play by the rules must not make the client wait for ever, fill its memory or
// leave it holding more than it asked for; and the log of the conversation shows every command with the
// password masked.
#include "common/error.h"
#include "ftp_test_support.h"
#include "harness/test_paths.h"

#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <chrono>

namespace {

using au::NetFailure;
using au::test::FtpClientTest;
using au::test::FtpServerOptions;
using namespace std::chrono_literals;

class FtpHostileServerTest : public FtpClientTest {};

// Runs call and returns the text of the NetFailure it must throw.
template <typename Call> QString failureOf(Call&& call)
{
    try {
        call();
    } catch (const NetFailure& failure) {
        return failure.text();
    }
    ADD_FAILURE() << "the call did not fail";
    return {};
}

TEST_F(FtpHostileServerTest, RepliesThatNothingAskedForEndTheConnection)
{
    serve(QStringLiteral("f.bin"), "five!");
    startServer(FtpServerOptions{.floodAfterTransfer = true});
    connectClient();

    // The flood follows the transfer's 226; whichever call meets it first, the transfer itself or a
    // later one, fails and closes.
    QString failure;
    try {
        m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
    } catch (const NetFailure& e) {
        failure = e.text();
    }
    for (int i = 0; i < 1000 && m_client.connected(); ++i) {
        try {
            (void)m_client.size("/f.bin");
        } catch (const NetFailure& e) {
            failure = e.text();
        }
    }
    EXPECT_FALSE(m_client.connected());
    EXPECT_TRUE(failure.contains(QLatin1String("replies that nothing asked for"))) << failure.toStdString();
}

TEST_F(FtpHostileServerTest, ReplyLineWithoutEndFailsAtOnce)
{
    startServer(FtpServerOptions{.endlessLineTo = "SIZE"});
    // Far longer than any test may run: the failure must come from the line, not from the clock.
    m_client.setTimeout(3600s);
    connectClient();
    const QString failure = failureOf([this] { (void)m_client.size("/f.bin"); });
    EXPECT_TRUE(failure.contains(QLatin1String("reply line longer than 8192 bytes"))) << failure.toStdString();
    EXPECT_FALSE(m_client.connected());
}

TEST_F(FtpHostileServerTest, TricklingReplyFailsWhenItsTimeIsUp)
{
    const struct {
        QByteArray command;
        std::function<void(au::net::FtpClient&)> call;
    } cases[] = {
        {"SIZE", [](au::net::FtpClient& client) { (void)client.size("/f.bin"); }},
        {"CWD", [](au::net::FtpClient& client) { client.changeDir("/"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        startServer(FtpServerOptions{.trickleReplyTo = c.command});
        // A byte comes every 20 ms, far more often than the time-out; only the bound on the whole reply
        // ends it. That bound is short only once logged in, so that a slow login on a busy machine does
        // not end by it.
        m_client.setTimeout(60s);
        connectClient();
        m_client.setTimeout(1s);
        const QString failure = failureOf([&] { c.call(m_client); });
        EXPECT_TRUE(failure.contains(QLatin1String("did not complete its reply within 1 seconds")))
            << failure.toStdString();
        EXPECT_FALSE(m_client.connected());
    }
}

struct SizeLimitCase {
    const char* name;
    qsizetype fileSize;
    std::int64_t maxBytes;
    bool fits;
};

class FtpSizeLimitTest : public FtpClientTest, public ::testing::WithParamInterface<SizeLimitCase> {};

// A file longer than allowed fails naming the file and the limit, leaves no local file, and the
// connection goes on.
TEST_P(FtpSizeLimitTest, NeverKeepsMoreThanAllowed)
{
    const SizeLimitCase& c = GetParam();
    const QByteArray bytes = au::test::patternBytes(c.fileSize);
    serve(QStringLiteral("f.bin"), bytes);
    connectClient();
    const QString local = localPath(QStringLiteral("f.bin"));
    if (c.fits) {
        m_client.get("/f.bin", local, false, false, {}, c.maxBytes);
        EXPECT_EQ(au::test::readFile(local), bytes);
    } else {
        const QString failure = failureOf([&] { m_client.get("/f.bin", local, false, false, {}, c.maxBytes); });
        EXPECT_TRUE(failure.contains(QLatin1String("/f.bin"))) << failure.toStdString();
        EXPECT_TRUE(failure.contains(QString::number(c.maxBytes))) << failure.toStdString();
        EXPECT_FALSE(QFile::exists(local));
    }
    EXPECT_TRUE(m_client.connected());
    EXPECT_EQ(m_client.size("/f.bin"), c.fileSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpSizeLimitTest,
                         ::testing::Values(SizeLimitCase{"Unlimited", 3000, -1, true},
                                           SizeLimitCase{"Exact", 3000, 3000, true},
                                           SizeLimitCase{"EmptyAllowedNothing", 0, 0, true},
                                           SizeLimitCase{"OneByteTooMany", 3001, 3000, false},
                                           SizeLimitCase{"ManyBlocksTooMany", 5 * 1024 * 1024, 1024 * 1024, false}),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& tested) {
                             return std::string(tested.param.name);
                         });

// Collects the messages of the logging category autoupdate.ftp while it lives.
class FtpTrace {
public:
    FtpTrace()
    {
        lines().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("autoupdate.ftp.debug=true"));
        m_previous = qInstallMessageHandler(&FtpTrace::handle);
    }
    ~FtpTrace() { qInstallMessageHandler(m_previous); }
    FtpTrace(const FtpTrace&) = delete;
    FtpTrace& operator=(const FtpTrace&) = delete;

    static QStringList& lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        if (context.category != nullptr && QByteArrayView(context.category) == "autoupdate.ftp") {
            lines().append(message);
        }
    }

    QtMessageHandler m_previous = nullptr;
};

TEST_F(FtpHostileServerTest, TheLogIsTheTranscriptWithThePasswordMasked)
{
    serve(QStringLiteral("f.bin"), "five!");
    startServer();
    const FtpTrace trace;
    connectClient();
    m_client.get("/f.bin", localPath(QStringLiteral("f.bin")), false, false);
    m_client.quit();

    const QStringList& lines = FtpTrace::lines();
    const QString all = lines.join(QLatin1Char('\n'));
    for (const char* expected :
         {"connecting to 127.0.0.1 port", "greeting connected", "idle < 220 harness FTP server ready.",
          "command > USER tester", "idle < 331", "command > PASS ****", "idle < 230", "command > TYPE I",
          "transfer > RETR /f.bin", "transfer < 125", "idle < 226", "command > QUIT", "closed connection closed"}) {
        EXPECT_TRUE(all.contains(QLatin1String(expected))) << expected << "\n" << all.toStdString();
    }
    EXPECT_FALSE(all.contains(QLatin1String("secret"))) << all.toStdString();
}

} // namespace
