#pragma once

#include "db/script_records.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace au::db {

class MySqlConnection;

// One update script to run with its record and its history row.
struct ScriptJob {
    QByteArray name; // as the release names it
    std::int32_t version = 0;
    QByteArray digest;      // SHA-256 of the script's file, hexadecimal
    QByteArray commandText; // the script as one command text
    QByteArray log;         // the script log, for the history row
    QString host;           // the host address, for the history row and the record
    QDateTime now;          // the time of the history row and of the record
    // Support finished the script by hand: its history row and its record are written, the script is
    // not run.
    bool completedByHand = false;
};

// How the run ended. Done: the script, its history row and its record committed together. Failed: the
// server took all of it back. Held: it failed after part of it committed, and stays held. Running: the
// session was lost, and nobody can say yet what stayed; the next run under the migration lock reads it
// from the record (ScriptRecords::settle).
struct ScriptEnding {
    ScriptOutcome outcome = ScriptOutcome::Failed;
    QString failure;                // the server's error, or what went wrong on the way
    std::size_t statementsDone = 0; // the statements of the script the server completed
    QByteArray statementReached;    // the start of the statement it stopped at, when known
    std::int64_t recordId = 0;
};

// Runs the script in one transaction on a session that must not reopen (the one holding the migration
// lock), without the read time-out. Before the transaction the record of the run is committed; the first
// change inside it marks the record, so that afterwards the record itself tells whether anything of the
// transaction committed in the middle (a CREATE or ALTER commits at once, and so does everything before
// it). Never throws.
ScriptEnding runRecordedScript(MySqlConnection& connection, const ScriptJob& job);

// Writes the history row of an update into version_log: versionId, when, the host address and the
// script log, or "无脚本" when the log is empty. Throws DbFailure.
void insertHistoryRow(MySqlConnection& connection, const QDateTime& when, const QString& hostAddress,
                      const QString& versionId, const QByteArray& scriptLog);

} // namespace au::db
