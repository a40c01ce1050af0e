/*
 * Keeps one FTP connection, m_client, beside m_login, the login from which further sessions are
 * opened. The constructor, connect and setDeadline keep the two in step, so that a job on an extra
 * session works under the same terms as one on m_client. Single fetches and listings go straight
 * to m_client, while runJobs passes it and a copy of the login to a FetchSessions. The host is
 * known only from connect on.
 */
#include "update/fetch/ftp_source.h"

#include "net/rate_limiter.h"
#include "update/check/update_server.h"
#include "update/deployment/deployment_settings.h"

namespace au {

FtpSource::FtpSource(const DeploymentSettings& deployment)
    : m_sessions(deployment.ftpSessions)
{
    m_client.setPassive(deployment.ftpPassive);
    m_client.setTimeout(deployment.ftpTimeout);
    m_client.setTls(deployment.ftpTls);
    m_login.port = deployment.ftpPort;
    m_login.user = deployment.ftpUser;
    m_login.password = deployment.ftpPassword;
    m_login.passive = deployment.ftpPassive;
    m_login.tls = deployment.ftpTls;
    // One limiter for the whole run: every session that fetches for it shares the one cap.
    if (deployment.maxRate > 0) {
        m_login.rateLimiter = std::make_shared<net::RateLimiter>(deployment.maxRate);
        m_client.setRateLimiter(m_login.rateLimiter);
    }
}

FtpSource::~FtpSource()
{
    // Members are destroyed after this body, so m_client no longer has an observer to report to
    // while it goes.
    m_client.setWorkObserver(nullptr);
}

void FtpSource::connect(const UpdateServer& server)
{
    // Every session reads from the server the check verified the release on, a mirror as much as the
    // site's own: files of another server's release would only fail their check.
    m_login.host = QString::fromLatin1(server.host);
    // These replace the constructor's values, while the passive mode and the rate limiter stay as
    // set there.
    m_login.port = server.port;
    m_login.user = server.user;
    m_login.password = server.password;
    m_login.tls = server.tls;
    // Set before connecting, since connect takes no protection argument.
    m_client.setTls(server.tls);
    m_client.connect(m_login.host, server.port, server.user, server.password);
}

void FtpSource::setDeadline(std::optional<QDeadlineTimer> deadline)
{
    // Sessions of a later runJobs take the deadline from the login, not from m_client.
    m_login.deadline = deadline;
    m_client.setDeadline(deadline);
}

void FtpSource::disconnectQuietly() noexcept
{
    if (!m_client.connected()) {
        return;
    }
    // An exception leaving a noexcept function would end the program.
    try {
        m_client.quit();
    } catch (const std::exception&) {
        // The next connect starts afresh either way.
    }
}

void FtpSource::hangUp()
{
    if (m_client.transferring()) {
        m_client.abort();
    }
    m_client.quit();
}

QByteArray FtpSource::fetchSmall(const QByteArray& path, std::int64_t maxBytes)
{
    return m_client.fetchSmall(path, maxBytes);
}

std::int64_t FtpSource::fetch(const net::FetchRequest& request, QFile& file, const QString& shownName,
                              const BlockTap& tap, const StartTap& starts)
{
    return m_client.fetch(request, file, shownName, tap, starts);
}

std::int64_t FtpSource::announcedSize(const QByteArray& path)
{
    return m_client.announcedSize(path);
}

void FtpSource::enterFolder(const QByteArray& path)
{
    m_client.enterFolder(path);
}

QList<net::ListEntry> FtpSource::listFolder()
{
    return m_client.listFolder();
}

int FtpSource::runJobs(const std::vector<Job>& jobs, const JobEvents& events)
{
    // The time-out is set only on m_client, so each run copies it from there.
    SessionLogin login = m_login;
    login.timeout = m_client.timeout();
    FetchSessions sessions(login, m_sessions);
    std::vector<FetchSessions::Job> onClients;
    onClients.reserve(jobs.size());
    for (const Job& job : jobs) {
        // The wrapper refers to the caller's job, so jobs must outlive the run. The order is kept:
        // index 2 in an event means jobs[2].
        onClients.emplace_back([&job](net::FtpClient& client) { job(client); });
    }
    sessions.run(onClients, m_client,
                 {.started =
                      [&events](std::size_t job) {
                          if (events.started) {
                              events.started(job);
                          }
                      },
                  .finished =
                      [&events, &sessions](std::size_t job, const std::exception_ptr& failure) {
                          // Only a handler that returns false stops the run; without a handler, a
                          // failed job does not stop it here.
                          if (events.finished && !events.finished(job, failure)) {
                              sessions.stop();
                          }
                      },
                  .progress =
                      [&events](std::int64_t bytes) {
                          if (events.progress) {
                              events.progress(bytes);
                          }
                      }});
    return sessions.sessionsUsed();
}

} // namespace au
