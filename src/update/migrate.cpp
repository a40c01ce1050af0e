#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "db/database_link.h"
#include "update/download_plan.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"

#include <QScopeGuard>

namespace au {

// The migration: only after every file of the release verified, with no transfer in between, the
// owed scripts run in ascending order on the one session that holds the migration lock. The first
// script that cannot run stops the later ones, so the data versions never skip one.
void Updater::migratePhase(DownloadRun& run)
{
    if (run.plan.scripts.empty()) {
        return;
    }
    std::optional<Message> stop;
    std::optional<std::int32_t> dataVersion;
    if (!m_form.databaseReachable()) {
        stop = withCode(reason::kDb, AU_TR("migrate", "The database could not be reached at the check, so the update "
                                                      "script was not run. Make sure the database server is running "
                                                      "and check for updates again."));
    } else {
        stop = lockForMigration(dataVersion);
    }
    // The lock is the server's, held by this connection's session: it goes at the end of the phase.
    const auto unlock = qScopeGuard([this] { m_database->unlockMigrations(); });
    for (const OwedScript& script : run.plan.scripts) {
        if (stop) {
            scriptNotRun(run, script, *stop);
        } else if (!script.ticked) {
            scriptNotRun(run, script, withCode(reason::kScript, AU_TR("migrate", "Its row was not ticked.")));
            stop = withCode(reason::kScript,
                            AU_TR("migrate", "The earlier update script %1 was not run; later scripts are not run.")
                                .arg(decodeGbk(script.plan.fileName)));
        } else if (dataVersion && script.plan.scriptVersion <= *dataVersion) {
            // Another client ran it while this one waited for the lock.
            m_form.setRowStatus(script.row, texts::rowDone());
            advanceOverallProgress();
        } else if (const std::optional<Message> failure = runOwedScript(run, script)) {
            scriptNotRun(run, script, *failure);
            stop =
                withCode(reason::kScript,
                         AU_TR("migrate", "The earlier update script %1 did not complete; later scripts are not run.")
                             .arg(decodeGbk(script.plan.fileName)));
        }
    }
}

// Takes the migration lock, waiting db_lock_wait at most, and reads the installed data version under
// it: a client that migrated this database meanwhile has raised it, and its scripts must not run twice.
// Returns why the migration cannot go on, or nothing.
std::optional<Message> Updater::lockForMigration(std::optional<std::int32_t>& dataVersion)
{
    const std::chrono::seconds wait = m_options.deployment.migrationLockWait;
    try {
        if (!m_database->lockMigrations(wait)) {
            return withCode(reason::kDbLock,
                            AU_TR("migrate", "Waited longer than %1 seconds for the migration lock of the database: "
                                             "another client is still running update scripts. Check for updates "
                                             "again when it has finished.")
                                .arg(wait.count()));
        }
        dataVersion = strictInteger(m_database->ReadDataVersion().toLatin1());
    } catch (const std::exception& failure) {
        return withCode(reason::kDbLock,
                        AU_TR("migrate", "The database could not take the migration lock: %1").arg(messageOf(failure)));
    }
    if (dataVersion) {
        Versions versions = m_versions;
        versions.installedData = dataVersion;
        setVersions(versions);
    }
    return std::nullopt;
}

// Runs one owed script with its history row, after the server has confirmed that this session still
// holds the lock. Returns why it did not complete, or nothing.
std::optional<Message> Updater::runOwedScript(DownloadRun& run, const OwedScript& script)
{
    try {
        if (!m_database->confirmMigrationLock()) {
            return withCode(reason::kDbLock, AU_TR("migrate", "This client no longer holds the migration lock of the "
                                                              "database, so the update script was not run."));
        }
    } catch (const std::exception& failure) {
        return withCode(reason::kDbLock, AU_TR("migrate", "The database session that held the migration lock was "
                                                          "lost (%1), so the update script was not run.")
                                             .arg(messageOf(failure)));
    }
    const std::int32_t version = script.plan.scriptVersion;
    const ScriptRun ran = m_database->runRecordedUpdateScript(m_form.appDir, script.plan.fileName, run.hostAddress,
                                                              QString::number(version));
    m_form.scriptLog = ran.log;
    if (!ran.succeeded) {
        return withCode(
            reason::kScript,
            AU_TR("migrate", "The update script %1 failed: %2").arg(decodeGbk(script.plan.fileName), ran.failure));
    }
    run.dataVersionReached = version;
    Versions versions = m_versions;
    versions.installedData = version;
    setVersions(versions);
    m_form.setRowStatus(script.row, texts::rowDone());
    advanceOverallProgress();
    return std::nullopt;
}

void Updater::scriptNotRun(DownloadRun& run, const OwedScript& script, const Message& reason)
{
    run.scriptsNotRun.append({script.row, script.plan.fileName, reason});
    if (script.ticked) {
        m_form.setRowStatus(script.row, texts::rowFailed(), reason.shown());
    }
}

} // namespace au
