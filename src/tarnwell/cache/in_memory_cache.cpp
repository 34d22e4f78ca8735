/*
 * Keeps cached values in hash-selected shards and answers each awaited operation by rendering the
 * key to text and calling its direct counterpart on the calling thread. A write first makes room,
 * then draws its version, and only then locks its shard; making room locks shards itself, so it
 * can't run under a shard lock. Single-key operations move a displaced value into a local that
 * outlives the lock, so a large value is destroyed without holding up the shard. The entry count
 * changes together with the map, under the shard's lock, while writers read it without a lock to
 * decide whether room is needed.
 */
#include "tarnwell/cache/in_memory_cache.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/debug/debug_text.hpp"
#include "core/value_debug.hpp"

namespace vantiro::tarnwell {

namespace {

// The result must be a power of two, because the constructor turns it into a bit mask; both clamp
// bounds are powers of two as well. Six cores give 24, rounded up to 32 shards. An unknown core
// count is reported as 0 and taken as 1.
std::size_t shard_count() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(std::bit_ceil(cores * 4), 4, 256);
}

}  // namespace

// A bound of 0 is raised to 1, and a negative ttl becomes 0, which means entries never expire.
// Every shard gets the same keyed hash that picks the shard, so lookups agree on both levels.
InMemoryCacheBackend::InMemoryCacheBackend(std::size_t max_entries, std::chrono::nanoseconds ttl, Clock clock)
    : max_entries_(std::max<std::size_t>(1, max_entries)),
      ttl_(std::max(ttl, std::chrono::nanoseconds(0))),
      clock_(std::move(clock)) {
    const std::size_t n = shard_count();
    shard_mask_ = n - 1;
    shards_ = std::make_unique<std::unique_ptr<Shard>[]>(n);
    for (std::size_t i = 0; i < n; ++i) shards_[i] = std::make_unique<Shard>(hash_);
}

InMemoryCacheBackend::~InMemoryCacheBackend() = default;

InMemoryCacheBackend::Shard& InMemoryCacheBackend::shard_of(std::string_view key) const {
    // The high bits choose the shard; the table inside it uses the low ones.
    return *shards_[(hash_(key) >> 40) & shard_mask_];
}

std::optional<std::chrono::steady_clock::time_point> InMemoryCacheBackend::expiry_from(
    std::chrono::steady_clock::time_point at) const {
    if (ttl_.count() == 0) return std::nullopt;
    return at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl_);
}

// A hit needs only the shared lock, and the value is copied while it is held, since a writer may
// replace the entry right after. A shared lock can't be upgraded, so removing an expired entry
// means letting go and locking again.
std::optional<CachedEntry> InMemoryCacheBackend::get_now(std::string_view key) {
    Shard& shard = shard_of(key);
    const auto at = now();
    std::uint64_t stale_version = 0;
    {
        std::shared_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return std::nullopt;
        if (!expired(it->second, at)) return CachedEntry{it->second.value, it->second.version};
        stale_version = it->second.version;
    }
    // Remove the expired entry only if it is still the one looked at: a write
    // made between the two locks stays.
    core::Value released;
    {
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it != shard.entries.end() && it->second.version == stale_version) {
            released = std::move(it->second.value);
            shard.entries.erase(it);
            count_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    return std::nullopt;
}

std::uint64_t InMemoryCacheBackend::set_now(std::string key, core::Value value) {
    // Must come before the shard lock is taken: it may lock every shard in turn, this one
    // included, and the mutex is not recursive.
    make_room();
    const std::uint64_t version = next_version();
    const auto expires = expiry_from(now());
    Shard& shard = shard_of(key);
    core::Value released;
    {
        std::unique_lock lock(shard.mutex);
        // The shard was chosen above while the key was still intact. For an existing key only the
        // value is swapped out, and the count stays as it is.
        auto [it, inserted] = shard.entries.try_emplace(std::move(key));
        if (inserted) {
            count_.fetch_add(1, std::memory_order_relaxed);
        } else {
            released = std::move(it->second.value);
        }
        it->second = Entry{version, std::move(value), expires};
    }
    return version;
}

// Decides under one exclusive lock, so no other write can slip between the comparison and the
// store. With a live entry at version 7, expecting 5 or expecting nothing gives Conflict with 7,
// while expecting 7 stores the value under the newly drawn version.
CasOutcome InMemoryCacheBackend::compare_and_set_now(std::string key, core::Value value,
                                                     std::optional<std::uint64_t> expected) {
    make_room();
    const std::uint64_t version = next_version();
    const auto at = now();
    Shard& shard = shard_of(key);
    // Declared before the lock, so it is destroyed after the lock is released, on every return
    // path.
    core::Value released;
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    const bool live = it != shard.entries.end() && !expired(it->second, at);
    if (live && (!expected || it->second.version != *expected)) {
        return CasOutcome{CasOutcome::Kind::Conflict, it->second.version};
    }
    if (!live && expected) {
        if (it != shard.entries.end()) {
            released = std::move(it->second.value);
            shard.entries.erase(it);
            count_.fetch_sub(1, std::memory_order_relaxed);
        }
        return CasOutcome{CasOutcome::Kind::Missing, 0};
    }
    // Three cases get here: an empty slot or an expired entry with nothing expected, and a live
    // entry of the expected version. Only the empty slot adds to the count.
    if (it == shard.entries.end()) {
        it = shard.entries.emplace(std::move(key), Entry{}).first;
        count_.fetch_add(1, std::memory_order_relaxed);
    } else {
        released = std::move(it->second.value);
    }
    it->second = Entry{version, std::move(value), expiry_from(at)};
    return CasOutcome{CasOutcome::Kind::Stored, version};
}

void InMemoryCacheBackend::invalidate_now(std::string_view key) {
    Shard& shard = shard_of(key);
    core::Value released;
    std::unique_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return;
    released = std::move(it->second.value);
    shard.entries.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t InMemoryCacheBackend::invalidate_model_now(std::string_view model, std::optional<std::string_view> tenant) {
    // The colons on both sides keep model "Order" from matching "OrderItem". Without a tenant the
    // pattern finds the model's entries under all tenants. Keys of one model are spread by hash,
    // so every shard has to be searched.
    const std::string pattern = tenant ? fmt::format(":{}:{}:", *tenant, model) : fmt::format(":{}:", model);
    std::size_t removed = 0;
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        Shard& shard = *shards_[i];
        std::unique_lock lock(shard.mutex);
        const std::size_t n = std::erase_if(
            shard.entries, [&](const auto& entry) { return entry.first.find(pattern) != std::string::npos; });
        count_.fetch_sub(n, std::memory_order_relaxed);
        removed += n;
    }
    return removed;
}

void InMemoryCacheBackend::make_room() {
    if (count_.load(std::memory_order_relaxed) < max_entries_) return;
    // One writer makes room at a time; the others write on (the bound may be
    // passed by a few entries for a moment rather than every writer waiting).
    std::unique_lock room(room_mutex_, std::try_to_lock);
    if (!room.owns_lock()) return;
    // Checked again because another writer may have finished making room between the first check
    // and taking the mutex.
    if (count_.load(std::memory_order_relaxed) < max_entries_) return;
    purge_expired();
    if (count_.load(std::memory_order_relaxed) < max_entries_) return;
    // A bound of 10000 is brought down to 8750. Below 8 the division gives 0, so at least one
    // place is freed: a bound of 5 goes down to 4.
    evict_oldest(max_entries_ - std::max<std::size_t>(1, max_entries_ / 8));
}

std::size_t InMemoryCacheBackend::purge_expired() {
    const auto at = now();
    std::size_t removed = 0;
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        Shard& shard = *shards_[i];
        std::unique_lock lock(shard.mutex);
        const std::size_t n =
            std::erase_if(shard.entries, [&](const auto& entry) { return expired(entry.second, at); });
        count_.fetch_sub(n, std::memory_order_relaxed);
        removed += n;
    }
    return removed;
}

// Age is the version of the last write, so reading an entry does not protect it from eviction. The
// first pass collects versions under shared locks and the second removes entries under exclusive
// ones.
void InMemoryCacheBackend::evict_oldest(std::size_t target) {
    std::vector<std::uint64_t> versions;
    versions.reserve(count_.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        const Shard& shard = *shards_[i];
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) versions.push_back(entry.version);
    }
    if (versions.size() <= target) return;
    // At least 1 after the return above, so the index below can't wrap. With 10003 versions and a
    // target of 8750 the excess is 1253, and the element at index 1252 is the cutoff.
    const std::size_t excess = versions.size() - target;
    std::nth_element(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(excess - 1), versions.end());
    // Versions are unique, so exactly the `excess` oldest are at or below it;
    // entries written since the walk have higher versions and stay.
    const std::uint64_t newest_evicted = versions[excess - 1];
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        Shard& shard = *shards_[i];
        std::unique_lock lock(shard.mutex);
        const std::size_t n = std::erase_if(
            shard.entries, [&](const auto& entry) { return entry.second.version <= newest_evicted; });
        count_.fetch_sub(n, std::memory_order_relaxed);
    }
}

std::string InMemoryCacheBackend::debug() const {
    // Sorted by key, so the output does not depend on the random hash or the shard count. Shards
    // are read one at a time, and expired entries not yet removed are listed too.
    std::map<std::string, std::string> entries;
    for (std::size_t i = 0; i <= shard_mask_; ++i) {
        const Shard& shard = *shards_[i];
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) {
            std::string text;
            {
                debug::RecordWriter w(text, "Entry");
                w.field("version", entry.version);
                w.field_with("value", [&](std::string& out) { core::append_value_debug(out, entry.value); });
                w.field_with("expires_at", [&](std::string& out) {
                    if (!entry.expires_at) {
                        out += "None";
                        return;
                    }
                    const auto since = entry.expires_at->time_since_epoch();
                    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
                    // The part left after whole seconds: 12.5 s prints as tv_sec 12 and tv_nsec
                    // 500000000.
                    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
                    out += fmt::format("Some(Instant {{ tv_sec: {}, tv_nsec: {} }})", secs.count(), nanos.count());
                });
            }
            entries.emplace(key, std::move(text));
        }
    }
    std::string out;
    {
        debug::RecordWriter w(out, "InMemoryCacheBackend");
        w.field_with("entries", [&](std::string& o) {
            o += '{';
            bool first = true;
            for (const auto& [key, text] : entries) {
                if (!first) o += ", ";
                first = false;
                debug::write_text(o, key);
                o += ": ";
                o += text;
            }
            o += '}';
        });
        w.field("ttl", ttl_);
        w.field("max_entries", max_entries_);
        w.field("version_counter", version_counter_.load(std::memory_order_relaxed));
    }
    return out;
}

CacheBackend::Op<std::optional<CachedEntry>> InMemoryCacheBackend::get(QueryCacheKey key) {
    co_return get_now(key.to_text());
}

CacheBackend::Op<std::uint64_t> InMemoryCacheBackend::set(QueryCacheKey key, core::Value value) {
    co_return set_now(key.to_text(), std::move(value));
}

CacheBackend::Op<CasOutcome> InMemoryCacheBackend::compare_and_set(QueryCacheKey key, core::Value value,
                                                                   std::optional<std::uint64_t> expected) {
    co_return compare_and_set_now(key.to_text(), std::move(value), expected);
}

CacheBackend::Op<base::Unit> InMemoryCacheBackend::invalidate(QueryCacheKey key) {
    invalidate_now(key.to_text());
    co_return base::Unit{};
}

CacheBackend::Op<std::size_t> InMemoryCacheBackend::invalidate_model(std::string model,
                                                                     std::optional<std::string> tenant) {
    // The views point into the parameters, which the coroutine frame owns until the operation
    // completes.
    std::optional<std::string_view> t;
    if (tenant) t = *tenant;
    co_return invalidate_model_now(model, t);
}

}  // namespace vantiro::tarnwell
