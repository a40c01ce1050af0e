#pragma once

#include "net/file_source.h"
#include "net/ftp_client.h"
#include "update/fetch/fetch_sessions.h"

#include <QDeadlineTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace au {

struct DeploymentSettings;
struct UpdateServer;

// The update server over FTP, as the check and the download read it: the check's control connection,
// which stays open for the download and the next check, and the extra sessions of ftp_sessions, which log
// in where it logged in, with its account and protection. As a FileSource it fetches over that connection
// and runs jobs over every session at once; all share the run's max_rate.
class FtpSource final : public net::FileSource {
public:
    explicit FtpSource(const DeploymentSettings& deployment);
    ~FtpSource() override;

    [[nodiscard]] net::FtpClient& client() { return m_client; }
    [[nodiscard]] const net::FtpClient& client() const { return m_client; }
    [[nodiscard]] bool connected() const { return m_client.connected(); }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_client.timeout(); }

    // Connects and logs in to server; the sessions log in there too from now on.
    void connect(const UpdateServer& server);
    // A moment by which every call must have ended, the sessions' logins and transfers included; none:
    // each ends by its time-out alone.
    void setDeadline(std::optional<QDeadlineTimer> deadline);
    // Sends QUIT when connected, whatever comes of it: the next connect starts afresh either way.
    void disconnectQuietly() noexcept;
    // Ends the connection for a new check: a transfer under way is aborted first, then QUIT. Throws when
    // the server does not take it.
    void hangUp();

    [[nodiscard]] QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) override;
    std::int64_t fetch(const net::FetchRequest& request, QFile& file, const QString& shownName,
                       const BlockTap& tap = {}, const StartTap& starts = {}) override;
    [[nodiscard]] std::int64_t announcedSize(const QByteArray& path) override;
    void enterFolder(const QByteArray& path) override;
    [[nodiscard]] QList<net::ListEntry> listFolder() override;
    void setWorkObserver(net::WorkObserver* observer) override { m_client.setWorkObserver(observer); }
    [[nodiscard]] net::WorkObserver* workObserver() const override { return m_client.workObserver(); }
    [[nodiscard]] int sessions() const override { return m_sessions; }
    // Over FetchSessions, this connection one of them; also with one session, which then replaces a
    // connection lost during a file once.
    int runJobs(const std::vector<Job>& jobs, const JobEvents& events) override;

private:
    net::FtpClient m_client;
    SessionLogin m_login;
    int m_sessions;
};

} // namespace au
