#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>

namespace au::db {

class MySqlConnection;

// The lock that lets one client at a time run the update scripts of a database: a named lock of the
// database server, held by one session. The server drops it when that session ends for any reason, so
// a client that crashed or lost its connection never leaves it held. Every database of a server has a
// lock of its own.
class MigrationLock {
public:
    explicit MigrationLock(MySqlConnection& connection);
    // Releases a lock that is still held; never throws.
    ~MigrationLock();
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;

    // Waits at most wait (whole seconds) for the lock; the connection's read time-out bounds only a
    // server that stays silent beyond the wait. False when another session still held it at
    // the end of the wait. Throws DbFailure when the server cannot be asked.
    [[nodiscard]] bool acquire(std::chrono::seconds wait);

    // Whether the lock is still held: false once the session that took it has ended, even when the
    // connection has opened a new one since.
    [[nodiscard]] bool held() const;

    // Asks the server whether this connection's session holds the lock now; false as well when the
    // session has ended. Throws DbFailure when the server cannot be asked (a connection that may not
    // reopen and has lost its session, for one).
    [[nodiscard]] bool confirm();

    // Gives the lock back at once; does nothing when it is not held. Throws DbFailure when the server
    // cannot be asked.
    void release();

private:
    MySqlConnection& m_connection;
    // The session that holds the lock; 0: none.
    std::uint64_t m_session = 0;
};

} // namespace au::db
