#include "update/updater.h"

#include "common/clock.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "db/database_link.h"
#include "install/install_transaction.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "net/rate_limiter.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "update/ui_texts.h"
#include "verify/release_check.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>

namespace au {

// Hands the FTP client's work events to the window's handlers.
class Updater::WorkEvents final : public net::WorkObserver {
public:
    explicit WorkEvents(Updater& updater)
        : m_updater(updater)
    {
    }
    void workBegin(std::int64_t countMax) override { m_updater.FTPClientWorkBegin(countMax); }
    void work(std::int64_t count) override { m_updater.FTPClientWork(count); }
    void workEnd() override { m_updater.FTPClientWorkEnd(); }

private:
    Updater& m_updater;
};

namespace {
const SystemClock& systemClock()
{
    static const SystemClock clock;
    return clock;
}
} // namespace

Updater::Updater(UpdaterOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_ftp(std::make_unique<net::FtpClient>())
    , m_workEvents(std::make_unique<WorkEvents>(*this))
{
    if (m_options.clock == nullptr) {
        m_options.clock = &systemClock();
    }
    // Whoever shows a reason masks it (the log, both streams, the window), and a server may repeat the
    // password in any reply; so may a mirror, its own.
    for (const QByteArray& password : m_options.deployment.ftpPasswords()) {
        LogFile::addSecret(password);
    }
    m_ftp->setPassive(m_options.deployment.ftpPassive);
    m_ftp->setTimeout(m_options.deployment.ftpTimeout);
    m_ftp->setTls(m_options.deployment.ftpTls);
    m_ftp->setWorkObserver(m_workEvents.get());
    // One limiter for the whole run: every session that fetches for it shares the one cap.
    if (m_options.deployment.maxRate > 0) {
        m_rateLimiter = std::make_shared<net::RateLimiter>(m_options.deployment.maxRate);
        m_ftp->setRateLimiter(m_rateLimiter);
    }
    m_database = std::make_unique<DatabaseLink>(m_options.deployment.scrambleKey, *m_options.clock);
    m_database->sqlDatabase().setSecurity(m_options.deployment.database);
}

Updater::~Updater()
{
    m_ftp->setWorkObserver(nullptr);
}

void Updater::processEvents()
{
    if (m_options.processEvents) {
        m_options.processEvents();
    } else {
        QCoreApplication::processEvents();
    }
}

SessionLogin Updater::sessionLogin() const
{
    // Every session reads from the server the check verified the release on, a mirror as much as the
    // site's own: files of another server's release would only fail their check.
    SessionLogin login;
    login.host = QString::fromLatin1(m_form.ftpHost);
    login.port = m_options.deployment.ftpPort;
    login.user = m_form.ftpUser;
    login.password = m_form.ftpPassword;
    login.passive = m_options.deployment.ftpPassive;
    login.tls = m_options.deployment.ftpTls;
    login.rateLimiter = m_rateLimiter;
    if (m_serverUsed) {
        login.host = QString::fromLatin1(m_serverUsed->host);
        login.port = m_serverUsed->port;
        login.user = m_serverUsed->user;
        login.password = m_serverUsed->password;
        login.tls = m_serverUsed->tls;
    }
    login.timeout = m_ftp->timeout();
    login.deadline = m_checkDeadline;
    return login;
}

void Updater::runInSessions(FetchSessions& sessions, const std::vector<FetchSessions::Job>& jobs,
                            FetchSessions::Events events, std::int64_t expectedBytes)
{
    // The current-file bar and the speed count every session's bytes, as if all were one transfer.
    FTPClientWorkBegin(expectedBytes);
    const auto end = qScopeGuard([this] { FTPClientWorkEnd(); });
    events.progress = [this](std::int64_t bytes) { FTPClientWork(bytes); };
    sessions.run(jobs, *m_ftp, events);
}

void Updater::FormCreate()
{
    m_form.appDir = folderWithSeparator(m_options.appDir);
    // Before anything reads the installation: an install that a crash or a kill interrupted is
    // finished or undone, so that this run sees one whole release.
    try {
        QByteArray root = QFile::encodeName(resolveLocalPath(m_form.appDir));
        while (root.size() > 1 && root.endsWith('/')) {
            root.chop(1);
        }
        m_installation.emplace(platform::Folder::open(root));
    } catch (const platform::PathFailure& failure) {
        m_installationFailure = failure.message();
    }
    m_installRecovery =
        m_installation ? recoverInterruptedInstall(*m_installation) : recoverInterruptedInstall(m_form.appDir);
    m_settingsIni = std::make_unique<IniFile>(m_form.appDir + QStringLiteral("Davazire.inf"));
    m_form.ftpHost = m_settingsIni->readString("qmdatacont", "update", m_options.deployment.defaultHost);
    m_form.ftpUser = m_options.deployment.ftpUser;
    m_form.ftpPassword = m_options.deployment.ftpPassword;
    m_form.setServerAddress(QStringLiteral("ftp://") + decodeGbk(m_form.ftpHost));
    m_form.setSettingsScrambled(m_settingsIni->readString("qmdatacont", "datapw", "1") == "1");

    // One level each, only when missing, results ignored: a later step that needs the folder fails
    // in its own place.
    if (m_installation) {
        for (const QString& folder : {QStringLiteral("Update"), QStringLiteral("Update/nowlog")}) {
            const QString path = resolveLocalPath(m_form.appDir + folder);
            if (!localFolderExists(path)) {
                static_cast<void>(createInstallationFolder(*m_installation, path));
            }
        }
    }

    check();
}

void Updater::setVersions(const Versions& versions)
{
    m_versions = versions;
    const auto text = [](const std::optional<std::int32_t>& version) {
        return version ? QString::number(*version) : texts::noVersion();
    };
    m_form.setInstalledSoftwareVersion(text(versions.installedSoftware));
    m_form.setOfferedSoftwareVersion(text(versions.offeredSoftware));
    // The installed data version keeps the last text a database gave while none answers.
    if (versions.installedData) {
        m_form.setInstalledDataVersion(text(versions.installedData));
    }
    m_form.setOfferedDataVersion(text(versions.offeredData));
}

const platform::Folder& Updater::installation() const
{
    if (!m_installation) {
        throw platform::PathFailure(m_form.appDir, m_installationFailure);
    }
    return *m_installation;
}

void Updater::FormCloseQuery()
{
    // A close request that arrives after the settings were released (the program is already ending)
    // writes nothing.
    if (!m_settingsIni) {
        return;
    }
    m_settingsIni->writeString("qmdatacont", "update", m_form.ftpHost);
    m_settingsIni->writeString("qmdatacont", "datapw", m_form.settingsScrambled() ? "1" : "0");
    m_settingsIni.reset();
}

} // namespace au
