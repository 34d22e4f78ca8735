#pragma once
// A token bucket: `capacity` tokens, one more every `period` up to the
// capacity, starting full. Safe for concurrent takers.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace vantiro::nodes::http {

inline constexpr std::string_view kRateLimiterName = "vantiro-token-bucket";

struct BucketSettings {
    std::uint32_t capacity = 1;
    std::chrono::nanoseconds period{1'000'000'000};
    friend bool operator==(const BucketSettings&, const BucketSettings&) = default;
};

// The settings of a rate R per second and a burst N: R rounded up and
// clamped to 0..2^32-1 (NaN as 0); a period of 1 s for 0 or 1, else
// 1e9 / rate nanoseconds (at least 1); a burst of 0 counts as 1.
BucketSettings bucket_settings(double rate, std::uint32_t burst);

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    explicit TokenBucket(BucketSettings settings, Clock::time_point now = Clock::now())
        : settings_(settings), tokens_(settings.capacity), last_(now) {}

    // Takes one token if there is one.
    bool try_take(Clock::time_point now = Clock::now());
    // Remakes the bucket (full) when `settings` differ from its own.
    void reset_if_changed(const BucketSettings& settings, Clock::time_point now = Clock::now());

private:
    void refill(Clock::time_point now);

    std::mutex mutex_;
    BucketSettings settings_;
    std::uint64_t tokens_;
    Clock::time_point last_;
};

}  // namespace vantiro::nodes::http
