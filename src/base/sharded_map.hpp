#pragma once
// ShardedMap: a concurrent hash map from text keys to owned values, divided
// into shards that each sit behind their own reader-writer lock.
//
// Single-key operations lock one shard. Walks visit the shards one after
// another and hold each shard's lock only while visiting it, so a walk is no
// snapshot of the whole map: an entry written during the walk is seen when
// its shard has not been visited yet and missed when it has. The iteration
// order is not defined.
//
// Values go in and come out as copies; no reference to an entry escapes a
// lock. Any thread may call any operation.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text/text_hash.hpp"

namespace vantiro::base {

template <class T>
class ShardedMap {
public:
    static constexpr std::size_t kShardCount = 16;

    // Inserts or replaces the entry of `key` (last write wins).
    void insert(std::string key, T value) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        shard.entries.insert_or_assign(std::move(key), std::move(value));
    }

    // Inserts the entry of `key` only if there is none; `value` is moved from
    // only then. Whether it was inserted.
    bool insert_if_absent(std::string_view key, T&& value) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        if (shard.entries.find(key) != shard.entries.end()) return false;
        shard.entries.emplace(std::string(key), std::move(value));
        return true;
    }

    // Replaces the entry of `key` only if there is one; `value` is moved from
    // only then. Whether it was there.
    bool assign_existing(std::string_view key, T&& value) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return false;
        it->second = std::move(value);
        return true;
    }

    // Inserts or replaces the entry of `key`; a new key is stored only when
    // admit(), called under the shard's write lock, agrees. `value` is moved
    // from only when stored. Whether it was.
    template <class Admit>
    bool insert_or_assign_admitted(std::string_view key, T&& value, Admit&& admit) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it != shard.entries.end()) {
            it->second = std::move(value);
            return true;
        }
        if (!admit()) return false;
        shard.entries.emplace(std::string(key), std::move(value));
        return true;
    }

    std::optional<T> get(std::string_view key) const {
        const Shard& shard = shard_of(key);
        std::shared_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return std::nullopt;
        return it->second;
    }

    bool contains(std::string_view key) const {
        const Shard& shard = shard_of(key);
        std::shared_lock lock(shard.mutex);
        return shard.entries.find(key) != shard.entries.end();
    }

    // Whether an entry was there.
    bool erase(std::string_view key) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return false;
        shard.entries.erase(it);
        return true;
    }

    // Calls change(T*) under the shard's write lock with the entry of `key`,
    // or nullptr when there is none, and gives what it returns: a
    // read-modify-write of one entry that no other writer interleaves with.
    template <class Change>
    auto modify(std::string_view key, Change&& change) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        return change(it == shard.entries.end() ? static_cast<T*>(nullptr) : &it->second);
    }

    // Calls read(const T*) under the shard's read lock with the entry of
    // `key`, or nullptr when there is none, and gives what it returns.
    template <class Read>
    auto read(std::string_view key, Read&& read) const {
        const Shard& shard = shard_of(key);
        std::shared_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        return read(it == shard.entries.end() ? static_cast<const T*>(nullptr) : &it->second);
    }

    // Calls change(T&) under the shard's write lock with the entry of `key`,
    // first inserting a default-constructed one when there is none.
    template <class Change>
    auto modify_or_insert(std::string_view key, Change&& change) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        auto it = shard.entries.find(key);
        if (it == shard.entries.end()) it = shard.entries.emplace(std::string(key), T{}).first;
        return change(it->second);
    }

    // Removes the entry of `key` when drop(value) holds, under the shard's
    // write lock (so a replacement made meanwhile is judged, not lost).
    template <class Drop>
    bool erase_key_if(std::string_view key, Drop&& drop) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end() || !drop(it->second)) return false;
        shard.entries.erase(it);
        return true;
    }

    // Removes the entry of `key` when drop(value) holds, under the shard's
    // write lock, and gives it back: the caller destroys it after the lock.
    template <class Drop>
    std::optional<T> take_if(std::string_view key, Drop&& drop) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end() || !drop(it->second)) return std::nullopt;
        std::optional<T> taken(std::move(it->second));
        shard.entries.erase(it);
        return taken;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            n += shard.entries.size();
        }
        return n;
    }

    // Calls visit(key, value) for every entry, each shard under its read lock.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [key, value] : shard.entries) visit(key, value);
        }
    }

    // Removes every entry for which drop(value) holds, each shard under its
    // write lock; the number removed.
    template <class Drop>
    std::size_t erase_if(Drop&& drop) {
        std::size_t removed = 0;
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            removed += std::erase_if(shard.entries, [&](const auto& entry) { return drop(entry.second); });
        }
        return removed;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, T, TextHash, std::equal_to<>> entries;
    };

    Shard& shard_of(std::string_view key) { return shards_[TextHash{}(key) % kShardCount]; }
    const Shard& shard_of(std::string_view key) const { return shards_[TextHash{}(key) % kShardCount]; }

    std::array<Shard, kShardCount> shards_;
};

}  // namespace vantiro::base
