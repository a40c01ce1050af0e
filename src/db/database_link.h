#pragma once

#include "db/descramble.h"
#include "db/migration_lock.h"
#include "db/mysql_connection.h"
#include "db/recorded_script.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace au {

class Clock;

// Whether the product's database answered a connect, and why not when it did not.
struct DatabaseReach {
    bool reachable = false;
    QString reason; // the connector's message when unreachable
};

// What a run of an update script did.
struct ScriptRun {
    bool succeeded = false;
    QString failure; // why the script could not be read or failed; empty when it succeeded
    // The script log: "#" and the name, then the command text, each ending in CR LF. It stays empty
    // when the file could not be read, and holds the text also when the server refused it, so that
    // the history row shows what was tried.
    QByteArray log;
};

// The database operations of the updater: the connection to the product's MySQL database, the update
// history table version_log, the installed data version, the update scripts and the history row. They
// report what they found and leave showing it to the caller.
class DatabaseLink {
public:
    DatabaseLink(const ScrambleKey& key, const Clock& clock);

    [[nodiscard]] db::MySqlConnection& sqlDatabase() { return m_sqlDatabase; }

    // Reconnects with the current contents of appDir + "Davazire.inf". scrambledNames tells whether the
    // server, database and user names are stored scrambled (datapw); the password always is. Never
    // throws: an unreachable database is an outcome, not a failure.
    DatabaseReach ConnectDatabase(const QString& appDir, bool scrambledNames);

    // Creates version_log when missing and returns the highest version_id as text ("1" for none).
    // Throws DbFailure; the update check decides what a failure means.
    [[nodiscard]] QString ReadDataVersion();

    // Runs appDir + "Update/" + name as one command text. Never throws, but tells whether the script
    // ran without error, so that a failed data migration is not reported as done.
    ScriptRun RunUpdateScript(const QString& appDir, const QByteArray& name);

    // Runs the script as RunUpdateScript does, on the session that holds the migration lock and without
    // its read time-out, with its record (db::ScriptRecords) and its history row (versionId, the clock's
    // time, the host address, the script log) in one transaction with it, so that a crash, a kill or a lost
    // connection at any point leaves the script's changes with their row or neither of them, and the
    // record says which, also for a script whose DDL committed part of it at once. log receives the
    // script log. completedByHand: support finished the script by hand, so only its history row and its
    // record are written. Never throws.
    struct ScriptIdentity {
        std::int32_t version = 0;
        QByteArray digest; // the signed SHA-256 of the script, hexadecimal
    };
    db::ScriptEnding runRecordedUpdateScript(const QString& appDir, const QByteArray& name,
                                             const ScriptIdentity& identity, const QString& hostAddress,
                                             QByteArray& log, bool completedByHand = false);

    // Takes the lock that lets one client at a time migrate this database, waiting at most wait. False
    // when another client held it all that time; true at once while this session holds it. Throws
    // DbFailure when the server cannot be asked. While the lock is held the connection never reopens: a
    // lost session fails every later statement until unlockMigrations.
    [[nodiscard]] bool lockMigrations(std::chrono::seconds wait);
    // Asks the server whether this session still holds the lock. Throws DbFailure when it cannot be
    // asked (the session is gone).
    [[nodiscard]] bool confirmMigrationLock();
    // Whether the lock is still held: a lost and reopened connection has lost it.
    [[nodiscard]] bool migrationsLocked() const { return m_migrationLock && m_migrationLock->held(); }
    // Gives the lock back and lets the connection reopen again; never throws.
    void unlockMigrations() noexcept;

    // Writes the history row of an update: versionId, the clock's time, the host address and the
    // script log, or "无脚本" when the log is empty. Opens a closed or lost connection on demand. Never
    // throws; tells whether the row was written.
    bool RecordUpdateHistory(const QString& hostAddress, const QString& versionId, const QByteArray& scriptLog);

private:
    ScrambleKey m_key;
    const Clock& m_clock;
    db::MySqlConnection m_sqlDatabase;
    std::optional<db::MigrationLock> m_migrationLock;
};

// The first IPv4 address that resolving the local host name yields, in dotted decimal. False leaves
// address as it was.
bool GetLocalIP(QString& address);

} // namespace au
