#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

#include <cstdint>
#include <optional>

namespace au::db {

class MySqlConnection;

// How a run of an update script ended, as its record says.
enum class ScriptOutcome {
    // Begun, and committed before the script's transaction began. Seen after the run ended, it means the
    // server took the whole transaction back: the session was lost before anything of it committed.
    Running,
    // Written as the first change inside the script's transaction. Seen after the run ended, it means
    // something committed in the middle of the script (DDL commits at once): part of it stayed.
    RunningInTransaction,
    Done,          // the script, its history row and this record committed together
    Failed,        // failed, and the server took all of it back: it runs again
    Held,          // failed after part of it committed: not run again until support resolves it
    ResolvedDone,  // support completed it by hand: its history row is written, the script is not run
    ResolvedRetry, // support undid what it did: it runs again
};

[[nodiscard]] QByteArray outcomeName(ScriptOutcome outcome);
[[nodiscard]] std::optional<ScriptOutcome> outcomeFromName(QByteArrayView name);

// One run of an update script against this database: which script, as the release named it and with the
// digest it had, from which host, when, and how it ended.
struct ScriptRecord {
    std::int64_t id = 0;
    QByteArray script; // the script's name in the release ("scripts/00000005.sql")
    std::int32_t version = 0;
    QByteArray digest; // SHA-256 of the script's file, as hexadecimal digits
    QByteArray host;
    QDateTime started;
    QDateTime finished; // invalid while running
    ScriptOutcome outcome = ScriptOutcome::Running;
    std::optional<std::int64_t> statements; // the statements the server completed, when known
    QByteArray lastStatement;               // the start of the statement it stopped at, when known
    QByteArray detail;                      // why it failed, or what support decided
};

// The table autoupdate_script_run, which records every run of an update script before it starts, so that
// no script is ever run blind a second time; version_log stays as the product knows it. Every write but
// markInTransaction commits at once (the connection's autocommit), so a record outlives the transaction of
// its script. Callers hold the migration lock.
class ScriptRecords {
public:
    explicit ScriptRecords(MySqlConnection& connection)
        : m_connection(connection)
    {
    }

    // Creates the table when it is missing. It commits whatever transaction is open, as every DDL does,
    // so it is never called inside a script's transaction. Throws DbFailure.
    void ensureTable();
    // The newest record of the script, by its name; nothing when it never ran here.
    [[nodiscard]] std::optional<ScriptRecord> latest(const QByteArray& script);
    // Records a run that begins (outcome Running, started and host as given) and returns its id.
    [[nodiscard]] std::int64_t begin(const ScriptRecord& run);
    // Adds a record as it stands (support's decision about a held script) and returns its id; the
    // records before it stay, so the table keeps what happened.
    std::int64_t add(const ScriptRecord& record);
    // Inside the script's transaction, before its first statement (see ScriptOutcome::RunningInTransaction).
    void markInTransaction(std::int64_t id);
    // The outcome as the table holds it now, as this session sees it.
    [[nodiscard]] std::optional<ScriptOutcome> outcomeOf(std::int64_t id);
    // Ends a run: its outcome, when, and from ending its statements completed, the statement it stopped
    // at and why.
    void finish(std::int64_t id, ScriptOutcome outcome, const QDateTime& finished, const ScriptRecord& ending);

    static constexpr const char* kTable = "autoupdate_script_run";

private:
    MySqlConnection& m_connection;
};

} // namespace au::db
