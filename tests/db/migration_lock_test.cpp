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

// The holder is confirmed by the server, not by what the client remembers: a session killed under a
// connection that may not reopen is no holder, and asking fails instead of answering from memory.
TEST_F(MigrationLockTest, TheServerConfirmsTheHolder)
{
    MigrationLock mine(first);
    MigrationLock theirs(second);
    ASSERT_TRUE(mine.acquire(0s));
    EXPECT_TRUE(mine.confirm());
    EXPECT_FALSE(theirs.confirm());
    first.setReopenAllowed(false);
    MariaDbServer::shared().admin("KILL " + first.queryFirstField("SELECT CONNECTION_ID()").value_or("none"));
    EXPECT_THROW((void)mine.confirm(), DbFailure);
    EXPECT_TRUE(theirs.acquire(30s));
    EXPECT_TRUE(theirs.confirm());
}

// A database name may use all 64 characters the server allows; the lock name stays within its own 64.
TEST_F(MigrationLockTest, ADatabaseOfTheLongestNameHasALockOfItsOwn)
{
    const QByteArray longName = "autoupdate_" + QByteArray(53, 'x');
    MariaDbServer::shared().admin("CREATE DATABASE `" + longName + "`");
    const QByteArray otherName = longName.chopped(1) + "y";
    MariaDbServer::shared().admin("CREATE DATABASE `" + otherName + "`");
    MySqlConnection longOne;
    MySqlConnection otherOne;
    longOne.setConnectTimeout(10);
    longOne.setSettings(testSettings(longName));
    otherOne.setConnectTimeout(10);
    otherOne.setSettings(testSettings(otherName));
    {
        MigrationLock mine(longOne);
        MigrationLock theirs(otherOne);
        EXPECT_TRUE(mine.acquire(0s));
        EXPECT_TRUE(mine.confirm());
        EXPECT_TRUE(theirs.acquire(0s));
    }
    MariaDbServer::shared().admin("DROP DATABASE `" + longName + "`");
    MariaDbServer::shared().admin("DROP DATABASE `" + otherName + "`");
}

// The wait for another client's migration is bounded by the wait alone, not cut by the read time-out:
// it lasts the whole wait (a loaded machine may take longer, never shorter), then ends as a wait.
TEST_F(MigrationLockTest, AWaitLongerThanTheReadTimeOutEndsAsAWaitNotAsAFailure)
{
    db::ConnectionSecurity shortReads;
    shortReads.ioTimeoutSeconds = 1;
    second.setSecurity(shortReads);
    MigrationLock mine(first);
    MigrationLock theirs(second);
    ASSERT_TRUE(mine.acquire(0s));
    ASSERT_EQ(second.queryFirstField("SELECT 1"), "1"); // connected before the clock starts
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(theirs.acquire(4s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
    EXPECT_EQ(second.queryFirstField("SELECT 1"), "1");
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
