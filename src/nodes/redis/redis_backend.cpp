// InMemoryRedisBackend: command matching and the key-space and channel
// commands (the stream commands are in redis_streams.cpp).
#include "nodes/redis/redis_backend.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "nodes/redis/redis_errors.hpp"

namespace vantiro::nodes::redis {

using core::Value;
using core::ValueArray;

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines further out than this are taken as this far: about a century,
// far below where the clock's arithmetic would overflow.
constexpr std::int64_t kMaxExpireSeconds = 100LL * 365 * 24 * 3600;

// An expiry amount: an Integer, or a String holding a decimal integer.
std::optional<std::int64_t> expiry_amount(const Value& v) {
    // An Integer passes with its sign. What zero or a negative amount means is left to the
    // callers: SET refuses it, EXPIRE deletes the key.
    if (v.is_int()) return v.as_int();
    if (!v.is_string()) return std::nullopt;
    const std::string_view s = v.as_string();
    std::int64_t n = 0;
    // from_chars accepts a leading minus but no plus sign or blanks, and reports a number too big
    // for 64 bits through ec. The check on end refuses trailing text: "10" gives 10, while "10s"
    // stops at the "s" and gives nothing.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
}

Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds amount) {
    // The cap comes before the addition, so a huge PX amount cannot overflow the time point. Both
    // sides of std::min must have the same type, hence the cap in milliseconds.
    return now + std::min(amount, std::chrono::milliseconds(std::chrono::seconds(kMaxExpireSeconds)));
}

// The expiry options of SET after the value ("EX seconds" or "PX
// milliseconds"; the later one wins). Other options are ignored.
NodeOutcome<std::optional<std::chrono::milliseconds>> set_expiry(const ValueArray& args) {
    std::optional<std::chrono::milliseconds> expiry;
    // Options begin at index 2, after the key and the value. The bound i + 1 < args.size() keeps
    // args[i + 1] inside the array once an option name has matched.
    for (std::size_t i = 2; i + 1 < args.size(); ++i) {
        if (!args[i].is_string()) continue;
        const std::string option = unicode_upper(args[i].as_string());
        if (option != "EX" && option != "PX") continue;
        const auto amount = expiry_amount(args[i + 1]);
        if (!amount || *amount <= 0) return base::unexpected(failed("invalid expire time in 'SET' command"));
        // Seconds are capped before the conversion, which multiplies by 1000 and would overflow
        // for amounts near the 64-bit limit: "EX 10" becomes 10000 ms. A PX amount is not
        // multiplied here, and deadline_after caps it later.
        expiry = option == "EX" ? std::chrono::milliseconds(std::chrono::seconds(std::min(*amount, kMaxExpireSeconds)))
                                : std::chrono::milliseconds(*amount);
        // Steps over the amount, so that it is not read as an option name. In "EX 10 PX 500" the
        // index goes from 2 to 3 here and to 4 by the loop, which is where "PX" stands.
        ++i;
    }
    // An empty optional inside a successful outcome means that no expiry was asked for; callers
    // must test the outcome first and the optional second.
    return expiry;
}

}  // namespace

// The key-space commands call options_.now before they take keys_mutex_, so a clock supplied here
// must bear calls from several threads at once.
InMemoryRedisBackend::InMemoryRedisBackend(RedisOptions options) : options_(std::move(options)) {}

NodeOutcome<Value> InMemoryRedisBackend::execute(std::string_view command, ValueArray args) {
    struct Command {
        std::string_view name;
        std::size_t min_args;
        std::string_view too_few;
        NodeOutcome<Value> (InMemoryRedisBackend::*run)(ValueArray&);
    };
    using B = InMemoryRedisBackend;
    // The array size must match the number of rows. With fewer rows than the size, the remaining
    // entries would be value-initialized: an empty name, a minimum of 0 and a null run pointer,
    // which an empty command name would match and call. A new command needs a row here, a larger
    // size and a handler of the same signature.
    static constexpr std::array<Command, 17> kCommands = {{
        {"SET", 2, "SET requires at least 2 arguments: key value", &B::set},
        {"GET", 1, "GET requires 1 argument: key", &B::get},
        {"DEL", 1, "DEL requires at least 1 argument: key", &B::del},
        {"TTL", 1, "TTL requires 1 argument: key", &B::ttl},
        {"EXISTS", 1, "EXISTS requires at least 1 argument: key", &B::exists},
        {"EXPIRE", 2, "EXPIRE requires 2 arguments: key seconds", &B::expire},
        {"KEYS", 1, "KEYS requires 1 argument: pattern", &B::keys},
        {"MGET", 1, "MGET requires at least 1 argument: key", &B::mget},
        {"MSET", 2, "MSET requires an even number of arguments: key value [key value ...]", &B::mset},
        {"PUBLISH", 2, "PUBLISH requires 2 arguments: channel message", &B::publish},
        {"SUBSCRIBE", 1, "SUBSCRIBE requires 1 argument: channel", &B::subscribe},
        {"XADD", 4, "XADD requires at least 4 arguments: stream * field value", &B::xadd},
        {"XLEN", 1, "XLEN requires 1 argument: stream", &B::xlen},
        {"XRANGE", 3, "XRANGE requires 3 arguments: stream start end", &B::xrange},
        {"XREAD", 5, "XREAD requires at least 5 arguments: COUNT count STREAMS stream id", &B::xread},
        {"XGROUP", 4, "XGROUP CREATE requires 4 arguments: CREATE stream group id", &B::xgroup},
        {"XREADGROUP", 8, "XREADGROUP requires 8 arguments: GROUP group consumer COUNT count STREAMS stream id",
         &B::xreadgroup},
    }};
    const std::string name = unicode_upper(command);
    for (const Command& c : kCommands) {
        if (c.name != name) continue;
        // The handlers index args up to this minimum without checking again, so lowering a minimum
        // in the table can make them read past the end. Only the lower bound is checked: GET with
        // two arguments reads the first and ignores the other.
        if (args.size() < c.min_args) return base::unexpected(failed(std::string(c.too_few)));
        // args is execute's own by-value parameter, so a handler may move values out of it.
        return (this->*c.run)(args);
    }
    return base::unexpected(failed(fmt::format("unsupported Redis command: {}", name)));
}

InMemoryRedisBackend::KeyEntry* InMemoryRedisBackend::live_key(std::string_view key, Clock::time_point now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return nullptr;
    // A deadline equal to now already counts as passed. Expiry is lazy: an expired entry stays in
    // the map until a lookup like this one or a sweep removes it.
    if (it->second.expires_at && *it->second.expires_at <= now) {
        keys_.erase(it);
        return nullptr;
    }
    // The pointer leads into keys_, so it holds only while keys_mutex_ is held and the entry is
    // not erased.
    return &it->second;
}

NodeOutcome<base::Unit> InMemoryRedisBackend::store_key(std::string key, Value value, Clock::time_point now,
                                                        std::optional<Clock::time_point> expires_at) {
    // Replacing an entry does not grow the map, so it works even when the key space is full. An
    // expired entry under the same key is simply overwritten, its old deadline included.
    if (auto it = keys_.find(key); it != keys_.end()) {
        it->second = KeyEntry{std::move(value), expires_at};
        return base::Unit{};
    }
    if (keys_.size() >= options_.limits.max_keys) {
        // The sweep visits the whole map, so it runs only when a new key meets a full key space.
        // The size is tested again afterwards, because there may have been nothing expired to
        // remove.
        std::erase_if(keys_, [now](const auto& kv) { return kv.second.expires_at && *kv.second.expires_at <= now; });
        if (keys_.size() >= options_.limits.max_keys) {
            return base::unexpected(store_full("key space", options_.limits.max_keys, "keys"));
        }
    }
    keys_.emplace(std::move(key), KeyEntry{std::move(value), expires_at});
    return base::Unit{};
}

NodeOutcome<Value> InMemoryRedisBackend::set(ValueArray& args) {
    auto key = argument_text(args[0], "SET key");
    if (!key) return base::unexpected(std::move(key.error()));
    // The options are parsed before the lock and before anything is stored, so a bad expire time
    // leaves the earlier value and its expiry in place. It must also come before args[1] is moved
    // out below.
    auto expiry = set_expiry(args);
    if (!expiry) return base::unexpected(std::move(expiry.error()));
    const Clock::time_point now = options_.now();
    std::optional<Clock::time_point> expires_at;
    // Without EX or PX, expires_at stays empty, and store_key then clears the deadline of an
    // earlier value under this key.
    if (*expiry) expires_at = deadline_after(now, **expiry);
    std::lock_guard lock(keys_mutex_);
    auto stored = store_key(std::move(*key), std::move(args[1]), now, expires_at);
    if (!stored) return base::unexpected(std::move(stored.error()));
    return Value("OK");
}

NodeOutcome<Value> InMemoryRedisBackend::get(ValueArray& args) {
    auto key = argument_text(args[0], "GET key");
    if (!key) return base::unexpected(std::move(key.error()));
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    const KeyEntry* entry = live_key(*key, now);
    // The reply is built while the lock is still held, since entry points into the map. A missing
    // or expired key gives a default Value and not an error.
    return entry ? entry->value : Value();
}

NodeOutcome<Value> InMemoryRedisBackend::del(ValueArray& args) {
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    std::int64_t removed = 0;
    for (const Value& arg : args) {
        // A bad key ends the command; the removals before it stay.
        auto key = argument_text(arg, "DEL key");
        if (!key) return base::unexpected(std::move(key.error()));
        // live_key drops an expired key itself and returns null, so such a key is not counted as
        // removed. A key named twice counts once, because the second lookup no longer finds it.
        if (live_key(*key, now)) {
            keys_.erase(*key);
            ++removed;
        }
    }
    return Value(removed);
}

NodeOutcome<Value> InMemoryRedisBackend::ttl(ValueArray& args) {
    auto key = argument_text(args[0], "TTL key");
    if (!key) return base::unexpected(std::move(key.error()));
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    const KeyEntry* entry = live_key(*key, now);
    if (!entry) return Value(std::int64_t{-2});
    if (!entry->expires_at) return Value(std::int64_t{-1});
    // live_key returned the entry, so its deadline lies after now and the difference is positive
    // before it is cut to whole milliseconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*entry->expires_at - now).count();
    // Rounds to the nearest second: 1499 ms gives 1999 / 1000 = 1, and 1500 ms gives 2. A live key
    // with less than 500 ms left therefore reports 0, which differs from the -2 of a missing key.
    return Value(static_cast<std::int64_t>((left + 500) / 1000));
}

NodeOutcome<Value> InMemoryRedisBackend::exists(ValueArray& args) {
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    std::int64_t found = 0;
    for (const Value& arg : args) {
        auto key = argument_text(arg, "EXISTS key");
        if (!key) return base::unexpected(std::move(key.error()));
        // Counts arguments and not distinct keys: naming one live key twice adds 2.
        if (live_key(*key, now)) ++found;
    }
    return Value(found);
}

NodeOutcome<Value> InMemoryRedisBackend::expire(ValueArray& args) {
    auto key = argument_text(args[0], "EXPIRE key");
    if (!key) return base::unexpected(std::move(key.error()));
    const auto seconds = expiry_amount(args[1]);
    if (!seconds) return base::unexpected(failed("EXPIRE seconds must be an integer"));
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    KeyEntry* entry = live_key(*key, now);
    if (!entry) return Value(std::int64_t{0});
    if (*seconds <= 0) {
        // A deadline already passed: the key goes now.
        keys_.erase(*key);
    } else {
        // As in set_expiry, the cap precedes the conversion to milliseconds that the call makes.
        // The new deadline counts from now and replaces the old one; it does not extend it.
        entry->expires_at = deadline_after(now, std::chrono::seconds(std::min(*seconds, kMaxExpireSeconds)));
    }
    return Value(std::int64_t{1});
}

NodeOutcome<Value> InMemoryRedisBackend::keys(ValueArray& args) {
    auto pattern = argument_text(args[0], "KEYS pattern");
    if (!pattern) return base::unexpected(std::move(pattern.error()));
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    // Sweeping first means that neither the prefix scan nor the exact lookup below has to look at
    // deadlines.
    std::erase_if(keys_, [now](const auto& kv) { return kv.second.expires_at && *kv.second.expires_at <= now; });
    ValueArray out;
    const std::string_view p = *pattern;
    // The empty test guards p.back(), which must not be called on an empty view. "user:*" lists
    // the keys that start with "user:", while "a*b" has no trailing star and is looked up as that
    // exact key. Matches come in the map's order, which is unspecified.
    if (p == "*" || (!p.empty() && p.back() == '*')) {
        // "*" is every key; a trailing "*" is a prefix (the prefix itself
        // included); an earlier "*" is an ordinary character.
        const std::string_view prefix = p == "*" ? std::string_view() : p.substr(0, p.size() - 1);
        for (const auto& [k, _] : keys_) {
            if (std::string_view(k).starts_with(prefix)) out.emplace_back(k);
        }
    } else if (keys_.contains(p)) {
        out.emplace_back(p);
    }
    return Value(std::move(out));
}

NodeOutcome<Value> InMemoryRedisBackend::mget(ValueArray& args) {
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    ValueArray out;
    out.reserve(args.size());
    for (const Value& arg : args) {
        // Only String arguments name their key; any other value reads the
        // empty key.
        const KeyEntry* entry = live_key(arg.is_string() ? arg.as_string() : std::string_view(), now);
        // A missing key still adds a default Value, so reply i belongs to argument i.
        out.push_back(entry ? entry->value : Value());
    }
    return Value(std::move(out));
}

NodeOutcome<Value> InMemoryRedisBackend::mset(ValueArray& args) {
    // The table only guarantees two arguments. Testing for pairs before the loop refuses an odd
    // count with nothing stored, and keeps args[i + 1] in range.
    if (args.size() % 2 != 0) {
        return base::unexpected(failed("MSET requires an even number of arguments: key value [key value ...]"));
    }
    const Clock::time_point now = options_.now();
    std::lock_guard lock(keys_mutex_);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // A bad key or a full key space ends the command; the pairs before
        // it stay stored.
        auto key = argument_text(args[i], "MSET key");
        if (!key) return base::unexpected(std::move(key.error()));
        // The empty deadline makes each key permanent, even if it had an expiry before. A key
        // repeated in one command keeps its last value.
        auto stored = store_key(std::move(*key), std::move(args[i + 1]), now, std::nullopt);
        if (!stored) return base::unexpected(std::move(stored.error()));
    }
    return Value("OK");
}

NodeOutcome<Value> InMemoryRedisBackend::publish(ValueArray& args) {
    auto channel = argument_text(args[0], "PUBLISH channel");
    if (!channel) return base::unexpected(std::move(channel.error()));
    std::lock_guard lock(channels_mutex_);
    // The limit covers the messages of all channels together. It is tested before the channel is
    // looked up or created, so a refused message leaves no empty channel behind.
    if (queued_messages_ >= options_.limits.max_queued_messages) {
        return base::unexpected(store_full("channel queues", options_.limits.max_queued_messages, "messages"));
    }
    auto it = channels_.find(*channel);
    if (it == channels_.end()) {
        if (channels_.size() >= options_.limits.max_channels) {
            return base::unexpected(store_full("channels", options_.limits.max_channels, "channels"));
        }
        it = channels_.emplace(std::move(*channel), std::deque<Value>()).first;
    }
    it->second.push_back(std::move(args[1]));
    ++queued_messages_;
    // The reply is the constant 1: messages wait in the queue until a SUBSCRIBE takes them, and no
    // subscribers are tracked.
    return Value(std::int64_t{1});
}

NodeOutcome<Value> InMemoryRedisBackend::subscribe(ValueArray& args) {
    auto channel = argument_text(args[0], "SUBSCRIBE channel");
    if (!channel) return base::unexpected(std::move(channel.error()));
    std::deque<Value> taken;
    {
        std::lock_guard lock(channels_mutex_);
        auto it = channels_.find(*channel);
        if (it == channels_.end()) return Value(ValueArray());
        // Takes the whole queue in one cheap step, so each message goes to a single SUBSCRIBE
        // call. The count below must come from taken, since the stored queue is empty after the
        // swap.
        taken.swap(it->second);
        queued_messages_ -= taken.size();
        // A channel with nothing waiting is the same as one never published
        // to; dropping it keeps names used once from filling the store.
        channels_.erase(it);
    }
    // Built after the inner scope has released the lock, so a long queue does not hold up other
    // channel commands. Messages keep the order in which they were published.
    return Value(ValueArray(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())));
}

}  // namespace vantiro::nodes::redis
