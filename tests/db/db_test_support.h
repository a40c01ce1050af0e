#pragma once

#include "common/clock.h"
#include "db/mysql_connection.h"
#include "harness/mariadb_server.h"

#include <QDateTime>

namespace au::test {

// A database of its own for one test, dropped after it.
class FreshDatabase {
public:
    FreshDatabase()
        : name(MariaDbServer::shared().createDatabase())
    {
    }
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;
    ~FreshDatabase() { MariaDbServer::shared().dropDatabase(name); }

    QByteArray admin(const QByteArray& sql) const { return MariaDbServer::shared().admin(sql, name); }

    const QByteArray name;
};

inline db::ConnectionSettings testSettings(const QByteArray& database)
{
    db::ConnectionSettings settings;
    settings.server = MariaDbServer::host();
    settings.database = database;
    settings.user = MariaDbServer::user();
    settings.password = MariaDbServer::password();
    settings.port = MariaDbServer::shared().port();
    return settings;
}

class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime moment)
        : m_moment(std::move(moment))
    {
    }
    [[nodiscard]] QDateTime now() const override { return m_moment; }

private:
    QDateTime m_moment;
};

// A loopback port with nothing listening on it.
[[nodiscard]] std::int32_t closedPort();

} // namespace au::test
