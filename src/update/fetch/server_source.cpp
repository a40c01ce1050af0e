/*
 * Passes file requests to the source that suits the server: m_ftp, which lives as long as this
 * object, or m_other, a folder or HTTPS source that connect makes anew. A null m_other means FTP,
 * and every choice between the two rests on that. The deadline and the observer are also stored
 * here, since a source made later has to be given them.
 */
#include "update/fetch/server_source.h"

#include "common/gbk_text.h"
#include "net/folder_source.h"
#include "net/https_source.h"
#include "net/rate_limiter.h"
#include "update/check/update_server.h"
#include "update/deployment/deployment_settings.h"

#include <QUrl>

namespace au {

ServerSource::ServerSource(const DeploymentSettings& deployment)
    : m_deployment(deployment)
    , m_ftp(deployment)
{
    if (deployment.maxRate > 0) {
        // For folder and HTTPS sources; m_ftp makes its own limiter from the same setting.
        m_rateLimiter = std::make_shared<net::RateLimiter>(deployment.maxRate);
    }
}

ServerSource::~ServerSource()
{
    m_ftp.setWorkObserver(nullptr);
}

QString ServerSource::protection() const
{
    return m_other != nullptr ? m_otherProtection : m_ftp.client().protection();
}

void ServerSource::connect(const UpdateServer& server)
{
    // For an FTP server this reset is what makes m_ftp the active source.
    m_other.reset();
    if (server.kind == SourceKind::Ftp) {
        m_ftp.connect(server);
        return;
    }
    if (server.kind == SourceKind::Folder) {
        m_other = std::make_unique<net::FolderSource>(server.productDir, m_rateLimiter);
        m_otherProtection = QStringLiteral("folder");
    } else {
        QUrl origin;
        origin.setScheme(QStringLiteral("https"));
        origin.setHost(QString::fromLatin1(server.host));
        origin.setPort(server.port);
        net::HttpsOptions options;
        options.caFile = server.tls.caFile;
        options.fingerprint = server.tls.fingerprint;
        options.timeout = m_deployment.ftpTimeout;
        options.rateLimiter = m_rateLimiter;
        options.sessions = m_deployment.ftpSessions;
        auto source = std::make_unique<net::HttpsSource>(origin, options);
        // A deadline set before this source existed reached only m_ftp, so it is handed over here.
        source->setDeadline(m_deadline);
        m_other = std::move(source);
        m_otherProtection = QStringLiteral("https");
    }
    // Likewise for an observer set before connect; m_ftp already has it from setWorkObserver.
    m_other->setWorkObserver(m_observer);
}

void ServerSource::setDeadline(std::optional<QDeadlineTimer> deadline)
{
    m_deadline = deadline;
    m_ftp.setDeadline(deadline);
    // The cast gives null for a folder source or none, and the deadline then goes to m_ftp alone.
    if (auto* https = dynamic_cast<net::HttpsSource*>(m_other.get())) {
        https->setDeadline(deadline);
    }
}

void ServerSource::disconnectQuietly() noexcept
{
    // Both are ended, because connecting to a folder or HTTPS server does not close an FTP
    // connection opened earlier.
    m_other.reset();
    m_ftp.disconnectQuietly();
}

void ServerSource::hangUp()
{
    // Destroying the source is all that is done for it; m_ftp is then active again, its connection
    // untouched.
    if (m_other != nullptr) {
        m_other.reset();
        return;
    }
    m_ftp.hangUp();
}

net::FileSource& ServerSource::active()
{
    // The reference is good only until connect, disconnectQuietly or hangUp, which destroy
    // m_other.
    return m_other != nullptr ? *m_other : static_cast<net::FileSource&>(m_ftp);
}

QByteArray ServerSource::fetchSmall(const QByteArray& path, std::int64_t maxBytes)
{
    return active().fetchSmall(path, maxBytes);
}

std::int64_t ServerSource::fetch(const net::FetchRequest& request, QFile& file, const QString& shownName,
                                 const BlockTap& tap, const StartTap& starts)
{
    return active().fetch(request, file, shownName, tap, starts);
}

std::int64_t ServerSource::announcedSize(const QByteArray& path)
{
    return active().announcedSize(path);
}

void ServerSource::enterFolder(const QByteArray& path)
{
    active().enterFolder(path);
}

QList<net::ListEntry> ServerSource::listFolder()
{
    return active().listFolder();
}

void ServerSource::setWorkObserver(net::WorkObserver* observer)
{
    m_observer = observer;
    // Set even while m_other is active, so that a later switch to FTP needs no hand-over.
    m_ftp.setWorkObserver(observer);
    if (m_other != nullptr) {
        m_other->setWorkObserver(observer);
    }
}

int ServerSource::sessions() const
{
    return m_other != nullptr ? m_other->sessions() : m_ftp.sessions();
}

int ServerSource::runJobs(const std::vector<Job>& jobs, const JobEvents& events)
{
    return active().runJobs(jobs, events);
}

} // namespace au
