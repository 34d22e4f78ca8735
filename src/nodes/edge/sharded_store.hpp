#pragma once
// The process-wide stores of the edge family (data entries, migrations,
// clusters, state machines): a concurrent map from text keys to records,
// split into shards each behind its own reader-writer lock, with a capacity.
//
// Keys are spread over the shards and the shards' tables by SipHash keyed
// with values from the operating system's random source, drawn when the
// store is built; so the walk order of a listing differs between processes.
// No operation holds two shard locks at once.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/hash/keyed_text_hash.hpp"

namespace vantiro::nodes::edge {

// How many records one process-wide store holds at most.
inline constexpr std::size_t kStoreCapacity = 100'000;

using base::KeyedTextHash;

template <class Record>
class ShardedStore {
public:
    static constexpr std::size_t kShards = 16;

    explicit ShardedStore(std::size_t capacity = kStoreCapacity) : capacity_(capacity) {}
    ShardedStore(const ShardedStore&) = delete;
    ShardedStore& operator=(const ShardedStore&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }

    // f(const Record*) under the shard's read lock; null when absent.
    template <class F>
    auto read(std::string_view key, F&& f) const {
        const std::uint64_t h = hash_(key);
        const Shard& s = shard(h);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(Key{std::string(key), h});
        return f(it == s.map.end() ? static_cast<const Record*>(nullptr) : &it->second);
    }

    // f(Record*) under the shard's write lock; null when absent.
    template <class F>
    auto modify(std::string_view key, F&& f) {
        const std::uint64_t h = hash_(key);
        Shard& s = shard(h);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(Key{std::string(key), h});
        return f(it == s.map.end() ? static_cast<Record*>(nullptr) : &it->second);
    }

    // Writes make(const Record* current) under the key, in one step with the
    // read of the current record. Nothing (and nothing written) when the key
    // is new and the store is full (false).
    template <class Make>
    bool put(std::string_view key, Make&& make) {
        const std::uint64_t h = hash_(key);
        Shard& s = shard(h);
        std::unique_lock lock(s.mutex);
        Key k{std::string(key), h};
        auto it = s.map.find(k);
        if (it != s.map.end()) {
            it->second = make(static_cast<const Record*>(&it->second));
            return true;
        }
        if (!reserve_slot()) return false;
        s.map.emplace(std::move(k), make(static_cast<const Record*>(nullptr)));
        return true;
    }

    // True when a record was removed.
    bool erase(std::string_view key) {
        const std::uint64_t h = hash_(key);
        Shard& s = shard(h);
        std::unique_lock lock(s.mutex);
        if (s.map.erase(Key{std::string(key), h}) == 0) return false;
        count_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // f(key, const Record&) for every record, shard by shard under each
    // shard's read lock: no snapshot of the whole store, each key once.
    template <class F>
    void for_each(F&& f) const {
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, record] : s.map) f(std::string_view(k.text), record);
        }
    }

    // Records counted shard by shard.
    std::size_t count() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Key {
        std::string text;
        std::uint64_t hash;
        friend bool operator==(const Key& a, const Key& b) noexcept { return a.text == b.text; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(k.hash); }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Record, KeyHash> map;
    };

    const Shard& shard(std::uint64_t h) const noexcept { return shards_[(h >> 60) % kShards]; }
    Shard& shard(std::uint64_t h) noexcept { return shards_[(h >> 60) % kShards]; }

    bool reserve_slot() {
        std::size_t n = count_.load(std::memory_order_relaxed);
        while (n < capacity_) {
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    KeyedTextHash hash_;
    std::size_t capacity_;
    std::atomic<std::size_t> count_{0};
    std::array<Shard, kShards> shards_;
};

}  // namespace vantiro::nodes::edge
