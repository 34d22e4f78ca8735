#pragma once
// The Redis store of the node library's Redis family. No server is involved:
// InMemoryRedisBackend answers a fixed subset of Redis commands from process
// memory with Redis-like results, and one instance is shared by every Redis
// node made through one registry.
//
// Commands: SET GET DEL TTL EXISTS EXPIRE KEYS MGET MSET (key space), PUBLISH
// SUBSCRIBE (channels), XADD XLEN XRANGE XREAD XGROUP XREADGROUP (streams).
// Command names and keywords match case-insensitively (full Unicode
// upper-casing); keys, channel and stream names are exact byte strings.
//
// Thread-safety: any number of threads may call execute at once. The key
// space, the channels, the stream id counter, the streams and the consumer
// groups each have their own lock; a command holds the key-space lock alone,
// or the channels lock alone, or stream locks in the order counter, streams,
// groups; so each command is atomic on the part it touches and no lock is held
// once execute returns, on any path.
//
// Every part is bounded (RedisLimits): a command that would grow a full part
// fails with ResourceLimit and changes nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash/keyed_text_hash.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/redis/stream_selection.hpp"

namespace vantiro::nodes::redis {

// The command executor the Redis nodes hold.
class RedisBackend {
public:
    virtual ~RedisBackend() = default;
    // Runs one command to completion inside the call (it never waits for
    // anything but its own short locks) and gives the reply. Errors are
    // ExecutionFailed with a short message (unknown command, too few
    // arguments, bad keyword, missing group), InvalidInput when an argument
    // that must be text is not a scalar, ResourceLimit when the store is full.
    virtual NodeOutcome<core::Value> execute(std::string_view command, core::ValueArray args) = 0;
};

struct RedisLimits {
    // Live keys in the key space (expired keys are swept before a new key is
    // refused).
    std::size_t max_keys = 100'000;
    // Channels with messages waiting, and the messages waiting on all of them.
    std::size_t max_channels = 10'000;
    std::size_t max_queued_messages = 100'000;
    // Streams, entries over all streams (streams are never trimmed), and
    // consumer groups over all streams.
    std::size_t max_streams = 10'000;
    std::size_t max_stream_entries = 1'000'000;
    std::size_t max_groups = 10'000;
};

struct RedisOptions {
    RedisLimits limits;
    // The clock of key expiry; tests give their own.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class InMemoryRedisBackend final : public RedisBackend {
public:
    explicit InMemoryRedisBackend(RedisOptions options = {});
    InMemoryRedisBackend(const InMemoryRedisBackend&) = delete;
    InMemoryRedisBackend& operator=(const InMemoryRedisBackend&) = delete;

    NodeOutcome<core::Value> execute(std::string_view command, core::ValueArray args) override;

private:
    using Clock = std::chrono::steady_clock;
    template <class T>
    using TextMap = std::unordered_map<std::string, T, base::KeyedTextHash, std::equal_to<>>;

    struct KeyEntry {
        core::Value value;
        std::optional<Clock::time_point> expires_at;  // none: the key lives until DEL
    };

    // The commands, by name; each gets at least its minimum of arguments.
    // Key space.
    NodeOutcome<core::Value> set(core::ValueArray& args);
    NodeOutcome<core::Value> get(core::ValueArray& args);
    NodeOutcome<core::Value> del(core::ValueArray& args);
    NodeOutcome<core::Value> ttl(core::ValueArray& args);
    NodeOutcome<core::Value> exists(core::ValueArray& args);
    NodeOutcome<core::Value> expire(core::ValueArray& args);
    NodeOutcome<core::Value> keys(core::ValueArray& args);
    NodeOutcome<core::Value> mget(core::ValueArray& args);
    NodeOutcome<core::Value> mset(core::ValueArray& args);
    // Channels.
    NodeOutcome<core::Value> publish(core::ValueArray& args);
    NodeOutcome<core::Value> subscribe(core::ValueArray& args);
    // Streams and consumer groups.
    NodeOutcome<core::Value> xadd(core::ValueArray& args);
    NodeOutcome<core::Value> xlen(core::ValueArray& args);
    NodeOutcome<core::Value> xrange(core::ValueArray& args);
    NodeOutcome<core::Value> xread(core::ValueArray& args);
    NodeOutcome<core::Value> xgroup(core::ValueArray& args);
    NodeOutcome<core::Value> xreadgroup(core::ValueArray& args);

    // Under keys_mutex_: the live entry of `key`, dropping it when expired.
    KeyEntry* live_key(std::string_view key, Clock::time_point now);
    // Under keys_mutex_: stores `value` under `key`, replacing any earlier
    // value and expiry; a new key in a full key space sweeps the expired
    // ones, then fails.
    NodeOutcome<base::Unit> store_key(std::string key, core::Value value, Clock::time_point now,
                                      std::optional<Clock::time_point> expires_at);

    RedisOptions options_;

    std::mutex counter_mutex_;
    std::uint64_t counter_ = 0;  // guarded by counter_mutex_

    std::mutex keys_mutex_;
    TextMap<KeyEntry> keys_;  // guarded by keys_mutex_

    std::mutex channels_mutex_;
    TextMap<std::deque<core::Value>> channels_;  // guarded by channels_mutex_
    std::size_t queued_messages_ = 0;            // guarded by channels_mutex_

    std::mutex streams_mutex_;
    TextMap<std::vector<StreamEntry>> streams_;  // guarded by streams_mutex_
    std::size_t stream_entries_ = 0;             // guarded by streams_mutex_

    std::mutex groups_mutex_;
    // stream name -> group name -> number of the last entry delivered
    TextMap<TextMap<std::uint64_t>> groups_;  // guarded by groups_mutex_
    std::size_t group_count_ = 0;             // guarded by groups_mutex_
};

}  // namespace vantiro::nodes::redis
