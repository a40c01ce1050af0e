#pragma once

#include "common/message.h"
#include "db/script_records.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace au {

// What the migration knows of one update script of the release before it runs any: the script as the
// release signs it, whether the database is owed it, and its newest run here.
struct ScriptFacts {
    QByteArray name; // as the release names it ("scripts/00000005.sql")
    std::int32_t version = 0;
    QByteArray digest; // the signed SHA-256 of its file, hexadecimal
    bool owed = false; // above the data version the database holds now
    bool ticked = true;
    std::optional<db::ScriptRecord> record;
};

enum class ScriptVerdict {
    Run,         // it runs now
    Complete,    // support completed it by hand: its history row is written now, the script does not run
    NothingToDo, // the database is not owed it
    NotTicked,   // owed, but its row was not ticked
    Held,        // owed, and part of an earlier run stayed: nothing runs it until support says how
    Changed,     // the release's script is not the one this database ran
};

struct ScriptJudgement {
    ScriptVerdict verdict = ScriptVerdict::NothingToDo;
    Message reason; // with its reason code, for the verdicts that keep the release from being installed
    // The record's outcome as the migration must write it down first: a run whose session was lost is
    // settled from its record once the lock is held (see db::ScriptOutcome).
    std::optional<db::ScriptOutcome> settled;
};

// Whether a verdict keeps the whole release from being installed now.
[[nodiscard]] bool keepsReleaseWaiting(ScriptVerdict verdict);

// Judges each script by itself; the caller holds the migration lock, so a record still running belongs
// to a session that has ended. A script never runs a second time blind: a run that committed part of
// itself is held, and so is one recorded as done while the database is owed it all the same; a run that
// the server took back whole runs again. A script that ran here with another digest than the release's
// refuses the release, whether the database is owed it or not.
[[nodiscard]] std::vector<ScriptJudgement> judgeScripts(const std::vector<ScriptFacts>& scripts);

// Why a held script waits, and what support does: the statement it reached, why it stopped, and the two
// ways out with --resolve-script.
[[nodiscard]] Message heldReason(const db::ScriptRecord& record);

} // namespace au
