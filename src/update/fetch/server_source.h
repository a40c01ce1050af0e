#pragma once

#include "net/file_source.h"
#include "update/fetch/ftp_source.h"

#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace au {

namespace net {
class RateLimiter;
}

struct DeploymentSettings;
struct UpdateServer;

// The server the check took the release from, whatever its kind: an FTP server (FtpSource, whose
// connection stays open for the download and the next check), a web server over https, or a folder. The
// check connects the server's kind; the download, repair and resume read through this one FileSource
// and never ask which it is.
class ServerSource final : public net::FileSource {
public:
    explicit ServerSource(const DeploymentSettings& deployment);
    ~ServerSource() override;

    [[nodiscard]] FtpSource& ftp() { return m_ftp; }
    // An FTP connection is open, or a web server or folder is the source in use.
    [[nodiscard]] bool connected() const { return m_other != nullptr || m_ftp.connected(); }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return m_ftp.timeout(); }
    // As the command line shows it: the FTP connection's ("tls 1.3", "clear", ...), "https" or "folder".
    [[nodiscard]] QString protection() const;

    // Makes server the source in use: logs in to an FTP server, or sets up the web server's or the
    // folder's source (a folder is opened here and fails when it cannot be).
    void connect(const UpdateServer& server);
    void setDeadline(std::optional<QDeadlineTimer> deadline);
    // Leaves the source in use, whatever comes of it.
    void disconnectQuietly() noexcept;
    // Ends the source in use for a new check; throws when an FTP server does not take its QUIT.
    void hangUp();

    [[nodiscard]] QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) override;
    std::int64_t fetch(const net::FetchRequest& request, QFile& file, const QString& shownName,
                       const BlockTap& tap = {}, const StartTap& starts = {}) override;
    [[nodiscard]] std::int64_t announcedSize(const QByteArray& path) override;
    void enterFolder(const QByteArray& path) override;
    [[nodiscard]] QList<net::ListEntry> listFolder() override;
    void setWorkObserver(net::WorkObserver* observer) override;
    [[nodiscard]] net::WorkObserver* workObserver() const override { return m_observer; }
    [[nodiscard]] int sessions() const override;
    int runJobs(const std::vector<Job>& jobs, const JobEvents& events) override;

private:
    [[nodiscard]] net::FileSource& active();

    const DeploymentSettings& m_deployment;
    FtpSource m_ftp;
    std::unique_ptr<net::FileSource> m_other; // the web server's or the folder's; null for FTP
    QString m_otherProtection;
    std::shared_ptr<net::RateLimiter> m_rateLimiter;
    net::WorkObserver* m_observer = nullptr;
    std::optional<QDeadlineTimer> m_deadline;
};

} // namespace au
