#include "update/pipeline/migration.h"

#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "db/database_link.h"
#include "db/recorded_script.h"
#include "db/script_records.h"
#include "update/installation.h"
#include "update/pipeline/download_observer.h"
#include "update/pipeline/download_plan.h"
#include "update/pipeline/script_verdicts.h"
#include "update/update_log.h"
#include "verify/release_check.h"
#include "verify/sha256.h"

namespace au {

namespace {

QByteArray signedDigestOf(const verify::ReleaseCheck& release, const RowPlan& plan)
{
    const std::optional<verify::Digest> digest = release.list().find(plan.signedPath);
    return digest ? verify::digestToHex(*digest) : QByteArray();
}

// The facts of every script of the release: the owed ones first, in the order they run, then those at
// or below the data version, which only their records can refuse.
std::vector<ScriptFacts> scriptFactsOf(const DownloadRun& run, const verify::ReleaseCheck& release,
                                       db::ScriptRecords& records)
{
    std::vector<ScriptFacts> facts;
    const auto add = [&](const OwedScript& script, bool owed) {
        facts.push_back({script.plan.fileName, script.plan.scriptVersion, signedDigestOf(release, script.plan), owed,
                         script.ticked, records.latest(script.plan.fileName)});
    };
    for (const OwedScript& script : run.plan.scripts) {
        add(script, !run.lockedDataVersion || script.plan.scriptVersion > *run.lockedDataVersion);
    }
    for (const OwedScript& script : run.plan.earlierScripts) {
        add(script, false);
    }
    return facts;
}

// Writes down what a record of a lost session turned out to be, before anything else runs.
void settleRecords(db::ScriptRecords& records, const std::vector<ScriptFacts>& facts,
                   const std::vector<ScriptJudgement>& judgements, const QDateTime& now)
{
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (judgements[i].settled && facts[i].record) {
            db::ScriptRecord ending = *facts[i].record;
            ending.detail = QByteArrayLiteral("the database session was lost while it ran");
            records.finish(ending.id, *judgements[i].settled, now, ending);
            qCWarning(lcUpdate).noquote() << "the earlier run of" << decodeGbk(facts[i].name) << "lost its session;"
                                          << "it is now" << db::outcomeName(*judgements[i].settled);
        }
    }
}

} // namespace

Migration::Migration(DatabaseLink& database, const verify::ReleaseCheck& release, const Installation& installation,
                     RowReport& rows, std::chrono::seconds lockWait, const Clock& clock)
    : m_database(database)
    , m_release(release)
    , m_installation(installation)
    , m_rows(rows)
    , m_lockWait(lockWait)
    , m_clock(clock)
{
}

void Migration::unlock()
{
    m_database.unlockMigrations();
}

// Before anything of the release is prepared: whether every script it owes the database can run now. The
// migration lock is taken here and held to the end of the migration, so what the records and the data
// version say stays true meanwhile. When a script cannot run (the database away, the lock not had, a
// script held, changed or not ticked), nothing of the release may be installed: the files wait for their
// scripts, since a new program on an old schema is worse than the old release.
bool Migration::scriptsCanRun(DownloadRun& run, bool databaseReachable)
{
    const bool owesScripts = !run.plan.scripts.empty();
    if (!owesScripts && (run.plan.earlierScripts.empty() || !databaseReachable)) {
        return true;
    }
    std::optional<Message> stop;
    if (!databaseReachable) {
        stop = withCode(reason::kDb, AU_TR("migrate", "The database could not be reached at the check, so the update "
                                                      "script cannot run. Make sure the database server is running "
                                                      "and check for updates again."));
    } else if (owesScripts) {
        stop = lockForMigration(run.lockedDataVersion);
    }
    std::vector<ScriptJudgement> judgements;
    if (!stop) {
        try {
            db::ScriptRecords records(m_database.sqlDatabase());
            records.ensureTable();
            const std::vector<ScriptFacts> facts = scriptFactsOf(run, m_release, records);
            judgements = judgeScripts(facts);
            settleRecords(records, facts, judgements, m_clock.now());
        } catch (const std::exception& failure) {
            stop = withCode(reason::kDb, AU_TR("migrate", "The record of the update scripts in the database cannot "
                                                          "be read or written: %1")
                                             .arg(messageOf(failure)));
        }
    }
    // The first script that keeps the release waiting is the reason; the others wait with it.
    for (std::size_t i = 0; !stop && i < judgements.size(); ++i) {
        if (keepsReleaseWaiting(judgements[i].verdict)) {
            stop = judgements[i].reason;
        }
    }
    if (!stop) {
        for (std::size_t i = 0; i < run.plan.scripts.size(); ++i) {
            run.verdicts.push_back(judgements[i].verdict);
        }
        return true;
    }
    m_database.unlockMigrations();
    run.notInstalled = *stop;
    const std::size_t owed = run.plan.scripts.size();
    for (std::size_t i = 0; i < owed + run.plan.earlierScripts.size(); ++i) {
        const OwedScript& script = i < owed ? run.plan.scripts[i] : run.plan.earlierScripts[i - owed];
        const bool own = i < judgements.size() && keepsReleaseWaiting(judgements[i].verdict);
        if (own) {
            scriptNotRun(run, script, judgements[i].reason);
        } else if (i < owed) {
            scriptNotRun(run, script, *stop);
        }
    }
    return false;
}

// The migration, with the lock the gate took: the owed scripts in ascending order, each with its record
// and its history row, on the one session that holds the lock. The first script that does not complete
// stops the later ones, so the data versions never skip one. True when every owed script completed.
bool Migration::migrate(DownloadRun& run)
{
    std::optional<Message> stop;
    for (std::size_t i = 0; i < run.plan.scripts.size(); ++i) {
        const OwedScript& script = run.plan.scripts[i];
        const ScriptVerdict verdict = i < run.verdicts.size() ? run.verdicts[i] : ScriptVerdict::Run;
        if (stop) {
            scriptNotRun(run, script, *stop);
        } else if (verdict == ScriptVerdict::NothingToDo) {
            // Another client ran it while this one waited for the lock.
            m_rows.set(script.row, RowState::Done);
        } else if (const std::optional<Message> failure = runOwedScript(run, script, verdict)) {
            scriptNotRun(run, script, *failure);
            run.notInstalled = *failure;
            stop =
                withCode(reason::kScript,
                         AU_TR("migrate", "The earlier update script %1 did not complete; later scripts are not run.")
                             .arg(decodeGbk(script.plan.fileName)));
        }
    }
    // The lock is the server's, held by this connection's session.
    m_database.unlockMigrations();
    return !stop;
}

// Takes the migration lock, waiting db_lock_wait at most, and reads the installed data version under
// it: a client that migrated this database meanwhile has raised it, and its scripts must not run twice.
// Returns why the migration cannot go on, or nothing.
std::optional<Message> Migration::lockForMigration(std::optional<std::int32_t>& dataVersion)
{
    const std::chrono::seconds wait = m_lockWait;
    try {
        if (!m_database.lockMigrations(wait)) {
            return withCode(reason::kDbLock,
                            AU_TR("migrate", "Waited longer than %1 seconds for the migration lock of the database: "
                                             "another client is still running update scripts. Check for updates "
                                             "again when it has finished.")
                                .arg(wait.count()));
        }
        dataVersion = strictInteger(m_database.ReadDataVersion().toLatin1());
    } catch (const std::exception& failure) {
        m_database.unlockMigrations();
        return withCode(reason::kDbLock,
                        AU_TR("migrate", "The database could not take the migration lock: %1").arg(messageOf(failure)));
    }
    if (dataVersion) {
        m_rows.observer().dataVersionChanged(*dataVersion);
    }
    return std::nullopt;
}

namespace {

// Why a script that ran did not complete, as its ending and record tell.
Message endingReason(const QByteArray& name, const db::ScriptEnding& ending)
{
    const QString shown = decodeGbk(name);
    const QString statement = QString::number(ending.statementsDone + 1);
    switch (ending.outcome) {
    case db::ScriptOutcome::Held: {
        db::ScriptRecord record;
        record.script = name;
        record.statements = static_cast<std::int64_t>(ending.statementsDone);
        record.lastStatement = ending.statementReached;
        record.detail = ending.failure.toUtf8();
        return heldReason(record);
    }
    case db::ScriptOutcome::Running:
        return withCode(reason::kScript,
                        AU_TR("migrate", "The database session was lost while the update script %1 ran, at its "
                                         "statement %2 (%3). The next update reads from the script's record "
                                         "whether any of it committed: if nothing did, it runs again; otherwise "
                                         "it is held for support.")
                            .arg(shown, statement, ending.failure));
    default:
        return withCode(reason::kScript,
                        AU_TR("migrate", "The update script %1 failed at its statement %2: %3. Nothing of it was "
                                         "kept; it runs again at the next update.")
                            .arg(shown, statement, ending.failure));
    }
}

} // namespace

// Runs one owed script with its history row, after the server has confirmed that this session still
// holds the lock; a script that support completed by hand gets its history row only. Returns why it did
// not complete, or nothing.
std::optional<Message> Migration::runOwedScript(DownloadRun& run, const OwedScript& script, ScriptVerdict verdict)
{
    try {
        if (!m_database.confirmMigrationLock()) {
            return withCode(reason::kDbLock, AU_TR("migrate", "This client no longer holds the migration lock of the "
                                                              "database, so the update script was not run."));
        }
    } catch (const std::exception& failure) {
        return withCode(reason::kDbLock, AU_TR("migrate", "The database session that held the migration lock was "
                                                          "lost (%1), so the update script was not run.")
                                             .arg(messageOf(failure)));
    }
    const std::int32_t version = script.plan.scriptVersion;
    const DatabaseLink::ScriptIdentity identity{version, signedDigestOf(m_release, script.plan)};
    QByteArray log;
    const db::ScriptEnding ending =
        m_database.runRecordedUpdateScript(m_installation.appDir(), script.plan.fileName, identity, run.hostAddress,
                                           log, verdict == ScriptVerdict::Complete);
    m_rows.observer().scriptRan(log);
    if (ending.outcome != db::ScriptOutcome::Done) {
        return endingReason(script.plan.fileName, ending);
    }
    run.dataVersionReached = version;
    m_rows.observer().dataVersionChanged(version);
    m_rows.set(script.row, RowState::Done);
    return std::nullopt;
}

void Migration::scriptNotRun(DownloadRun& run, const OwedScript& script, const Message& reason)
{
    run.scriptsNotRun.append({script.row, script.plan.fileName, reason});
    if (script.ticked) {
        m_rows.set(script.row, RowState::Failed, reason);
    }
}

} // namespace au
