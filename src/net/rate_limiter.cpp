#include "net/rate_limiter.h"

#include "common/error.h"

#include <algorithm>
#include <cmath>

namespace au::net {

namespace {

// A twentieth of a second's worth of bytes is read at once: fewer wake-ups at a high cap, and at a low
// one a pause short enough that a progress bar still moves smoothly.
constexpr std::int64_t kGrainsPerSecond = 20;
constexpr std::int64_t kMaxGrain = 64 * 1024;

} // namespace

RateLimiter::RateLimiter(std::int64_t bytesPerSecond, TimePoint now)
    : m_rate(bytesPerSecond)
    , m_grain(std::clamp<std::int64_t>(bytesPerSecond / kGrainsPerSecond, 1, kMaxGrain))
    , m_capacity(2 * m_grain)
    , m_filled(now)
{
    if (bytesPerSecond <= 0) {
        throw Failure("A transfer rate cap must be a positive number of bytes per second.");
    }
}

std::int64_t RateLimiter::threshold(std::int64_t want) const
{
    return std::min(want, m_grain);
}

double RateLimiter::tokensAt(TimePoint now) const
{
    const double elapsed = std::chrono::duration<double>(now - m_filled).count();
    return std::min(static_cast<double>(m_capacity), m_tokens + std::max(0.0, elapsed) * static_cast<double>(m_rate));
}

std::int64_t RateLimiter::take(std::int64_t want, TimePoint now)
{
    if (want <= 0) {
        return 0;
    }
    const std::scoped_lock lock(m_mutex);
    // Time does not run backwards for the bucket, whichever thread asks first.
    if (now > m_filled) {
        m_tokens = tokensAt(now);
        m_filled = now;
    }
    if (m_tokens < static_cast<double>(threshold(want))) {
        return 0;
    }
    const std::int64_t granted = std::min(want, static_cast<std::int64_t>(std::floor(m_tokens)));
    m_tokens -= static_cast<double>(granted);
    return granted;
}

void RateLimiter::giveBack(std::int64_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    const std::scoped_lock lock(m_mutex);
    m_tokens = std::min(static_cast<double>(m_capacity), m_tokens + static_cast<double>(bytes));
}

std::chrono::nanoseconds RateLimiter::delay(std::int64_t want, TimePoint now) const
{
    const std::scoped_lock lock(m_mutex);
    const double missing = static_cast<double>(threshold(std::max<std::int64_t>(want, 1))) - tokensAt(now);
    if (missing <= 0) {
        return std::chrono::nanoseconds::zero();
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(missing * 1e9 / static_cast<double>(m_rate))));
}

} // namespace au::net
