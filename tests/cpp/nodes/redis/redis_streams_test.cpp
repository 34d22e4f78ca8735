/*
 * Tests the in-memory Redis store's streams at two levels. The selection functions are called
 * directly on a hand-built vector of entries; the other tests send commands to a store and compare
 * the reply or error as text. An added entry takes its id from one counter that the store's
 * streams share, and reads pick entries by the number before the dash. A consumer group keeps a
 * position in its stream, so the outcome of a step depends on the steps before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "nodes/redis/stream_selection.hpp"
#include "support/redis_store.hpp"

namespace vantiro::nodes::redis {
namespace {

using core::Value;
using core::ValueArray;
using testing::reply_text;
using testing::run_steps;

// The ids of a reply of entry objects, joined by commas.
std::string ids_of(const ValueArray& entries) {
    // A comma follows each id, the last one too, so two entries give "1-0,2-0," and an empty reply
    // gives "". Each element must be an object with a string "id", because the lookup is
    // dereferenced unchecked.
    std::string out;
    for (const Value& e : entries) out += std::string(e.as_object().find("id")->as_string()) + ",";
    return out;
}

// The selections compare numeric keys, so the parsing of ids is pinned down first and the bounds
// and limits after it.
TEST(StreamEntrySelection, KeysAndSelections) {
    // A key is the number before the first dash, with at most one leading plus. Other text gives
    // 0, as does a number too large for 64 bits: the maximum is kept, while one more gives 0 and
    // neither wraps nor clamps.
    const struct {
        const char* id;
        std::uint64_t key;
    } keys[] = {{"42-0", 42},  {"+7", 7},      {"7-anything", 7}, {"-", 0},  {"", 0},     {"abc", 0}, {"$", 0},
                {">", 0},      {"+", 0},       {"1a", 0},         {"-5", 0}, {" 5", 0},   {"++5", 0},
                {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                {"18446744073709551616", 0},  {"99999999999999999999", 0}};
    for (const auto& c : keys) EXPECT_EQ(stream_key(c.id), c.key) << c.id;

    std::vector<StreamEntry> entries;
    // The key is stored beside the id and must agree with it, since the expectations below name
    // ids while the selections are given keys.
    for (std::uint64_t n : {1, 2, 3, 4}) entries.push_back({fmt::format("{}-0", n), {}, n});
    // The lower bound is exclusive and the last argument caps the count: after key 1, at most two
    // entries, gives 2 and 3.
    EXPECT_EQ(ids_of(select_after(entries, 1, 2)), "2-0,3-0,");
    EXPECT_EQ(ids_of(select_after(entries, 0, 100)), "1-0,2-0,3-0,4-0,");
    EXPECT_EQ(ids_of(select_after(entries, 4, 100)), "");
    // A limit of 0 selects nothing; it does not mean unlimited.
    EXPECT_TRUE(select_after(entries, 0, 0).empty());
    EXPECT_EQ(ids_of(select_range(entries, 0, std::numeric_limits<std::uint64_t>::max())), "1-0,2-0,3-0,4-0,");
    // Unlike the "after" selection, a range includes both of its ends.
    EXPECT_EQ(ids_of(select_range(entries, 2, 3)), "2-0,3-0,");
    // Reversed bounds give an empty result, not an error.
    EXPECT_EQ(ids_of(select_range(entries, 3, 2)), "");
    const auto refs = select_after_refs(entries, 2, 1);
    ASSERT_EQ(refs.size(), 1u);
    // The refs point at the caller's own entries, so the vector must outlive them and must not
    // reallocate meanwhile. The first key after 2 is 3, which sits at index 2.
    EXPECT_EQ(refs[0], &entries[2]);
    EXPECT_EQ(entry_object(entries[0]).to_text(), R"({"fields": {}, "id": "1-0"})");
}

// Both streams draw on one counter: "s" gets 1, "t" gets 2, the refused adds use no number, and
// the next add to "s" gets 3. That is why "s" holds 1-0 and 3-0.
TEST(InMemoryRedisStreams, AddLengthRangeAndRead) {
    InMemoryRedisBackend store;
    const std::string e1 = R"({"fields": {"f": 1}, "id": "1-0"})";
    // The add names field "a" twice, with 1 and then 2; the last value wins and the field appears
    // once.
    const std::string e3 = R"({"fields": {"a": 2}, "id": "3-0"})";
    // The steps run in order on one store. In XRANGE "+" means no upper bound, but an end of "x"
    // counts as key 0 and matches nothing. In XREAD "$" also counts as 0, so it returns the whole
    // stream. COUNT 0 returns nothing, while COUNT -1 sets no limit.
    run_steps(store, {
        {"XADD", R"(["s", "*", "f", 1])", R"("1-0")"},
        {"xadd", R"(["t", "*", "f", 1])", R"("2-0")"},
        {"XLEN", R"(["s"])", "1"},
        {"XLEN", R"(["t"])", "1"},
        {"XLEN", R"(["never"])", "0"},
        // Refused adds leave the counter alone.
        {"XADD", R"(["s", "1-0", "f", 1])", "node execution failed: XADD only supports auto-generated IDs ('*'), got '1-0'"},
        {"XADD", R"(["s", "*", "f", 1, "g"])", "node execution failed: XADD field-value pairs must be even"},
        {"XADD", R"(["s", "*", "f"])", "node execution failed: XADD requires at least 4 arguments: stream * field value"},
        {"XADD", R"(["s", "*", null, 1])", "invalid input 'XADD field': expected string or scalar, got Null"},
        {"XADD", R"(["s", "*", "a", 1, "a", 2])", R"("3-0")"},
        {"XRANGE", R"(["s", "-", "+"])", "[" + e1 + ", " + e3 + "]"},
        {"XRANGE", R"(["s", 3, "3"])", "[" + e3 + "]"},
        {"XRANGE", R"(["s", "-", "x"])", "[]"},
        {"XRANGE", R"(["never", "-", "+"])", "[]"},
        {"XRANGE", R"(["s", "-"])", "node execution failed: XRANGE requires 3 arguments: stream start end"},
        {"XREAD", R"(["COUNT", 10, "STREAMS", "s", "0"])", "[" + e1 + ", " + e3 + "]"},
        {"XREAD", R"(["count", 10, "streams", "s", "$"])", "[" + e1 + ", " + e3 + "]"},
        {"XREAD", R"(["COUNT", 1, "STREAMS", "s", "1-0"])", "[" + e3 + "]"},
        {"XREAD", R"(["COUNT", 0, "STREAMS", "s", "0"])", "[]"},
        {"XREAD", R"(["COUNT", -1, "STREAMS", "s", "0"])", "[" + e1 + ", " + e3 + "]"},
        {"XREAD", R"(["COUNT", 1, "STREAMS", "never", "0"])", "[]"},
        {"XREAD", R"(["COUNT", "10", "STREAMS", "s", "0"])", "node execution failed: XREAD COUNT must be an integer"},
        {"XREAD", R"(["Cnt", 10, "STREAMS", "s", "0"])", "node execution failed: XREAD expected 'COUNT', got 'Cnt'"},
        {"XREAD", R"(["COUNT", 10, "KEYS", "s", "0"])", "node execution failed: XREAD expected 'STREAMS', got 'KEYS'"},
        {"XREAD", R"(["COUNT", 10, "STREAMS", "s"])",
         "node execution failed: XREAD requires at least 5 arguments: COUNT count STREAMS stream id"},
        // DEL does not touch streams.
        {"DEL", R"(["s"])", "0"},
        {"XLEN", R"(["s"])", "2"},
    });
}

TEST(InMemoryRedisStreams, GroupsDeliverEachEntryOncePerGroup) {
    InMemoryRedisBackend store;
    // Returns the delivered ids or the error text, so one string comparison covers both outcomes.
    const auto read = [&](const char* group, std::int64_t count, const char* id = ">", const char* stream = "s") {
        auto r = store.execute("XREADGROUP", {Value("GROUP"), Value(group), Value("anyone"), Value("COUNT"),
                                              Value(count), Value("STREAMS"), Value(stream), Value(id)});
        return r ? ids_of(r->as_array()) : r.error().to_string();
    };
    // Creating a group fails until the stream exists, hence the first refusal. "late" is made when
    // two entries are in, so it starts after 2-0, while "g" starts before 1-0.
    run_steps(store, {
        {"XGROUP", R"(["CREATE", "s", "g", "0"])",
         "node execution failed: ERR The XGROUP subcommand requires the key ('s') to exist"},
        {"XADD", R"(["s", "*", "n", 1])", R"("1-0")"},
        {"XADD", R"(["s", "*", "n", 2])", R"("2-0")"},
        {"xgroup", R"(["create", "s", "late", "$"])", R"("OK")"},
        {"XGROUP", R"(["CREATE", "s", "g", "0"])", R"("OK")"},
        {"XGROUP", R"(["DESTROY", "s", "g", "0"])",
         "node execution failed: XGROUP subcommand must be 'CREATE', got 'DESTROY'"},
        {"XGROUP", R"(["CREATE", "s", "g"])",
         "node execution failed: XGROUP CREATE requires 4 arguments: CREATE stream group id"},
    });
    for (int i = 3; i <= 5; ++i) ASSERT_TRUE(store.execute("XADD", {Value("s"), Value("*"), Value("n"), Value(i)}));
    // Over five entries, COUNT 2 gives 2, 2, 1, then nothing.
    EXPECT_EQ(read("g", 2), "1-0,2-0,");
    // The next read continues at 3-0, so this one did not move the group's position either.
    EXPECT_EQ(read("g", 2, "0"), "");  // only ">" reads
    EXPECT_EQ(read("g", 2), "3-0,4-0,");
    EXPECT_EQ(read("g", 2), "5-0,");
    EXPECT_EQ(read("g", 2), "");
    // A group made at "$" sees only what came after it; groups are independent.
    EXPECT_EQ(read("late", 10), "3-0,4-0,5-0,");
    // Re-creating a group delivers the stream again.
    ASSERT_TRUE(store.execute("XGROUP", {Value("CREATE"), Value("s"), Value("g"), Value("0")}));
    // COUNT 0 delivers nothing and leaves the position alone, as the next read still gets 1-0.
    EXPECT_EQ(read("g", 0), "");
    EXPECT_EQ(read("g", 1), "1-0,");
    EXPECT_EQ(read("g", 1), "2-0,");
    // "t" must exist and lack the group, to show that a group belongs to one stream.
    ASSERT_TRUE(store.execute("XADD", {Value("t"), Value("*"), Value("n"), Value(1)}));
    EXPECT_EQ(read("g", 1, ">", "t"), "node execution failed: NOGROUP No such consumer group 'g' for stream 't'");
    EXPECT_EQ(read("nope", 1), "node execution failed: NOGROUP No such consumer group 'nope' for stream 's'");
    const std::vector<testing::Step> bad = {
        {"XREADGROUP", R"(["GRP", "g", "c", "COUNT", 1, "STREAMS", "s", ">"])",
         "node execution failed: XREADGROUP expected 'GROUP', got 'GRP'"},
        {"XREADGROUP", R"(["GROUP", "g", "c", "COUNT", 1.5, "STREAMS", "s", ">"])",
         "node execution failed: XREADGROUP COUNT must be an integer"},
        {"XREADGROUP", R"(["GROUP", "g", null, "COUNT", 1, "STREAMS", "s", ">"])",
         "invalid input 'XREADGROUP consumer': expected string or scalar, got Null"},
        {"XREADGROUP", R"(["GROUP", "g", "c", "COUNT", 1, "STREAMS", "s"])",
         "node execution failed: XREADGROUP requires 8 arguments: GROUP group consumer COUNT count STREAMS stream id"},
    };
    run_steps(store, bad);
    // The group had taken 1-0 and 2-0 since it was made again, so 3-0 is next.
    EXPECT_EQ(read("g", 1), "3-0,");  // the refused reads moved nothing
}

TEST(InMemoryRedisStreams, BoundsRefuseGrowthAndKeepTheCounter) {
    // The limits are small enough for a second stream, a third entry or a second group to go over
    // them.
    InMemoryRedisBackend store(RedisOptions{RedisLimits{.max_streams = 1, .max_stream_entries = 2, .max_groups = 1}});
    // The refused add to "t" uses no id, so "s" gets 2-0 next. Making "g" again replaces it and
    // passes at the limit of one group, whereas the new name "h" is refused.
    run_steps(store, {
        {"XADD", R"(["s", "*", "f", 1])", R"("1-0")"},
        {"XADD", R"(["t", "*", "f", 1])", "resource limit exceeded: Redis streams (limit: 1 streams)"},
        {"XADD", R"(["s", "*", "f", 2])", R"("2-0")"},
        {"XADD", R"(["s", "*", "f", 3])", "resource limit exceeded: Redis stream entries (limit: 2 entries)"},
        {"XGROUP", R"(["CREATE", "s", "g", "0"])", R"("OK")"},
        {"XGROUP", R"(["CREATE", "s", "g", "$"])", R"("OK")"},
        {"XGROUP", R"(["CREATE", "s", "h", "0"])", "resource limit exceeded: Redis consumer groups (limit: 1 groups)"},
    });
}

TEST(InMemoryRedisStreams, ConcurrentGroupReadersShareOnePosition) {
    InMemoryRedisBackend store;
    constexpr int kEntries = 400;
    // The group can only be made on an existing stream, so the first entry goes in before the
    // threads start; the writer adds the other 399.
    ASSERT_TRUE(store.execute("XADD", {Value("s"), Value("*"), Value("n"), Value(0)}));
    ASSERT_TRUE(store.execute("XGROUP", {Value("CREATE"), Value("s"), Value("g"), Value("0")}));
    std::mutex m;
    // A multiset keeps repeats, so an entry delivered twice would show in the counts below.
    std::multiset<std::string> delivered;
    std::atomic<bool> added{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 1; i < kEntries; ++i) ASSERT_TRUE(store.execute("XADD", {Value("s"), Value("*"), Value("n"), Value(i)}));
        added = true;
    });
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            // An empty read once every entry is in means the group has had them all.
            for (bool done = false; !done;) {
                // The flag must be read before the stream. Read afterwards, it could turn true
                // just after an empty read, and the reader would stop with entries still to come.
                const bool last = added.load();
                auto got = store.execute("XREADGROUP", {Value("GROUP"), Value("g"), Value(fmt::format("c{}", r)),
                                                        Value("COUNT"), Value(3), Value("STREAMS"), Value("s"), Value(">")});
                ASSERT_TRUE(got);
                done = last && got->as_array().empty();
                // The lock is taken after the store call, so the reads themselves can overlap; it
                // guards only the collected ids.
                std::lock_guard lock(m);
                for (const Value& e : got->as_array()) delivered.insert(std::string(e.as_object().find("id")->as_string()));
            }
        });
    }
    for (auto& t : threads) t.join();
    // 400 deliveries with 400 distinct ids mean that no entry was lost and none was given to two
    // readers.
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
    // Delivery to a group does not remove entries from the stream.
    EXPECT_EQ(reply_text(store.execute("XLEN", {Value("s")})), "400");
}

}  // namespace
}  // namespace vantiro::nodes::redis
