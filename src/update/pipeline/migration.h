#pragma once

#include "common/message.h"
#include "update/pipeline/script_verdicts.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace au {

class Clock;
class DatabaseLink;
class Installation;
class RowReport;
struct DownloadRun;
struct OwedScript;
namespace verify {
class ReleaseCheck;
}

// The download's database side: whether every script the release owes the database can run (the gate,
// which takes the migration lock and reads the script records under it), and then the migration, each
// owed script in order on the session that holds the lock, with its record and its history row.
class Migration {
public:
    Migration(DatabaseLink& database, const verify::ReleaseCheck& release, const Installation& installation,
              RowReport& rows, std::chrono::seconds lockWait, const Clock& clock);

    // The gate, before anything of the release is prepared. databaseReachable is the check's finding.
    // False when a script cannot run (the database away, the lock not had, a script held, changed or not
    // ticked): the lock is given back, run says why, and nothing of the release may be installed.
    [[nodiscard]] bool scriptsCanRun(DownloadRun& run, bool databaseReachable);
    // The owed scripts in ascending order; the first that does not complete stops the later ones. True
    // when every one completed. The lock is given back at the end.
    [[nodiscard]] bool migrate(DownloadRun& run);
    // An owed script that will not run now, and why: in run, and on its row when it was ticked.
    void scriptNotRun(DownloadRun& run, const OwedScript& script, const Message& reason);
    // Gives the migration lock back, when it is held; whatever ends a download calls it.
    void unlock();

private:
    [[nodiscard]] std::optional<Message> lockForMigration(std::optional<std::int32_t>& dataVersion);
    [[nodiscard]] std::optional<Message> runOwedScript(DownloadRun& run, const OwedScript& script,
                                                       ScriptVerdict verdict);

    DatabaseLink& m_database;
    const verify::ReleaseCheck& m_release;
    const Installation& m_installation;
    RowReport& m_rows;
    std::chrono::seconds m_lockWait;
    const Clock& m_clock;
};

} // namespace au
