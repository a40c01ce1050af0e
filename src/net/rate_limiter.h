#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace au::net {

// A cap on the bytes per second that every data connection sharing this object reads, together: a
// token bucket. Time fills the bucket at the cap; a reader takes bytes from it before it reads, and one
// that is granted nothing leaves the data in its socket, so that TCP holds the server back instead of
// the bytes piling up here. The bucket holds little (a twentieth of a second's worth, at most 64 KiB,
// and twice that after a pause), so a transfer never runs ahead of the cap by more than that.
//
// Safe to share between sessions on different threads.
class RateLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // bytesPerSecond must be positive; a download without a cap has no limiter.
    explicit RateLimiter(std::int64_t bytesPerSecond, TimePoint now = std::chrono::steady_clock::now());

    [[nodiscard]] std::int64_t bytesPerSecond() const { return m_rate; }

    // Takes up to want bytes from the bucket and returns how many: nothing while the bucket holds less
    // than a worthwhile read (want, or the bucket's grain when want is larger), so that reads stay large.
    [[nodiscard]] std::int64_t take(std::int64_t want, TimePoint now = std::chrono::steady_clock::now());
    // Returns bytes that take() granted and the socket did not have.
    void giveBack(std::int64_t bytes);
    // How long until take(want) grants something.
    [[nodiscard]] std::chrono::nanoseconds delay(std::int64_t want,
                                                 TimePoint now = std::chrono::steady_clock::now()) const;

private:
    [[nodiscard]] std::int64_t threshold(std::int64_t want) const;
    [[nodiscard]] double tokensAt(TimePoint now) const;

    const std::int64_t m_rate;
    const std::int64_t m_grain;    // the read that is worth waking up for
    const std::int64_t m_capacity; // what the bucket holds at most
    mutable std::mutex m_mutex;
    double m_tokens = 0;
    TimePoint m_filled; // when m_tokens was last brought up to date
};

} // namespace au::net
