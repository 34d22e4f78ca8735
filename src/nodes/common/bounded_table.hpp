#pragma once
// A process-wide table of records that workflow runs share (sagas, saga
// steps, transactions...): sharded by key, each shard behind its own
// reader-writer lock, and bounded.
//
// A record counts as finished when the table's predicate says so; a finished
// record expires once it has stayed finished for the retention period and is
// dropped when room is needed. A record that is not finished is never
// dropped: when the table is full of them, a new key is refused with
// ResourceLimit and nothing already held changes. Replacing a record under a
// key it already has never needs room.
//
// No lock is held while a caller's function is not running: callers copy
// what they need out and await afterwards.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

struct TableLimits {
    std::size_t capacity = 100'000;
    std::chrono::steady_clock::duration retention = std::chrono::hours(1);
};

// Hash of a pair of texts that never confuses ("a:b", "c") with ("a", "b:c").
struct TextPairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
        const std::size_t a = std::hash<std::string>{}(key.first);
        const std::size_t b = std::hash<std::string>{}(key.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

template <class Key, class Record, class Hash = std::hash<Key>>
class BoundedTable {
public:
    using Clock = std::chrono::steady_clock;
    using Finished = std::function<bool(const Record&)>;

    BoundedTable(std::string name, TableLimits limits, Finished finished)
        : name_(std::move(name)), limits_(limits), finished_(std::move(finished)) {}

    // Stores `record` under `key`, replacing what is there; ResourceLimit
    // when the key is new and the table is full of unexpired records.
    NodeOutcome<base::Unit> put(const Key& key, Record record) {
        Shard& shard = shard_of(key);
        {
            std::unique_lock lock(shard.mutex);
            if (auto it = shard.map.find(key); it != shard.map.end()) {
                it->second = entry_of(std::move(record));
                return base::Unit{};
            }
        }
        if (!reserve()) return base::unexpected(full());
        std::unique_lock lock(shard.mutex);
        auto [it, inserted] = shard.map.insert_or_assign(key, entry_of(std::move(record)));
        if (!inserted) size_.fetch_sub(1);  // another writer added the key meanwhile
        return base::Unit{};
    }

    // `fn(const Record&)` under the shard's shared lock; nothing when absent.
    template <class F>
    auto read(const Key& key, F&& fn) const -> std::optional<std::invoke_result_t<F&, const Record&>> {
        const Shard& shard = shard_of(key);
        std::shared_lock lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) return std::nullopt;
        return fn(std::as_const(it->second.record));
    }

    // `fn(Record&)` under the shard's exclusive lock; nothing when absent.
    // The record's finished mark follows what `fn` left.
    template <class F>
    auto update(const Key& key, F&& fn) -> std::optional<std::invoke_result_t<F&, Record&>> {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) return std::nullopt;
        struct Remark {
            BoundedTable* table;
            Entry* entry;
            ~Remark() { table->mark(*entry); }
        } remark{this, &it->second};
        return fn(it->second.record);
    }

    // Removes the record under `key`; whether there was one.
    bool erase(const Key& key) {
        Shard& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        if (shard.map.erase(key) == 0) return false;
        size_.fetch_sub(1);
        return true;
    }

    bool contains(const Key& key) const {
        return read(key, [](const Record&) { return true; }).has_value();
    }
    std::size_t size() const noexcept { return size_.load(); }
    const TableLimits& limits() const noexcept { return limits_; }

    // The number of records for which `pred(record)` holds, shard by shard
    // under each shard's shared lock.
    template <class P>
    std::size_t count_if(P&& pred) const {
        std::size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [_, entry] : shard.map) n += pred(entry.record) ? 1 : 0;
        }
        return n;
    }

    // Copies of every record, shard by shard (an order of no meaning).
    std::vector<Record> snapshot() const {
        std::vector<Record> out;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [_, entry] : shard.map) out.push_back(entry.record);
        }
        return out;
    }

    // Drops every expired finished record; returns how many went.
    std::size_t prune() {
        const auto now = Clock::now();
        std::size_t dropped = 0;
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            for (auto it = shard.map.begin(); it != shard.map.end();) {
                // A record may have finished by the passing of time alone
                // (a deadline); its retention starts when that is seen.
                if (!it->second.finished_at && finished_(it->second.record)) it->second.finished_at = now;
                if (it->second.finished_at && now - *it->second.finished_at >= limits_.retention) {
                    it = shard.map.erase(it);
                    ++dropped;
                } else {
                    ++it;
                }
            }
        }
        size_.fetch_sub(dropped);
        return dropped;
    }

private:
    struct Entry {
        Record record;
        std::optional<Clock::time_point> finished_at;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Entry, Hash> map;
    };
    static constexpr std::size_t kShards = 16;

    Entry entry_of(Record record) const {
        Entry e{std::move(record), std::nullopt};
        if (finished_(e.record)) e.finished_at = Clock::now();
        return e;
    }
    void mark(Entry& e) const {
        if (!finished_(e.record)) e.finished_at.reset();
        else if (!e.finished_at) e.finished_at = Clock::now();
    }
    bool reserve() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::size_t now = size_.load();
            while (now < limits_.capacity) {
                if (size_.compare_exchange_weak(now, now + 1)) return true;
            }
            if (attempt == 0 && prune() == 0) return false;
        }
        return false;
    }
    NodeError full() const {
        return NodeError::resource_limit(name_, fmt::format("{} records", limits_.capacity));
    }
    Shard& shard_of(const Key& key) { return shards_[Hash{}(key) % kShards]; }
    const Shard& shard_of(const Key& key) const { return shards_[Hash{}(key) % kShards]; }

    std::string name_;
    TableLimits limits_;
    Finished finished_;
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> size_{0};
};

}  // namespace vantiro::nodes
