/*
 * Drives the in-memory Redis store through its command interface and compares replies and error
 * messages as text. Most tests hand run_steps a table of command, JSON arguments and expected
 * reply; the rows run against one store, so a row may depend on what earlier rows left behind and
 * cannot be moved freely. Expiry is tested by advancing a manual clock given to the store, so no
 * test sleeps. Small limits make the refusals reachable in a few steps, and one threaded test
 * checks that messages are neither lost nor delivered twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "support/redis_store.hpp"

namespace vantiro::nodes::redis {
namespace {

using core::Value;
using core::ValueArray;
using testing::args_of;
using testing::ManualClock;
using testing::reply_text;
using testing::run_steps;
using namespace std::chrono_literals;

TEST(InMemoryRedisKeySpace, CommandsRepliesAndErrors) {
    InMemoryRedisBackend store;
    // Command names match in any letter case but must match whole: a trailing space makes "GET " a
    // different, unsupported command. The error shows the name in upper case, with "ß" becoming
    // "SS". Key "5", written through the integer 5, stays in place for the EXISTS, TTL and MGET
    // rows. MGET of the integer 5 gives null at first and "empty" once the empty key has been set,
    // which shows that it does not convert scalars as GET does.
    run_steps(store, {
        {"set", R"(["a", 1])", R"("OK")"},
        {"GeT", R"(["a"])", "1"},
        {"GET", R"(["missing"])", "null"},
        {"GET", "[]", "node execution failed: GET requires 1 argument: key"},
        {"GET ", R"(["a"])", "node execution failed: unsupported Redis command: GET "},
        {"GETS", R"(["a"])", "node execution failed: unsupported Redis command: GETS"},
        {"straße", "[]", "node execution failed: unsupported Redis command: STRASSE"},
        // Scalar keys are their text; other keys are refused.
        {"SET", R"([5, "five"])", R"("OK")"},
        {"GET", R"(["5"])", R"("five")"},
        {"SET", R"([true, "yes"])", R"("OK")"},
        {"GET", R"(["true"])", R"("yes")"},
        {"SET", R"([null, 1])", "invalid input 'SET key': expected string or scalar, got Null"},
        {"SET", R"([["k"], 1])", R"(invalid input 'SET key': expected string or scalar, got Array([String("k")]))"},
        {"SET", R"(["obj", {"x": [1, "y"]}])", R"("OK")"},
        {"GET", R"(["obj"])", R"({"x": [1, "y"]})"},
        {"SET", R"(["one"])", "node execution failed: SET requires at least 2 arguments: key value"},
        // DEL counts removals, EXISTS counts every argument naming a key.
        {"DEL", R"(["obj", "obj", "never"])", "1"},
        {"EXISTS", R"(["5", "5", "never"])", "2"},
        {"EXISTS", R"(["5", {}])", "invalid input 'EXISTS key': expected string or scalar, got Object({})"},
        {"DEL", "[]", "node execution failed: DEL requires at least 1 argument: key"},
        {"TTL", R"(["never"])", "-2"},
        {"TTL", R"(["5"])", "-1"},
        {"EXPIRE", R"(["never", 10])", "0"},
        {"EXPIRE", R"(["5", "soon"])", "node execution failed: EXPIRE seconds must be an integer"},
        {"EXPIRE", R"(["5"])", "node execution failed: EXPIRE requires 2 arguments: key seconds"},
        // MGET: only Strings name keys; anything else reads the empty key.
        {"MGET", R"([5, "5", "never"])", R"([null, "five", null])"},
        {"SET", R"(["", "empty"])", R"("OK")"},
        {"MGET", R"([5])", R"(["empty"])"},
        // MSET: an odd count stores nothing; a bad key keeps the pairs before it.
        {"MSET", R"(["m1", 1, "m2"])",
         "node execution failed: MSET requires an even number of arguments: key value [key value ...]"},
        {"GET", R"(["m1"])", "null"},
        {"MSET", R"(["m1", 1, ["bad"], 2, "m3", 3])",
         R"(invalid input 'MSET key': expected string or scalar, got Array([String("bad")]))"},
        {"MGET", R"(["m1", "m3"])", "[1, null]"},
        {"MSET", R"(["m1", 1, "m1", 2])", R"("OK")"},
        {"GET", R"(["m1"])", "2"},
    });
    // A Float key is its shortest text.
    EXPECT_EQ(reply_text(store.execute("SET", {Value(2.0), Value("two")})), R"("OK")");
    // Reading with a String shows which name the Float was stored under: 2.0 became "2", not
    // "2.0".
    EXPECT_EQ(reply_text(store.execute("GET", {Value("2")})), R"("two")");
    EXPECT_EQ(reply_text(store.execute("SET", {Value(0.5), Value("half")})), R"("OK")");
    EXPECT_EQ(reply_text(store.execute("GET", {Value("0.5")})), R"("half")");
}

TEST(InMemoryRedisKeySpace, KeysSelectsAllAPrefixOrOneKey) {
    InMemoryRedisBackend store;
    const auto keys = [&](std::string_view pattern) {
        auto r = store.execute("KEYS", {Value(pattern)});
        EXPECT_TRUE(r);
        std::vector<std::string> out;
        for (const Value& k : r->as_array()) out.emplace_back(k.as_string());
        // Sorting keeps the expectations independent of the order in which the store lists its
        // keys.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_TRUE(keys("*").empty());
    EXPECT_TRUE(keys("").empty());
    // The names include one that contains "*" and the empty one, so that a literal star and an
    // empty pattern each have a key to select.
    for (const char* k : {"user", "user:1", "user:2", "u*x", "other", ""}) {
        ASSERT_TRUE(store.execute("SET", {Value(k), Value(1)}));
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(keys("*"), (V{"", "other", "u*x", "user", "user:1", "user:2"}));
    EXPECT_EQ(keys("user*"), (V{"user", "user:1", "user:2"}));
    EXPECT_EQ(keys("u*x"), (V{"u*x"}));      // a "*" before the end is a plain character
    EXPECT_EQ(keys("u**"), (V{"u*x"}));      // the prefix "u*"
    EXPECT_EQ(keys("u*x*"), (V{"u*x"}));
    EXPECT_EQ(keys("user:1"), (V{"user:1"}));
    // An empty pattern has no trailing star, so it is an exact name and selects the empty key
    // alone, not all keys.
    EXPECT_EQ(keys(""), (V{""}));
    EXPECT_EQ(reply_text(store.execute("KEYS", {})), "node execution failed: KEYS requires 1 argument: pattern");
}

TEST(InMemoryRedisKeySpace, ExpiryFollowsTheClock) {
    ManualClock clock;
    InMemoryRedisBackend store(clock.options());
    run_steps(store, {
        {"SET", R"(["a", 1])", R"("OK")"},
        {"EXPIRE", R"(["a", 10])", "1"},
        {"TTL", R"(["a"])", "10"},
    });
    // The deadline is 10 s, so 5.6 s remain and TTL replies 6; the fraction is not cut off.
    clock.advance(4400ms);
    run_steps(store, {{"TTL", R"(["a"])", "6"}, {"GET", R"(["a"])", "1"}});
    // Now the clock stands exactly on the deadline (4.4 s + 5.6 s = 10 s), and the key already
    // counts as gone. Later rows set new keys from this moment, so their lifetimes start at 10 s.
    // For "c", 1500 ms shows as a TTL of 2.
    clock.advance(5600ms);
    run_steps(store, {
        {"GET", R"(["a"])", "null"},
        {"TTL", R"(["a"])", "-2"},
        {"EXISTS", R"(["a"])", "0"},
        {"EXPIRE", R"(["a", 5])", "0"},
        {"KEYS", R"(["*"])", "[]"},
        // SET's expiry options; a plain SET clears any expiry.
        {"SET", R"(["b", 1, "ex", 5])", R"("OK")"},
        {"TTL", R"(["b"])", "5"},
        {"SET", R"(["b", 2])", R"("OK")"},
        {"TTL", R"(["b"])", "-1"},
        {"SET", R"(["c", 1, "PX", "1500", "NX"])", R"("OK")"},
        {"TTL", R"(["c"])", "2"},
        {"SET", R"(["d", 1, "EX", 0])", "node execution failed: invalid expire time in 'SET' command"},
        {"SET", R"(["d", 1, "EX", "later"])", "node execution failed: invalid expire time in 'SET' command"},
        {"GET", R"(["d"])", "null"},
        // A deadline not in the future removes the key at once.
        {"SET", R"(["e", 1])", R"("OK")"},
        {"EXPIRE", R"(["e", "-1"])", "1"},
        {"EXISTS", R"(["e"])", "0"},
    });
    // Reaches the deadline of "c" exactly. "b" survives because its second, plain SET dropped the
    // 5 s expiry. DEL replies 0, since an expired key is not counted as a removal.
    clock.advance(1500ms);
    run_steps(store, {{"MGET", R"(["b", "c"])", "[2, null]"}, {"DEL", R"(["c"])", "0"}});
}

TEST(InMemoryRedisKeySpace, AFullKeySpaceRefusesNewKeysAfterSweepingExpiredOnes) {
    ManualClock clock;
    InMemoryRedisBackend store(clock.options(RedisLimits{.max_keys = 2}));
    const std::string full = "resource limit exceeded: Redis key space (limit: 2 keys)";
    // "a" and "b" fill both places, so "c" is refused while "a" can still be replaced. The MSET is
    // not undone when it fails: "a" has become 3 by the time "c" meets the limit.
    run_steps(store, {
        {"SET", R"(["a", 1])", R"("OK")"},
        {"SET", R"(["b", 1, "EX", 1])", R"("OK")"},
        {"SET", R"(["c", 1])", full},
        {"SET", R"(["a", 2])", R"("OK")"},  // replacing needs no room
        {"MSET", R"(["a", 3, "c", 1])", full},
        {"MGET", R"(["a", "c"])", "[3, null]"},
    });
    // "b" expires now, and no command touches it before the SET. The new key fits only because the
    // store drops expired keys before it refuses.
    clock.advance(1s);
    run_steps(store, {{"SET", R"(["c", 1])", R"("OK")"}, {"KEYS", R"(["b"])", "[]"}});
}

TEST(InMemoryRedisChannels, EachMessageReachesOneSubscribeOldestFirst) {
    // The message limit counts all channels together: two waiting in "d" and one in "e" make
    // three, so another for "e" is refused until "d" is collected.
    InMemoryRedisBackend store(RedisOptions{RedisLimits{.max_channels = 2, .max_queued_messages = 3}});
    run_steps(store, {
        {"SUBSCRIBE", R"(["c"])", "[]"},
        {"PUBLISH", R"(["c", 1])", "1"},
        {"publish", R"(["c", {"m": [null]}])", "1"},
        {"SUBSCRIBE", R"(["c"])", R"([1, {"m": [null]}])"},
        {"SUBSCRIBE", R"(["c"])", "[]"},
        {"PUBLISH", R"(["c"])", "node execution failed: PUBLISH requires 2 arguments: channel message"},
        {"PUBLISH", R"([null, 1])", "invalid input 'PUBLISH channel': expected string or scalar, got Null"},
        {"SUBSCRIBE", "[]", "node execution failed: SUBSCRIBE requires 1 argument: channel"},
        // Bounded: channels, then waiting messages; collecting frees room,
        // and a drained channel takes none.
        {"PUBLISH", R"(["d", 1])", "1"},
        {"PUBLISH", R"(["e", 1])", "1"},
        {"PUBLISH", R"(["f", 1])", "resource limit exceeded: Redis channels (limit: 2 channels)"},
        {"PUBLISH", R"(["d", 2])", "1"},
        {"PUBLISH", R"(["e", 3])", "resource limit exceeded: Redis channel queues (limit: 3 messages)"},
        {"SUBSCRIBE", R"(["d"])", "[1, 2]"},
        {"PUBLISH", R"(["e", 3])", "1"},
        {"SUBSCRIBE", R"(["e"])", "[1, 3]"},
        {"PUBLISH", R"(["f", 1])", "1"},
        {"PUBLISH", R"(["g", 1])", "1"},
        {"PUBLISH", R"(["h", 1])", "resource limit exceeded: Redis channels (limit: 2 channels)"},
    });
}

TEST(InMemoryRedisChannels, ConcurrentSubscribersNeverShareAMessage) {
    InMemoryRedisBackend store;
    constexpr int kPerPublisher = 500;
    std::atomic<bool> published{false};
    // Sized before the threads start and not resized afterwards, so the references they hold stay
    // valid. Each collecting thread writes only its own vector, so these need no lock.
    std::vector<std::vector<std::int64_t>> got(3);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The values run from 0 to 999 in publishing order, so a value identifies its message and
        // ascending values mean oldest first.
        for (int i = 0; i < 2 * kPerPublisher; ++i) ASSERT_TRUE(store.execute("PUBLISH", {Value("c"), Value(i)}));
        published = true;
    });
    for (auto& mine : got) {
        threads.emplace_back([&store, &published, &mine] {
            for (bool last = false; !last;) {
                // The flag must be read before collecting. Once it is true all messages are
                // already in the store, so the SUBSCRIBE that follows takes whatever is left. Read
                // after collecting, it could end the loop while messages published in between were
                // still waiting.
                last = published.load();
                auto r = store.execute("SUBSCRIBE", {Value("c")});
                ASSERT_TRUE(r);
                for (const Value& m : r->as_array()) mine.push_back(m.as_int());
            }
        });
    }
    for (auto& t : threads) t.join();
    // The two containers catch different errors: the multiset keeps repeats, so its size must
    // equal the 1000 published, while the set drops them, so an equal size proves that no message
    // arrived twice.
    std::multiset<std::int64_t> all;
    for (const auto& mine : got) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // oldest first within each collection
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 2u * kPerPublisher);
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size());
}

}  // namespace
}  // namespace vantiro::nodes::redis
