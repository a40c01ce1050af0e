#include "update/updater.h"

#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "common/user_prompts.h"
#include "db/database_link.h"
#include "delta/patch_choice.h"
#include "install/install_step.h"
#include "install/installation_files.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "update/check/download_list.h"
#include "update/check/update_check.h"
#include "update/fetch/patch_fetch.h"
#include "update/form/ui_texts.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QCoreApplication>
#include <QLocale>
#include <QScopeGuard>

#include <algorithm>

namespace au {

namespace {

const SystemClock& systemClock()
{
    static const SystemClock clock;
    return clock;
}

UpdaterOptions withClock(UpdaterOptions options)
{
    if (options.clock == nullptr) {
        options.clock = &systemClock();
    }
    return options;
}

QString versionText(const std::optional<std::int32_t>& version)
{
    return version ? QString::number(*version) : texts::noVersion();
}

RemoteRow remoteRow(const net::ListEntry& entry)
{
    RemoteRow row;
    row.name = entry.name;
    row.size = QString::number(entry.size);
    row.date = QLocale().toString(entry.modified.date(), QLocale::ShortFormat);
    switch (entry.kind) {
    case net::EntryKind::Folder:
        row.kind = texts::kindFolder();
        row.imageIndex = 0;
        break;
    case net::EntryKind::File:
        row.kind = texts::kindFile();
        row.imageIndex = 1;
        break;
    case net::EntryKind::SymbolicLink:
        row.kind = texts::kindSymbolicLink();
        row.imageIndex = 2;
        break;
    }
    return row;
}

} // namespace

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

// The check as the window shows it.
class Updater::CheckView final : public CheckObserver {
public:
    explicit CheckView(Updater& updater)
        : m_updater(updater)
        , m_form(updater.m_form)
    {
    }
    void serverAddress(const QString& address) override { m_form.setServerAddress(QStringLiteral("ftp://") + address); }
    void connected() override { m_form.setStatusText(texts::connected()); }
    void productFolder(const QByteArray& productDir) override
    {
        m_form.productDir = productDir;
        m_form.setProductDirText(decodeGbk(productDir));
    }
    void versionsRead(const Versions& versions) override { m_updater.setVersions(versions); }
    void releaseNotes(const QByteArray& notes) override { m_form.setReleaseNotes(decodeGbk(notes)); }
    void remoteListing(const QList<net::ListEntry>& entries) override
    {
        QList<RemoteRow> rows;
        rows.reserve(entries.size());
        for (const net::ListEntry& entry : entries) {
            rows.append(remoteRow(entry));
        }
        // The table keeps its rows in ascending order of their names: the order of the fetches.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const RemoteRow& a, const RemoteRow& b) { return a.name < b.name; });
        m_form.setRemoteRows(std::move(rows));
    }
    void workBegin(std::int64_t countMax) override { m_updater.FTPClientWorkBegin(countMax); }
    void work(std::int64_t count) override { m_updater.FTPClientWork(count); }
    void workEnd() override { m_updater.FTPClientWorkEnd(); }

private:
    Updater& m_updater;
    FormState& m_form;
};

// The download as the window shows it: the rows' statuses, the overall bar (a row done or passed moves
// it), the status line, the buttons and the box of a release that was not installed.
class Updater::DownloadView final : public DownloadObserver {
public:
    explicit DownloadView(Updater& updater)
        : m_updater(updater)
        , m_form(updater.m_form)
    {
    }
    void rowChanged(qsizetype row, RowState state, const Message& reason) override
    {
        m_form.setRowState(row, state, reason.shown());
        if (state == RowState::Done) {
            rowPassed(row);
        }
    }
    void rowPassed(qsizetype /*row*/) override
    {
        m_form.setOverallProgress({m_form.overallProgress().maximum, m_form.overallProgress().position + 1});
        m_updater.processEvents();
    }
    void stageReached(Stage stage, const QString& message) override
    {
        const qsizetype rows = m_form.downloadRows().size();
        switch (stage) {
        case Stage::Fetching:
            m_form.setStatusText(texts::downloading());
            m_form.setCheckButtonEnabled(false);
            m_form.setDownloadButtonEnabled(false);
            m_form.setOverallProgress({rows, m_form.overallProgress().position});
            return;
        case Stage::Installing:
            m_form.setOverallProgress({rows, 0});
            m_form.setStatusText(texts::ready());
            return;
        case Stage::NotInstalled:
            m_form.setOverallProgress({rows, 0});
            m_form.setStatusText(texts::notInstalled());
            m_form.setCheckButtonEnabled(true);
            if (m_updater.m_options.prompts != nullptr) {
                m_updater.m_options.prompts->message(texts::notInstalled() + QStringLiteral("\n\n") + message);
            }
            return;
        }
    }
    void dataVersionChanged(std::int32_t version) override
    {
        Versions versions = m_updater.m_versions;
        versions.installedData = version;
        m_updater.setVersions(versions);
    }
    void scriptRan(const QByteArray& log) override { m_form.scriptLog = log; }
    void workBegin(std::int64_t countMax) override { m_updater.FTPClientWorkBegin(countMax); }
    void work(std::int64_t count) override { m_updater.FTPClientWork(count); }
    void workEnd() override { m_updater.FTPClientWorkEnd(); }

private:
    Updater& m_updater;
    FormState& m_form;
};

Updater::Updater(UpdaterOptions options, QObject* parent)
    : QObject(parent)
    , m_options(withClock(std::move(options)))
    , m_source(m_options.deployment)
    , m_workEvents(std::make_unique<WorkEvents>(*this))
    , m_transfer(m_form, *m_options.clock, [this] { processEvents(); })
{
    // Whoever shows a reason masks it (the log, both streams, the window), and a server may repeat the
    // password in any reply; so may a mirror, its own.
    for (const QByteArray& password : m_options.deployment.ftpPasswords()) {
        LogFile::addSecret(password);
    }
    m_source.setWorkObserver(m_workEvents.get());
    m_database = std::make_unique<DatabaseLink>(m_options.deployment.scrambleKey, *m_options.clock);
    m_database->sqlDatabase().setSecurity(m_options.deployment.database);
}

Updater::~Updater()
{
    m_source.setWorkObserver(nullptr);
}

void Updater::processEvents()
{
    if (m_options.processEvents) {
        m_options.processEvents();
    } else {
        QCoreApplication::processEvents();
    }
}

void Updater::FormCreate()
{
    m_form.appDir = folderWithSeparator(m_options.appDir);
    // Before anything reads the installation: an install that a crash or a kill interrupted is
    // finished or undone, so that this run sees one whole release.
    m_installation = Installation(m_form.appDir);
    m_installRecovery = m_installation.isOpen() ? recoverInterruptedInstall(m_installation.folder())
                                                : recoverInterruptedInstall(m_form.appDir);
    m_settingsIni = std::make_unique<IniFile>(m_form.appDir + QStringLiteral("Davazire.inf"));
    m_form.ftpHost = m_settingsIni->readString("qmdatacont", "update", m_options.deployment.defaultHost);
    m_form.ftpUser = m_options.deployment.ftpUser;
    m_form.ftpPassword = m_options.deployment.ftpPassword;
    m_form.setServerAddress(QStringLiteral("ftp://") + decodeGbk(m_form.ftpHost));
    m_form.setSettingsScrambled(m_settingsIni->readString("qmdatacont", "datapw", "1") == "1");

    // One level each, only when missing, results ignored: a later step that needs the folder fails
    // in its own place.
    if (m_installation.isOpen()) {
        for (const QString& folder : {QStringLiteral("Update"), QStringLiteral("Update/nowlog")}) {
            const QString path = m_installation.path(folder);
            if (!localFolderExists(path)) {
                static_cast<void>(createInstallationFolder(m_installation.folder(), path));
            }
        }
    }

    check();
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

void Updater::setVersions(const Versions& versions)
{
    m_versions = versions;
    m_form.setInstalledSoftwareVersion(versionText(versions.installedSoftware));
    m_form.setOfferedSoftwareVersion(versionText(versions.offeredSoftware));
    // The installed data version keeps the last text a database gave while none answers.
    if (versions.installedData) {
        m_form.setInstalledDataVersion(versionText(versions.installedData));
    }
    m_form.setOfferedDataVersion(versionText(versions.offeredData));
}

Updater::CheckOutcome Updater::check()
{
    m_lastCheck = runCheck();
    return m_lastCheck;
}

Updater::CheckOutcome Updater::runCheck()
{
    m_lastCheckFailure.clear();
    m_findings.databaseAsked = false;
    m_form.setStatusText(texts::checking());
    m_form.setCheckButtonEnabled(false);

    if (m_source.connected()) {
        if (m_options.prompts == nullptr || !m_options.prompts->confirm(texts::disconnectQuestion())) {
            m_form.setCheckButtonEnabled(true);
            return CheckOutcome::Declined;
        }
        try {
            m_source.hangUp();
        } catch (const std::exception&) {
            // The check goes on all the same: if the old connection is in fact still open, the connect
            // below fails, which closes it, and the next check starts afresh.
            if (m_options.prompts != nullptr) {
                m_options.prompts->message(texts::transferInProgress());
            }
        }
    }

    // The release of an earlier check is no longer the one offered: nothing may be downloaded against
    // it once this check has begun.
    m_checked.reset();
    CheckView view(*this);
    UpdateCheck check(m_installation, m_source, *m_database, m_options.deployment, *m_options.clock, view,
                      [this] { processEvents(); });
    try {
        const auto found = qScopeGuard([&] { m_findings = check.findings(); });
        CheckResult result = check.run({.updateHost = m_form.ftpHost,
                                        .settingsScrambled = m_form.settingsScrambled(),
                                        .versions = m_versions,
                                        .takeRolloutEarly = m_options.takeRolloutEarly});
        m_checked = std::move(result.release);
        buildDownloadList();
        // A failed connect is no failure of the check: the indicator and the status line tell the user
        // that scripts cannot run, and the check goes on.
        if (result.databaseReachable) {
            qCInfo(lcUpdate) << "the database is reachable";
        } else {
            qCWarning(lcUpdate).noquote() << "the database is not reachable:" << result.databaseReason;
        }
        m_form.setDatabaseReachable(result.databaseReachable);
        m_form.setStatusText(result.databaseReachable ? texts::databaseReachable() : texts::databaseUnreachable());
    } catch (const std::exception& failure) {
        showCheckFailure(failure);
        return CheckOutcome::Failed;
    }

    if (!m_form.downloadRows().isEmpty()) {
        qCInfo(lcUpdate) << "the check found" << m_form.downloadRows().size() << "file(s) to update";
        m_form.setDownloadButtonEnabled(true);
        return CheckOutcome::UpdatesAvailable;
    }
    qCInfo(lcUpdate) << "the check found the installation up to date";
    m_form.setStatusText(texts::upToDate());
    m_form.setCheckButtonEnabled(true);
    return CheckOutcome::UpToDate;
}

// A refused release shows its box; an expired one only the status line (a vendor who forgot to renew,
// or a clock far off, must not stand between the staff and the product); any other failure keeps the
// fixed status text, and what was done before it stays: labels, folders, files, rows and the connection.
void Updater::showCheckFailure(const std::exception& failure)
{
    const auto* refusal = dynamic_cast<const VerifyFailure*>(&failure);
    if (refusal != nullptr) {
        m_lastCheckFailure = refusal->shown();
        const bool expired = refusal->reasonCode().text() == reason::kSigExpired.text();
        if (expired) {
            qCWarning(lcUpdate).noquote()
                << "the update server's release has expired; tell the software vendor to renew it:"
                << refusal->logged();
        } else {
            // The server offered something the publisher did not sign: nothing is offered, nothing was
            // written, and the user is told why and what to do; the box and the log line share the code.
            qCWarning(lcUpdate).noquote() << "the check refused the release:" << refusal->logged();
        }
        m_form.clearRows();
        m_form.setDownloadButtonEnabled(false);
        m_form.setStatusText(expired ? texts::releaseExpired() : texts::releaseRefused());
        m_form.setCheckButtonEnabled(true);
        if (!expired && m_options.prompts != nullptr) {
            m_options.prompts->failure(m_lastCheckFailure);
        }
        return;
    }
    const Message reason = codedMessageOf(failure);
    m_lastCheckFailure = reason.shown();
    qCWarning(lcUpdate).noquote() << "the check failed:" << reason.english();
    m_form.setStatusText(texts::checkFailed());
    m_form.setCheckButtonEnabled(true);
    // The status line keeps its fixed text, and the box says what failed. A server that cannot be reached
    // is what every start without the network meets: its status line says enough.
    const auto* ours = dynamic_cast<const Failure*>(&failure);
    const bool unreachable = ours != nullptr && ours->reasonCode().text() == reason::kFtpConnect.text();
    if (!unreachable && m_options.prompts != nullptr) {
        m_options.prompts->failure(m_lastCheckFailure);
    }
}

void Updater::stageSignedManifests()
{
    CheckView view(*this);
    UpdateCheck check(m_installation, m_source, *m_database, m_options.deployment, *m_options.clock, view,
                      [this] { processEvents(); });
    const QSet<QString> staged =
        check.stageSignedManifests(m_checked ? &*m_checked : nullptr, m_versions.installedSoftware);
    if (m_checked) {
        m_checked->stagedByCheck = staged;
    }
}

void Updater::buildDownloadList()
{
    m_form.setStatusText(texts::checking());
    m_form.setCheckButtonEnabled(false);
    m_form.setStatusText(texts::analysing());
    m_form.clearRows();
    for (DownloadRow row :
         downloadRows(m_form.appDir + QStringLiteral("Update/nowlog"), m_checked ? m_checked->release.get() : nullptr,
                      m_checked ? m_checked->names.get() : nullptr)) {
        row.status = texts::rowNotDownloaded();
        m_form.appendRow(row);
    }
}

bool Updater::IsInDownloadList(QByteArrayView name) const
{
    const QList<DownloadRow>& rows = m_form.downloadRows();
    return std::any_of(rows.begin(), rows.end(), [name](const DownloadRow& row) { return row.caption == name; });
}

bool Updater::download()
{
    // Without the install step nothing fetched could be installed; say so before anything changes.
    if (m_installStep == nullptr) {
        throw Failure(reason::kInternal, AU_TR("download", "The install step is missing."));
    }
    m_run = {};
    DownloadView view(*this);
    // Only the release that the check verified is downloaded: without one, nothing is fetched at all.
    if (!m_checked) {
        view.stageReached(DownloadObserver::Stage::Fetching, {});
        refuseDownload(withCode(reason::kSigMissing,
                                AU_TR("download", "No verified release to download; check for updates first.")));
        return false;
    }
    Download run({*m_checked, m_installation, m_source, *m_database, *m_installStep, view, *m_options.clock,
                  m_options.deployment.migrationLockWait},
                 m_form.downloadRows(), m_versions);
    const auto outcome = qScopeGuard([&] { m_run = run.outcome(); });
    return run.run();
}

void Updater::refuseDownload(const Message& reason)
{
    // Nothing was fetched, run, recorded or installed; every ticked row says so.
    m_run.failure = reason.shown();
    qCWarning(lcUpdate).noquote() << "the download was refused:" << reason.english();
    for (qsizetype i = 0; i < m_form.downloadRows().size(); ++i) {
        if (m_form.downloadRows()[i].checked) {
            m_form.setRowState(i, RowState::Failed, reason.shown());
        }
    }
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_form.setCheckButtonEnabled(true);
}

Updater::RepairOutcome Updater::repair()
{
    m_run = {};
    m_damaged.clear();
    RepairPlan plan =
        planRepair(m_checked ? &*m_checked : nullptr, m_installation, versionText(m_versions.offeredSoftware));
    m_damaged = plan.damaged;
    m_run.failure = plan.failure;
    if (plan.audited) {
        m_form.clearRows();
        for (const DownloadRow& row : plan.rows) {
            m_form.appendRow(row);
        }
    }
    if (plan.ended) {
        return *plan.ended;
    }
    if (m_installStep == nullptr) {
        throw Failure(reason::kInternal, AU_TR("download", "The install step is missing."));
    }
    DownloadView view(*this);
    Download run({*m_checked, m_installation, m_source, *m_database, *m_installStep, view, *m_options.clock,
                  m_options.deployment.migrationLockWait},
                 m_form.downloadRows(), m_versions);
    const bool fetched = run.fetchAndInstallFiles();
    m_run = run.outcome();
    return repairEnded(fetched, *m_installStep, m_run.failure);
}

Updater::AdoptOutcome Updater::adoptRelease()
{
    m_damaged.clear();
    m_run.failure.clear();
    if (!m_checked) {
        m_run.failure =
            withCode(reason::kRepair, AU_TR("repair", "No verified release to adopt; the check did not pass.").shown());
        return AdoptOutcome::Failed;
    }
    AdoptResult result = au::adoptRelease(m_installation, *m_checked->release, m_checked->files,
                                          versionText(m_versions.offeredSoftware));
    m_damaged = std::move(result.damaged);
    m_run.failure = result.failure;
    return result.outcome;
}

std::vector<std::optional<std::uint64_t>> Updater::patchSizesOfRows() const
{
    std::vector<std::optional<std::uint64_t>> sizes;
    if (!m_checked || m_checked->release->patches().isEmpty()) {
        return sizes;
    }
    for (const DownloadRow& row : m_form.downloadRows()) {
        const RowPlan plan = planRow(row, m_checked->productDir);
        std::optional<std::uint64_t> size;
        if (const auto offer = patchOfferFor(*m_checked->release, plan, m_form.appDir + decodeGbk(plan.fileName))) {
            size = offer->size;
        }
        sizes.push_back(size);
    }
    return sizes;
}

void Updater::FTPClientWorkBegin(std::int64_t workCountMax)
{
    m_transfer.begin(workCountMax);
}

void Updater::FTPClientWork(std::int64_t workCount)
{
    m_transfer.work(workCount);
}

void Updater::FTPClientWorkEnd()
{
    m_transfer.end();
}

} // namespace au
