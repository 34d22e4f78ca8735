#pragma once
// Per-caller fixed-window rate limiter.
//
// A concurrent table from caller key to one 64-bit window word (high 32
// bits: window start in Unix seconds; low 32 bits: requests counted in it).
// Counting is a compare-and-swap on that word outside any lock, so
// concurrent requests for one key are each counted once. When the table
// holds more than `max_tracked_keys` keys, expired windows are purged; the
// purge is amortised (at most once per clock second, or again once as many
// new keys as half the bound arrived), so a full table does not make every
// check scan it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantiro::auth {

struct AuthRateLimitConfig {
    // Number of tracked caller keys above which expired windows are purged.
    std::uint64_t max_tracked_keys = 10000;
    // Max requests per minute for authenticated users.
    std::uint32_t authenticated_rpm = 1000;
    // Max requests per minute for anonymous users.
    std::uint32_t anonymous_rpm = 60;
    // Burst size allowance, added to either per-minute budget.
    std::uint32_t burst_size = 50;
    // Retry-After of a refused request, seconds; 0 is taken as 1.
    std::uint32_t retry_after_secs = 60;

    std::uint32_t effective_retry_after_secs() const { return retry_after_secs == 0 ? 1 : retry_after_secs; }
};

struct RateLimitDecision {
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;
    std::uint64_t reset_at = 0;  // Unix second at which the window ends
    bool allowed = false;
};

class RateLimiter {
public:
    using Clock = std::function<std::uint64_t()>;  // Unix seconds

    explicit RateLimiter(const AuthRateLimitConfig& config, Clock clock = {});
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Counts one request for `key`. A limit of 0 refuses every request.
    RateLimitDecision check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs);

    std::size_t tracked_keys() const { return tracked_.load(std::memory_order_relaxed); }

private:
    struct Shard;
    static constexpr std::size_t kShards = 64;

    std::uint64_t now() const;
    void maybe_purge(std::uint64_t window_secs);

    std::unique_ptr<std::array<Shard, kShards>> shards_;
    std::uint64_t max_tracked_keys_;
    Clock clock_;
    std::atomic<std::size_t> tracked_{0};
    std::atomic<std::uint64_t> inserted_since_purge_{0};
    std::atomic<std::uint64_t> last_purge_second_{~std::uint64_t{0}};
    std::atomic<bool> purging_{false};
};

}  // namespace vantiro::auth
