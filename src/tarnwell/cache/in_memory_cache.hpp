#pragma once
// InMemoryCacheBackend: the query cache kept in the process, a concurrent map
// from key text to entry split into shards that each sit behind their own
// reader-writer lock. Keys are hashed with SipHash keyed at random per
// backend, so record ids chosen by outside callers cannot be made to pile
// into one bucket.
//
// An entry lives `ttl` after its write (a `ttl` of zero: for ever); from its
// expiry instant on it counts as absent and the next look at it removes it.
// The backend holds about `max_entries` entries: a write that finds it full
// first removes the expired entries and then, if it is still full, the
// oldest live ones (lowest versions), an eighth of the bound at a time, so
// the work of making room is spread over many writes. The count is kept
// under the shard locks and is exact between operations.
//
// Single-key operations lock one shard. invalidate_model and the purges
// visit the shards one after another and never hold two locks at once; an
// entry written into an already visited shard meanwhile survives them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/hash/keyed_text_hash.hpp"
#include "tarnwell/cache/cache_backend.hpp"

namespace vantiro::tarnwell {

class InMemoryCacheBackend final : public CacheBackend {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kDefaultMaxEntries = 10'000;
    static constexpr std::chrono::seconds kDefaultTtl{60};

    // `clock` defaults to the monotonic clock (tests inject their own).
    explicit InMemoryCacheBackend(std::size_t max_entries = kDefaultMaxEntries,
                                  std::chrono::nanoseconds ttl = kDefaultTtl, Clock clock = {});
    ~InMemoryCacheBackend() override;
    InMemoryCacheBackend(const InMemoryCacheBackend&) = delete;
    InMemoryCacheBackend& operator=(const InMemoryCacheBackend&) = delete;

    // "InMemoryCacheBackend { entries: {...}, ttl: .., max_entries: .., version_counter: .. }".
    std::string debug() const override;
    Op<std::optional<CachedEntry>> get(QueryCacheKey key) override;
    Op<std::uint64_t> set(QueryCacheKey key, core::Value value) override;
    Op<CasOutcome> compare_and_set(QueryCacheKey key, core::Value value, std::optional<std::uint64_t> expected) override;
    Op<base::Unit> invalidate(QueryCacheKey key) override;
    Op<std::size_t> invalidate_model(std::string model, std::optional<std::string> tenant) override;

    // The same operations on key texts, completing at once on the calling thread.
    std::optional<CachedEntry> get_now(std::string_view key);
    std::uint64_t set_now(std::string key, core::Value value);
    CasOutcome compare_and_set_now(std::string key, core::Value value, std::optional<std::uint64_t> expected);
    void invalidate_now(std::string_view key);
    std::size_t invalidate_model_now(std::string_view model, std::optional<std::string_view> tenant);

    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::size_t max_entries() const noexcept { return max_entries_; }
    std::chrono::nanoseconds ttl() const noexcept { return ttl_; }

private:
    struct Entry {
        std::uint64_t version = 0;
        core::Value value;
        std::optional<std::chrono::steady_clock::time_point> expires_at;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, Entry, base::KeyedTextHash, std::equal_to<>> entries;
        explicit Shard(const base::KeyedTextHash& hash) : entries(0, hash) {}
    };

    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    std::optional<std::chrono::steady_clock::time_point> expiry_from(std::chrono::steady_clock::time_point at) const;
    static bool expired(const Entry& e, std::chrono::steady_clock::time_point at) {
        return e.expires_at && *e.expires_at <= at;
    }
    Shard& shard_of(std::string_view key) const;
    std::uint64_t next_version() { return version_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void make_room();
    std::size_t purge_expired();
    void evict_oldest(std::size_t target);

    std::size_t max_entries_;
    std::chrono::nanoseconds ttl_;
    Clock clock_;
    base::KeyedTextHash hash_;
    std::size_t shard_mask_ = 0;
    std::unique_ptr<std::unique_ptr<Shard>[]> shards_;
    std::atomic<std::uint64_t> version_counter_{0};
    std::atomic<std::size_t> count_{0};
    std::mutex room_mutex_;
};

}  // namespace vantiro::tarnwell
