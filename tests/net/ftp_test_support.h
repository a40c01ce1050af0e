#pragma once

#include "harness/ftp_server.h"
#include "net/ftp_client.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace au::test {

// A served folder, a local folder, and a server and client made on demand. The client waits by
// running the thread's events, so the program has a QCoreApplication (ftp_test_support.cpp).
class FtpClientTest : public ::testing::Test {
protected:
    QString servedPath(const QString& relative) const { return m_served.filePath(relative); }
    QString localPath(const QString& relative) const { return m_local.filePath(relative); }
    void serve(const QString& relative, const QByteArray& bytes) const;

    FtpServer& startServer(FtpServerOptions options = {});
    // Connects m_client to the running server with its account.
    void connectClient();

    // The transcript without the login (USER, PASS and TYPE I), which every test starts with.
    QList<QByteArray> commandsAfterLogin() const;

    QTemporaryDir m_served;
    QTemporaryDir m_local;
    std::unique_ptr<FtpServer> m_server;
    net::FtpClient m_client;
};

// Records the work events as text ("begin 0", "work 5", "end"), and runs an optional action on each.
class RecordingObserver final : public net::WorkObserver {
public:
    void workBegin(std::int64_t countMax) override;
    void work(std::int64_t count) override;
    void workEnd() override;

    std::vector<QByteArray> events;
    std::function<void()> onBegin;
    std::function<void(std::int64_t)> onWork;
};

// Bytes that differ at every position, so that a lost, doubled or foreign block shows in a comparison.
[[nodiscard]] QByteArray patternBytes(qsizetype size, int seed = 0);

} // namespace au::test
