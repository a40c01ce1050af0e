#include "update/pipeline/download.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "db/database_link.h"
#include "install/install_report.h"
#include "install/install_step.h"
#include "install/prepared_install.h"
#include "update/audit/kept_release.h"
#include "update/installation.h"
#include "update/pipeline/fetch_phase.h"
#include "update/pipeline/staged_install.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QScopeGuard>

#include <algorithm>

namespace au {

Download::Download(const DownloadLinks& links, QList<DownloadRow> rows, const Versions& versions)
    : m_links(links)
    , m_rows(std::move(rows))
    , m_versions(versions)
    , m_fetch(*links.release.release, links.installation, links.release.productDir)
    , m_staging(links.installation, m_fetch)
    , m_report(links.observer, m_rows)
    , m_migration(links.database, *links.release.release, links.installation, m_report, links.migrationLockWait,
                  links.clock)
{
}

bool Download::run()
{
    DownloadRun run = plan();
    // A release goes in whole or not at all, and its migrations never run ahead of it: after a file
    // that cannot be had, nothing is migrated, installed or recorded.
    if (!fetchAndVerify(run)) {
        abandon(run);
        return false;
    }
    std::vector<RowPlan> fetched;
    for (const PlannedRow& planned : run.plan.fetches) {
        fetched.push_back(planned.plan);
    }
    stageKeptRelease(m_links.installation, *m_links.release.release, m_links.release.files, fetched,
                     m_links.release.keys);
    // Program and schema move together: the install is prepared before any script runs, the scripts run
    // only when every one of them can, and the install is committed only after the last of them.
    if (!m_migration.scriptsCanRun(run, m_links.release.databaseReachable)) {
        hold(run, nullptr);
        return false;
    }
    // The gate took the migration lock when scripts are owed; whatever ends the download gives it back.
    const auto unlock = qScopeGuard([this] { m_migration.unlock(); });
    const std::unique_ptr<PreparedInstall> install = m_links.installStep.prepare();
    if (!prepared(run, *install)) {
        return false;
    }
    if (!m_migration.migrate(run)) {
        install->abandon();
        hold(run, nullptr);
        return false;
    }
    const bool installed = commit(run, *install);
    unstageKeptRelease(m_links.installation);
    record(run, installed);
    return installed;
}

bool Download::fetchAndInstallFiles()
{
    // The download's own phases, on a plan of exactly these rows: each file fetched within its signed
    // size and verified, all or nothing; nothing migrated, recorded or kept anew.
    DownloadRun run = plan();
    if (!fetchAndVerify(run)) {
        abandon(run);
        return false;
    }
    m_links.observer.stageReached(DownloadObserver::Stage::Installing, {});
    static_cast<void>(m_links.installStep.InstallUpdate(false));
    return true;
}

// The plan (a pure function of the rows, the signed names and the installed data version), and the
// staging folder cleared of what this run cannot use.
DownloadRun Download::plan()
{
    DownloadRun run;
    GetLocalIP(run.hostAddress);
    m_links.observer.stageReached(DownloadObserver::Stage::Fetching, {});
    const verify::ReleaseCheck& release = *m_links.release.release;
    run.plan =
        planDownload(m_rows, m_links.release.productDir, SignedNames(release.list().paths()), m_versions.installedData);
    m_staging.clearFor(run.plan, m_links.release.stagedByCheck);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (!m_rows[i].checked) {
            m_report.pass(i);
        }
    }
    for (const qsizetype row : run.plan.needNothing) {
        m_report.set(row, RowState::Done);
    }
    for (const auto& [row, reason] : run.plan.refused) {
        m_report.set(row, RowState::Failed, reason);
        qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_rows[row].caption) << "refused:" << reason.english();
    }
    return run;
}

bool Download::fetchAndVerify(const DownloadRun& run)
{
    FetchPhase phase(m_fetch, m_staging, m_links.source, m_report, m_rows);
    const bool fetched = phase.run(run.plan.fetches);
    m_rowsInPlace = phase.rowsInPlace();
    if (!fetched || !run.plan.refused.empty()) {
        return false;
    }
    // The staged files as they are to be installed: programs executable, a site's settings its own.
    try {
        prepareStagedInstall(m_links.installation.folder(), m_links.installation.appDir(), *m_links.release.release,
                             run.plan);
    } catch (const Failure& failure) {
        m_outcome.failure = failure.shown();
        qCWarning(lcUpdate).noquote() << "the staged files could not be prepared:" << failure.logged();
        return false;
    }
    return true;
}

// Whether the install, prepared beside its targets, can be committed; when it cannot, no script runs.
bool Download::prepared(DownloadRun& run, PreparedInstall& install)
{
    if (install.ready()) {
        return true;
    }
    m_migration.unlock();
    run.notInstalled = withCode(reason::kInstall, AU_TR("download", "The files cannot be put in place, so no update "
                                                                    "script ran. Remove what stands in the way (the "
                                                                    "reason names it), then update again."));
    for (const OwedScript& script : run.plan.scripts) {
        m_migration.scriptNotRun(run, script, run.notInstalled);
    }
    hold(run, &install.report());
    return false;
}

bool Download::commit(const DownloadRun& run, PreparedInstall& install)
{
    m_links.observer.stageReached(DownloadObserver::Stage::Installing, {});
    m_outcome.scriptsNotRun = run.scriptsNotRun;
    return m_links.installStep.InstallUpdate(install, run.scriptsNotRun.isEmpty());
}

void Download::record(const DownloadRun& run, bool installed)
{
    // The versions went in with the files; the one row of the update follows, unless a script of this
    // download already wrote the row of the offered data version.
    if (!installed || !m_versions.offeredData) {
        return;
    }
    if (run.dataVersionReached && *run.dataVersionReached >= *m_versions.offeredData) {
        return;
    }
    m_links.database.RecordUpdateHistory(run.hostAddress, QString::number(*m_versions.offeredData), {});
}

void Download::abandon(DownloadRun& run)
{
    for (const OwedScript& script : run.plan.scripts) {
        if (script.ticked) {
            m_report.set(
                script.row, RowState::Failed,
                withCode(reason::kFtpFetch, AU_TR("download", "A file of this release could not be had, so "
                                                              "the release is not installed and its update "
                                                              "scripts are not run; check for updates again.")));
        }
    }
    // Nothing of the release is installed: the files fetched for it leave the staging folder, and the
    // window stays open with every row's reason, so that the user can check again.
    qCWarning(lcUpdate) << "a file of the release could not be had: nothing of this release is installed";
    m_staging.clearButParts(run.plan);
    const auto failed = std::find_if(run.plan.fetches.begin(), run.plan.fetches.end(), [this](const PlannedRow& row) {
        return m_report.state(row.row) == RowState::Failed;
    });
    const QString file = failed != run.plan.fetches.end() ? decodeGbk(m_rows[failed->row].caption) : QString();
    run.notInstalled = withCode(reason::kFtpFetch, AU_TR("download", "The file %1 of this release could not be had "
                                                                     "(its row says why), so nothing of the release "
                                                                     "was installed and no update script ran. Check "
                                                                     "for updates again.")
                                                       .arg(file));
    hold(run, nullptr);
}

void Download::hold(const DownloadRun& run, const InstallReport* refused)
{
    unstageKeptRelease(m_links.installation);
    m_outcome.scriptsNotRun = run.scriptsNotRun;
    m_outcome.notInstalled = run.notInstalled;
    qCWarning(lcUpdate).noquote() << "the release was not installed:" << run.notInstalled.english();
    // A fetched row is no longer "done" as if its file were in place: it says that it waits, and why.
    for (const PlannedRow& planned : run.plan.fetches) {
        if (!planned.script && !m_rowsInPlace.contains(planned.row) && m_report.state(planned.row) == RowState::Done) {
            m_report.set(planned.row, RowState::NotInstalled, run.notInstalled);
        }
    }
    QString text = run.notInstalled.shown();
    for (const ScriptNotRun& script : run.scriptsNotRun) {
        text += QStringLiteral("\n%1: %2").arg(decodeGbk(script.name), script.reason.shown());
        qCWarning(lcUpdate).noquote() << "update script" << decodeGbk(script.name)
                                      << "not run:" << script.reason.english();
    }
    if (refused != nullptr) {
        for (const InstallReport::Problem& problem : refused->problems()) {
            text += QStringLiteral("\n%1: %2").arg(problem.path, problem.reason.shown());
        }
    }
    m_links.observer.stageReached(DownloadObserver::Stage::NotInstalled, text);
}

} // namespace au
