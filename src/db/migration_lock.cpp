#include "db/migration_lock.h"

#include "common/error.h"
#include "db/mysql_connection.h"

namespace au::db {
namespace {

// Named locks belong to the whole server, so the name carries the database, as a digest: the server
// refuses lock names over 64 characters, and a database name may have up to 64 of its own. The name is
// lowered first, so that two spellings of one database on a server that ignores case share one lock.
constexpr QByteArrayView kLockName =
    "CONCAT('autoupdate migration ', LEFT(SHA2(LOWER(IFNULL(DATABASE(), '')), 256), 40))";

} // namespace

MigrationLock::MigrationLock(MySqlConnection& connection)
    : m_connection(connection)
{
}

MigrationLock::~MigrationLock()
{
    try {
        release();
    } catch (const DbFailure&) {
        // The session ends with the connection at the latest, and the server drops the lock with it.
    }
}

bool MigrationLock::acquire(std::chrono::seconds wait)
{
    if (held()) {
        return true;
    }
    const QByteArray sql = "SELECT GET_LOCK(" + kLockName.toByteArray() + ", " +
                           QByteArray::number(static_cast<qint64>(wait.count() < 0 ? 0 : wait.count())) + ")";
    // The server answers when the wait ends; the connection's read time-out covers only a silence beyond it.
    const auto answer = m_connection.queryFirstFieldAfterWait(sql, wait);
    // 1: taken; 0: the wait ran out; NULL: the server failed to take it (killed while waiting).
    if (answer == QByteArrayView("1")) {
        m_session = m_connection.sessionNumber();
        return true;
    }
    return false;
}

bool MigrationLock::held() const
{
    return m_session != 0 && m_connection.isOpen() && m_connection.sessionNumber() == m_session;
}

bool MigrationLock::confirm()
{
    if (!held()) {
        return false;
    }
    const QByteArray sql = "SELECT IS_USED_LOCK(" + kLockName.toByteArray() + ") = CONNECTION_ID()";
    return m_connection.queryFirstField(sql) == QByteArrayView("1");
}

void MigrationLock::release()
{
    if (!held()) {
        m_session = 0;
        return;
    }
    m_session = 0;
    const QByteArray sql = "SELECT RELEASE_LOCK(" + kLockName.toByteArray() + ")";
    static_cast<void>(m_connection.queryFirstField(sql));
}

} // namespace au::db
