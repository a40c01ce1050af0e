// The token bucket behind the rate cap, on a clock the test moves.
#include "common/error.h"
#include "net/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using au::net::RateLimiter;
using namespace std::chrono_literals;

const RateLimiter::TimePoint t0{};

TEST(RateLimiterTest, GrantsNoMoreThanTimeHasEarned)
{
    RateLimiter limiter(20000, t0); // a grain of 1000 bytes, a bucket of 2000
    EXPECT_EQ(limiter.take(5000, t0), 0);
    EXPECT_EQ(limiter.delay(5000, t0), 50ms);
    // Less than a grain is not worth a read; a grain is.
    EXPECT_EQ(limiter.take(5000, t0 + 49ms), 0);
    EXPECT_EQ(limiter.take(5000, t0 + 50ms), 1000);
    EXPECT_EQ(limiter.take(5000, t0 + 50ms), 0);
    // A read smaller than a grain goes as soon as the bucket holds it.
    EXPECT_EQ(limiter.take(100, t0 + 55ms), 100);
    // Over a second, what was granted is the rate, however the reads fell.
    std::int64_t granted = 1100;
    for (auto t = t0 + 56ms; t <= t0 + 1050ms; t += 7ms) {
        granted += limiter.take(1 << 20, t);
    }
    EXPECT_GE(granted, 20000 - 1000);
    EXPECT_LE(granted, 20000 + 1000);
}

TEST(RateLimiterTest, APauseEarnsNoMoreThanTheBucketHolds)
{
    RateLimiter limiter(20000, t0);
    EXPECT_EQ(limiter.take(1 << 20, t0 + 1h), 2000);
    EXPECT_EQ(limiter.take(1 << 20, t0 + 1h), 0);
    // Bytes granted and not read go back, but never past the bucket's size.
    limiter.giveBack(1500);
    EXPECT_EQ(limiter.delay(1 << 20, t0 + 1h), 0ns);
    EXPECT_EQ(limiter.take(1 << 20, t0 + 1h), 1500);
    limiter.giveBack(1 << 20);
    EXPECT_EQ(limiter.take(1 << 20, t0 + 1h), 2000);
    // A clock read late on another thread does not take time back.
    EXPECT_EQ(limiter.take(1 << 20, t0), 0);
}

TEST(RateLimiterTest, GrainStaysWithinItsBounds)
{
    RateLimiter slow(5, t0); // one byte at a time, as soon as it is earned
    EXPECT_EQ(slow.delay(100, t0), 200ms);
    EXPECT_EQ(slow.take(100, t0 + 200ms), 1);
    RateLimiter fast(1LL << 30, t0); // reads of 64 KiB at most
    EXPECT_EQ(fast.take(1 << 20, t0 + 1s), 128 * 1024);
    EXPECT_THROW(RateLimiter(0, t0), au::Failure);
}

} // namespace
