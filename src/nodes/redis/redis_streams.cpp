// InMemoryRedisBackend: the stream and consumer-group commands.
//
// Entry ids are "{n}-0" with n from one counter per store, raised by every
// XADD to any stream, so the numbers grow within each stream. A group keeps
// only the number of the last entry it delivered: there is no pending-entries
// list and no acknowledgement, and each entry reaches a group once whatever
// the consumer.
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "nodes/redis/redis_backend.hpp"
#include "nodes/redis/redis_errors.hpp"

namespace vantiro::nodes::redis {

using core::Value;
using core::ValueArray;

namespace {

// The keyword argument, or the command's error quoting it as passed.
NodeOutcome<base::Unit> expect_keyword(const Value& arg, std::string_view command, std::string_view keyword) {
    // The argument is upper-cased before the comparison, so "count" and "Count" both match
    // "COUNT". The keyword itself is compared as it stands, so callers must pass it in capitals.
    auto text = argument_text(arg, fmt::format("{} keyword", command));
    if (!text) return base::unexpected(std::move(text.error()));
    if (unicode_upper(*text) != keyword) {
        return base::unexpected(failed(fmt::format("{} expected '{}', got '{}'", command, keyword, *text)));
    }
    return base::Unit{};
}

// COUNT must be an Integer; a negative one reads as a huge unsigned count.
NodeOutcome<std::uint64_t> count_of(const Value& arg, std::string_view command) {
    // An Integer of -1 becomes 18446744073709551615, which in practice lifts the cap, while 0
    // selects no entries.
    if (!arg.is_int()) return base::unexpected(failed(fmt::format("{} COUNT must be an integer", command)));
    return static_cast<std::uint64_t>(arg.as_int());
}

}  // namespace

// The arguments are checked in full before a lock is taken. Field values are moved out of `args`,
// so the caller must not read them again after the call, even when the store then refuses the
// entry.
NodeOutcome<Value> InMemoryRedisBackend::xadd(ValueArray& args) {
    auto stream = argument_text(args[0], "XADD stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto id = argument_text(args[1], "XADD id");
    if (!id) return base::unexpected(std::move(id.error()));
    if (*id != "*") {
        return base::unexpected(failed(fmt::format("XADD only supports auto-generated IDs ('*'), got '{}'", *id)));
    }
    // The stream and the "*" make two, so complete pairs keep the total even: s, *, a, 1 is four
    // arguments and passes, while s, *, a is three and is refused.
    if (args.size() % 2 != 0) return base::unexpected(failed("XADD field-value pairs must be even"));
    core::ValueMap fields;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        auto field = argument_text(args[i], "XADD field");
        if (!field) return base::unexpected(std::move(field.error()));
        // A field named twice in one call keeps its last value.
        fields.insert_or_assign(std::string_view(*field), std::move(args[i + 1]));
    }

    // The counter and the streams together, so entries join their streams in
    // counter order; a refused entry leaves the counter as it was.
    std::lock_guard counter_lock(counter_mutex_);
    // Taken second, after the counter's mutex. Code that holds both must keep this order, or two
    // calls could wait for each other forever.
    std::lock_guard streams_lock(streams_mutex_);
    const RedisLimits& limits = options_.limits;
    // This limit counts entries over all streams, not those of the stream addressed. It is tested
    // before a stream is created, so a refusal leaves no empty stream behind.
    if (stream_entries_ >= limits.max_stream_entries) {
        return base::unexpected(store_full("stream entries", limits.max_stream_entries, "entries"));
    }
    auto it = streams_.find(*stream);
    if (it == streams_.end()) {
        if (streams_.size() >= limits.max_streams) {
            return base::unexpected(store_full("streams", limits.max_streams, "streams"));
        }
        // The name is moved into the map's key, so `*stream` must not be read below this line.
        // `it` now points at the new stream, and old and new streams share the steps that follow.
        it = streams_.emplace(std::move(*stream), std::vector<StreamEntry>()).first;
    }
    // The counter is raised first and then used: from 7 it goes to 8, and the entry gets number 8
    // and id "8-0". Keeping the number beside the id spares the selections from parsing it again.
    const std::uint64_t number = ++counter_;
    std::string new_id = fmt::format("{}-0", number);
    it->second.push_back(StreamEntry{new_id, std::move(fields), number});
    ++stream_entries_;
    return Value(std::move(new_id));
}

NodeOutcome<Value> InMemoryRedisBackend::xlen(ValueArray& args) {
    auto stream = argument_text(args[0], "XLEN stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(*stream);
    // A stream that does not exist has length 0 and is not an error.
    return Value(static_cast<std::int64_t>(it == streams_.end() ? 0 : it->second.size()));
}

// Both bounds are included, and only the part of an id before its first "-" counts: over entries
// 2, 5 and 9, "3-0" to "+" gives 5 and 9. A start above the end gives an empty array.
NodeOutcome<Value> InMemoryRedisBackend::xrange(ValueArray& args) {
    auto stream = argument_text(args[0], "XRANGE stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto start = argument_text(args[1], "XRANGE start");
    if (!start) return base::unexpected(std::move(start.error()));
    auto end = argument_text(args[2], "XRANGE end");
    if (!end) return base::unexpected(std::move(end.error()));
    const std::uint64_t low = *start == "-" ? 0 : stream_key(*start);
    const std::uint64_t high = *end == "+" ? std::numeric_limits<std::uint64_t>::max() : stream_key(*end);
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(*stream);
    if (it == streams_.end()) return Value(ValueArray());
    return Value(select_range(it->second, low, high));
}

// The five arguments are read by position: COUNT, n, STREAMS, stream, id. The id is exclusive, so
// a reader passes the last one it has seen: over entries 2, 5 and 9, "5-0" gives 9. No position is
// kept between calls.
NodeOutcome<Value> InMemoryRedisBackend::xread(ValueArray& args) {
    if (auto ok = expect_keyword(args[0], "XREAD", "COUNT"); !ok) return base::unexpected(std::move(ok.error()));
    auto count = count_of(args[1], "XREAD");
    if (!count) return base::unexpected(std::move(count.error()));
    if (auto ok = expect_keyword(args[2], "XREAD", "STREAMS"); !ok) return base::unexpected(std::move(ok.error()));
    auto stream = argument_text(args[3], "XREAD stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto id = argument_text(args[4], "XREAD id");
    if (!id) return base::unexpected(std::move(id.error()));
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(*stream);
    if (it == streams_.end()) return Value(ValueArray());
    return Value(select_after(it->second, stream_key(*id), *count));
}

NodeOutcome<Value> InMemoryRedisBackend::xgroup(ValueArray& args) {
    auto sub = argument_text(args[0], "XGROUP subcommand");
    if (!sub) return base::unexpected(std::move(sub.error()));
    if (unicode_upper(*sub) != "CREATE") {
        return base::unexpected(failed(fmt::format("XGROUP subcommand must be 'CREATE', got '{}'", *sub)));
    }
    auto stream = argument_text(args[1], "XGROUP stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto group = argument_text(args[2], "XGROUP group");
    if (!group) return base::unexpected(std::move(group.error()));
    // The id names the entry after which the group starts: "0" puts it before the first entry,
    // "5-0" makes 6 the lowest number it can receive.
    auto id = argument_text(args[3], "XGROUP id");
    if (!id) return base::unexpected(std::move(id.error()));

    std::lock_guard streams_lock(streams_mutex_);
    auto it = streams_.find(*stream);
    if (it == streams_.end()) {
        return base::unexpected(
            failed(fmt::format("ERR The XGROUP subcommand requires the key ('{}') to exist", *stream)));
    }
    // "$": after the last entry, so the group sees only what comes next.
    const std::uint64_t position =
        *id == "$" ? (it->second.empty() ? 0 : it->second.back().number) : stream_key(*id);

    // Streams before groups, the same order as in xreadgroup, so the two cannot deadlock. The
    // streams lock is still held, so no entry can be added between reading the "$" position and
    // recording it.
    std::lock_guard groups_lock(groups_mutex_);
    auto& stream_groups = groups_[*stream];
    // Looked up before the limit is tested, so an existing group can be moved even when the store
    // holds its full number of groups. Moving it back to "0" makes later reads deliver the old
    // entries again.
    if (auto g = stream_groups.find(*group); g != stream_groups.end()) {
        g->second = position;  // re-creating a group moves it without error
        return Value("OK");
    }
    if (group_count_ >= options_.limits.max_groups) {
        // The `[]` above has just made an empty map if the stream had no groups; it is removed so
        // that a refusal leaves nothing behind. A map that holds other groups stays.
        if (stream_groups.empty()) groups_.erase(*stream);
        return base::unexpected(store_full("consumer groups", options_.limits.max_groups, "groups"));
    }
    stream_groups.emplace(std::move(*group), position);
    ++group_count_;
    return Value("OK");
}

NodeOutcome<Value> InMemoryRedisBackend::xreadgroup(ValueArray& args) {
    if (auto ok = expect_keyword(args[0], "XREADGROUP", "GROUP"); !ok) return base::unexpected(std::move(ok.error()));
    auto group = argument_text(args[1], "XREADGROUP group");
    if (!group) return base::unexpected(std::move(group.error()));
    // The consumer must be readable as text but is then dropped: two consumers of one group
    // advance the same position.
    if (auto consumer = argument_text(args[2], "XREADGROUP consumer"); !consumer) {
        return base::unexpected(std::move(consumer.error()));
    }
    if (auto ok = expect_keyword(args[3], "XREADGROUP", "COUNT"); !ok) return base::unexpected(std::move(ok.error()));
    auto count = count_of(args[4], "XREADGROUP");
    if (!count) return base::unexpected(std::move(count.error()));
    if (auto ok = expect_keyword(args[5], "XREADGROUP", "STREAMS"); !ok) {
        return base::unexpected(std::move(ok.error()));
    }
    auto stream = argument_text(args[6], "XREADGROUP stream");
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto id = argument_text(args[7], "XREADGROUP id");
    if (!id) return base::unexpected(std::move(id.error()));

    // Both locks at once: selecting the entries and moving the group's
    // position is one step for concurrent readers of a group.
    std::lock_guard streams_lock(streams_mutex_);
    std::lock_guard groups_lock(groups_mutex_);
    // Points at the position inside the map, so it can be moved below without a second lookup. It
    // may be used only while the groups lock is held.
    std::uint64_t* position = nullptr;
    if (auto s = groups_.find(*stream); s != groups_.end()) {
        if (auto g = s->second.find(*group); g != s->second.end()) position = &g->second;
    }
    if (!position) {
        return base::unexpected(
            failed(fmt::format("NOGROUP No such consumer group '{}' for stream '{}'", *group, *stream)));
    }
    auto it = streams_.find(*stream);
    // Only ">" (entries never delivered to the group) reads.
    if (*id != ">" || it == streams_.end()) return Value(ValueArray());
    const std::vector<const StreamEntry*> taken = select_after_refs(it->second, *position, *count);
    // The position moves to the last entry taken, not to the end of the stream: from 4, with
    // entries 5, 6 and 7 and a count of 2, it becomes 6 and the next read gets 7. An empty read
    // leaves it alone.
    if (!taken.empty()) *position = taken.back()->number;
    ValueArray out;
    out.reserve(taken.size());
    // `taken` points into the stream's vector, which a later XADD may reallocate, so the entries
    // are copied before the locks are released.
    for (const StreamEntry* e : taken) out.push_back(entry_object(*e));
    return Value(std::move(out));
}

}  // namespace vantiro::nodes::redis
