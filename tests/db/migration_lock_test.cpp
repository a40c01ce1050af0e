#include "common/error.h"
#include "db/migration_lock.h"
#include "db_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace au::test {
namespace {

using namespace std::chrono_literals;
using db::MigrationLock;
using db::MySqlConnection;

// Two clients of one database, each with a connection of its own.
class MigrationLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (MySqlConnection* connection : {&first, &second}) {
            connection->setConnectTimeout(10);
            connection->setSettings(testSettings(database.name));
        }
    }

    FreshDatabase database;
    MySqlConnection first;
    MySqlConnection second;
};

TEST_F(MigrationLockTest, OneClientAtATimeAndTheServerDropsItWithTheSession)
{
    MigrationLock mine(first);
    MigrationLock theirs(second);
    ASSERT_TRUE(mine.acquire(0s));
    EXPECT_TRUE(mine.held());
    EXPECT_FALSE(theirs.acquire(1s));
    EXPECT_FALSE(theirs.held());

    // The holder goes away without a word, as a crashed client does.
    first.close();
    EXPECT_FALSE(mine.held());
    EXPECT_TRUE(theirs.acquire(30s));
    EXPECT_FALSE(mine.acquire(0s));
}

TEST_F(MigrationLockTest, ReleaseLetsTheNextClientInAtOnce)
{
    MigrationLock mine(first);
    MigrationLock theirs(second);
    ASSERT_TRUE(mine.acquire(0s));
    mine.release();
    EXPECT_FALSE(mine.held());
    EXPECT_TRUE(theirs.acquire(0s));
    {
        // A lock that goes out of scope is given back.
        MigrationLock scoped(first);
        theirs.release();
        EXPECT_TRUE(scoped.acquire(0s));
    }
    EXPECT_TRUE(theirs.acquire(0s));
}

TEST_F(MigrationLockTest, ALostSessionLosesTheLockEvenWhenTheConnectionReopens)
{
    MigrationLock mine(first);
    MigrationLock theirs(second);
    ASSERT_TRUE(mine.acquire(0s));
    const QByteArray id = first.queryFirstField("SELECT CONNECTION_ID()").value_or("none");
    MariaDbServer::shared().admin("KILL " + id);
    // The next statement reopens the connection in a new session, which holds nothing.
    EXPECT_NE(first.queryFirstField("SELECT CONNECTION_ID()").value_or("none"), id);
    EXPECT_FALSE(mine.held());
    EXPECT_TRUE(theirs.acquire(30s));
}

TEST_F(MigrationLockTest, EachDatabaseHasALockOfItsOwn)
{
    const FreshDatabase other;
    MySqlConnection elsewhere;
    elsewhere.setConnectTimeout(10);
    elsewhere.setSettings(testSettings(other.name));
    MigrationLock mine(first);
    MigrationLock theirs(elsewhere);
    ASSERT_TRUE(mine.acquire(0s));
    EXPECT_TRUE(theirs.acquire(0s));
}

TEST_F(MigrationLockTest, AServerThatCannotBeReachedThrows)
{
    db::ConnectionSettings settings = testSettings(database.name);
    settings.port = closedPort();
    first.setSettings(settings);
    MigrationLock mine(first);
    EXPECT_THROW((void)mine.acquire(1s), DbFailure);
    EXPECT_FALSE(mine.held());
}

} // namespace
} // namespace au::test
