/*
 * Records support's decision about a stopped update script as one more record in the database; the
 * script itself is not run here. The decision word is checked first, then the database is
 * connected and the migration lock taken, and only under that lock is the script's newest record
 * read and judged. A releasable record is changed in memory to a resolved outcome and added.
 * Refusals after the check of the decision leave through refuse(), so the log and the error stream
 * both name the reason.
 */
#include "update/cli/resolve_command.h"

#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "db/database_link.h"
#include "db/script_records.h"
#include "settings/ini_file.h"
#include "update/update_log.h"

#include <QScopeGuard>

#include <optional>

namespace au {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

// A record that support may release: a run that committed part of itself (held, or lost in the middle),
// and one recorded as done while the database is owed it all the same.
bool releasable(db::ScriptOutcome outcome)
{
    // A resolved outcome is not in this list, so a second decision on the same script is refused
    // until a later run has left a newer record.
    return outcome == db::ScriptOutcome::Held || outcome == db::ScriptOutcome::RunningInTransaction ||
           outcome == db::ScriptOutcome::Done;
}

// The newest record of the script: by its name in the release, or by its file name alone
// ("00000005.sql" for "scripts/00000005.sql").
std::optional<db::ScriptRecord> recordOf(db::ScriptRecords& records, const QByteArray& name)
{
    // The name is tried as given first: "00000005.sql" is looked up as it stands and only then as
    // "scripts/00000005.sql". A name with a slash gets no second try.
    std::optional<db::ScriptRecord> record = records.latest(name);
    if (!record && !name.contains('/')) {
        record = records.latest("scripts/" + name);
    }
    return record;
}

int refuse(QTextStream& err, const Message& reason, ReasonCode code)
{
    qCWarning(lcUpdate).noquote() << "--resolve-script refused:" << withCode(code, reason.english());
    err << "error: " << withCode(code, reason.shown()) << Qt::endl;
    return kExitFailed;
}

} // namespace

int runResolveScript(const QString& appDir, const DeploymentSettings& deployment, const QString& name,
                     const QString& decision, QTextStream& out, QTextStream& err)
{
    // Compared exactly and before any connection is made: "Done" ends with 64 and leaves the
    // database untouched.
    if (decision != QLatin1String("done") && decision != QLatin1String("retry")) {
        err << AU_TR("command line", "--resolve-script needs the script's name and done or retry, for example: "
                                     "autoupdate --resolve-script scripts/00000005.sql done")
                   .shown()
            << Qt::endl;
        return kExitUsage;
    }
    const SystemClock clock;
    DatabaseLink link(deployment.scrambleKey, clock);
    // Set before ConnectDatabase, so that the connection is opened with the site's TLS and timeout
    // settings.
    link.sqlDatabase().setSecurity(deployment.database);
    // A missing datapw counts as "1", scrambled. The file name is appended directly, so appDir
    // must end with a separator.
    const bool scrambled =
        IniFile(appDir + QStringLiteral("Davazire.inf")).readString("qmdatacont", "datapw", "1") == "1";
    const DatabaseReach reach = link.ConnectDatabase(appDir, scrambled);
    if (!reach.reachable) {
        return refuse(err, AU_TR("command line", "The database cannot be reached: %1").arg(reach.reason), reason::kDb);
    }
    try {
        if (!link.lockMigrations(deployment.migrationLockWait)) {
            return refuse(err,
                          AU_TR("command line", "Another client holds the migration lock of the database; try "
                                                "again when its update has finished."),
                          reason::kDbLock);
        }
        // Made only once the lock is held, so the refusal above releases nothing. It runs on every
        // later return and, when something throws, before the handler below.
        const auto unlock = qScopeGuard([&link] { link.unlockMigrations(); });
        db::ScriptRecords records(link.sqlDatabase());
        records.ensureTable();
        std::optional<db::ScriptRecord> record = recordOf(records, encodeGbk(name));
        if (!record || !releasable(record->outcome)) {
            // "none" tells support that no record has this name, as after a typing error.
            const QString state =
                record ? QString::fromLatin1(db::outcomeName(record->outcome)) : QStringLiteral("none");
            return refuse(err,
                          AU_TR("command line", "The update script %1 is not held (its last run: %2): nothing to "
                                                "release.")
                              .arg(name, state),
                          reason::kScript);
        }
        const bool done = decision == QLatin1String("done");
        QString host;
        GetLocalIP(host);
        // Kept because the next line overwrites the outcome, which the detail and the log line
        // still have to name.
        const db::ScriptOutcome was = record->outcome;
        record->outcome = done ? db::ScriptOutcome::ResolvedDone : db::ScriptOutcome::ResolvedRetry;
        record->host = encodeGbk(host);
        // No script ran, so the record starts and finishes at the same moment.
        record->started = clock.now();
        record->finished = record->started;
        record->detail = "support resolved the " + db::outcomeName(was) + " run: " + decision.toLatin1();
        static_cast<void>(records.add(*record));
        qCWarning(lcUpdate).noquote() << "support resolved the held update script" << decodeGbk(record->script) << "as"
                                      << decision << "(its last run was" << db::outcomeName(was) << ")";
        out << "resolved: " << decodeGbk(record->script) << '\t' << decision << Qt::endl;
        return kExitOk;
    } catch (const std::exception& failure) {
        return refuse(err, codedMessageOf(failure), reason::kDb);
    }
}

} // namespace au
