#include "ftp_test_support.h"

#include "harness/test_paths.h"

#include <QCoreApplication>

#include <array>

namespace au::test {

namespace {

// The client runs the thread's events while it waits, which needs an application object for the
// whole run of the program.
class QtApplication final : public ::testing::Environment {
public:
    void SetUp() override { m_application = std::make_unique<QCoreApplication>(m_argc, m_argv.data()); }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[16] = "ftp_test";
    std::array<char*, 2> m_argv{m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_application;
};

[[maybe_unused]] ::testing::Environment* const qtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

} // namespace

void FtpClientTest::serve(const QString& relative, const QByteArray& bytes) const
{
    writeFile(servedPath(relative), bytes);
}

FtpServer& FtpClientTest::startServer(FtpServerOptions options)
{
    m_server = std::make_unique<FtpServer>(m_served.path(), std::move(options));
    return *m_server;
}

void FtpClientTest::connectClient()
{
    if (!m_server) {
        startServer();
    }
    m_client.connect(m_server->host(), m_server->port(), m_server->options().user, m_server->options().password);
}

QList<QByteArray> FtpClientTest::commandsAfterLogin() const
{
    QList<QByteArray> lines = m_server->transcript();
    const QList<QByteArray> login{"USER " + m_server->options().user, "PASS ****", "TYPE I"};
    if (lines.mid(0, 3) == login) {
        lines.remove(0, 3);
    } else {
        ADD_FAILURE() << "the transcript does not begin with the login: " << lines.join(" | ").toStdString();
    }
    return lines;
}

void RecordingObserver::workBegin(std::int64_t countMax)
{
    events.push_back("begin " + QByteArray::number(countMax));
    if (onBegin) {
        onBegin();
    }
}

void RecordingObserver::work(std::int64_t count)
{
    events.push_back("work " + QByteArray::number(count));
    if (onWork) {
        onWork(count);
    }
}

void RecordingObserver::workEnd()
{
    events.push_back("end");
}

QByteArray patternBytes(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A linear congruential sequence: cheap, reproducible, and without a repeating block of bytes.
    quint32 state = 2463534242u + static_cast<quint32>(seed);
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace au::test
