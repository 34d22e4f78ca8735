/*
 * Limits requests per key by counting them in fixed windows. A check first gives the purge a
 * chance to run, then finds or creates the key's counter word under its shard's lock, and finally
 * updates that word by compare-and-swap with no lock held. The words are held by shared_ptr, so
 * one stays alive for a running check even if the purge erases its entry.
 */
#include "auth/rate_limiter.hpp"

#include <limits>
#include <mutex>

#include "auth/jwt/claims.hpp"
#include "base/text/text_hash.hpp"

namespace vantiro::auth {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Example: start 100 and count 3 give 100 * 2^32 + 3; shifting right by 32 yields 100 again, and
// the low half yields 3.
constexpr std::uint64_t pack(std::uint32_t start, std::uint32_t count) {
    return (std::uint64_t{start} << 32) | count;
}

}  // namespace

// The mutex guards the map's structure, not the counter words, so counting needs it only to reach
// the word.
struct RateLimiter::Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>, base::TextHash, std::equal_to<>>
        map;
};

RateLimiter::RateLimiter(const AuthRateLimitConfig& config, Clock clock)
    : shards_(std::make_unique<std::array<Shard, kShards>>()),
      max_tracked_keys_(config.max_tracked_keys),
      clock_(std::move(clock)) {}

RateLimiter::~RateLimiter() = default;

std::uint64_t RateLimiter::now() const { return clock_ ? clock_() : jwt::unix_now(); }

void RateLimiter::maybe_purge(std::uint64_t window_secs) {
    if (tracked_.load(std::memory_order_relaxed) <= max_tracked_keys_) return;
    const std::uint64_t t = now();
    const std::uint64_t inserted = inserted_since_purge_.load(std::memory_order_relaxed);
    const bool due = last_purge_second_.load(std::memory_order_relaxed) != t ||
                     inserted >= std::max<std::uint64_t>(1, max_tracked_keys_ / 2);
    // The order matters: the flag is taken only when a purge is due, since this early return never
    // clears it. Threads that find it taken go on without waiting.
    if (!due || purging_.exchange(true, std::memory_order_acquire)) return;
    last_purge_second_.store(t, std::memory_order_relaxed);
    inserted_since_purge_.store(0, std::memory_order_relaxed);
    const auto now32 = static_cast<std::uint32_t>(t);
    for (auto& shard : *shards_) {
        std::unique_lock lock(shard.mutex);
        for (auto it = shard.map.begin(); it != shard.map.end();) {
            const auto start = static_cast<std::uint32_t>(it->second->load(std::memory_order_relaxed) >> 32);
            // Unsigned subtraction stays right when the 32-bit clock value wraps.
            if (static_cast<std::uint32_t>(now32 - start) >= window_secs) {
                it = shard.map.erase(it);
                tracked_.fetch_sub(1, std::memory_order_relaxed);
            } else {
                ++it;
            }
        }
    }
    purging_.store(false, std::memory_order_release);
}

RateLimitDecision RateLimiter::check(std::string_view key, std::uint64_t limit, std::uint64_t window_secs) {
    maybe_purge(window_secs);
    Shard& shard = (*shards_)[std::hash<std::string_view>{}(key) % kShards];
    std::shared_ptr<std::atomic<std::uint64_t>> state;
    {
        std::shared_lock lock(shard.mutex);
        if (auto it = shard.map.find(key); it != shard.map.end()) state = it->second;
    }
    if (!state) {
        const auto t = static_cast<std::uint32_t>(now());
        std::unique_lock lock(shard.mutex);
        // Another thread may have inserted the key between the two locks; its word is then used
        // and the null placeholder dropped.
        auto [it, inserted] = shard.map.try_emplace(std::string(key), nullptr);
        if (inserted) {
            // Starts at zero because the loop below counts this request too.
            it->second = std::make_shared<std::atomic<std::uint64_t>>(pack(t, 0));
            tracked_.fetch_add(1, std::memory_order_relaxed);
            inserted_since_purge_.fetch_add(1, std::memory_order_relaxed);
        }
        state = it->second;
    }

    const std::uint64_t t = now();
    const auto t32 = static_cast<std::uint32_t>(t);
    std::uint64_t cur = state->load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the window and count are judged afresh on each pass.
    while (true) {
        const auto start = static_cast<std::uint32_t>(cur >> 32);
        const auto count = static_cast<std::uint32_t>(cur);
        const std::uint32_t elapsed = t32 - start;
        // A window starting at 100 and lasting 60 is replaced at 160. A length of 0 opens a new
        // window on every request.
        if (elapsed >= window_secs) {
            if (state->compare_exchange_weak(cur, pack(t32, 1), std::memory_order_relaxed)) {
                // A new window is allowed only when the limit admits one request.
                return {limit, limit == 0 ? 0 : limit - 1, sat_add(t, window_secs), limit >= 1};
            }
            continue;
        }
        // Holds at the maximum, since wrapping to 0 would renew the allowance mid-window. Refused
        // requests are counted as well: with limit 2 the third gets next 3 and is refused.
        const std::uint32_t next = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
        if (state->compare_exchange_weak(cur, pack(start, next), std::memory_order_relaxed)) {
            const bool allowed = next <= limit;
            return {limit, allowed ? limit - next : 0, sat_add(start, window_secs), allowed};
        }
    }
}

}  // namespace vantiro::auth
