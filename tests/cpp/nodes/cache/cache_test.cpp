/*
 * Checks the cache get, set and invalidate nodes and the CacheStore beneath them. The fixture
 * joins the nodes to one store whose clock is moved by hand, so a test sets a value, moves the
 * time on and compares the getter's JSON without sleeping. Other tests use a store directly, for
 * its capacity limit and for a race between threads on the store's default clock. The last test
 * goes through two registries and so touches the process-wide store, which it has to leave clean.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/cache/cache_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using cache::CacheStore;
using core::Value;
using testing::inputs_of;
using testing::outcome_json;
using namespace std::chrono_literals;

// A clock that moves only when told; `on_read` runs at every reading.
struct ManualClock {
    CacheStore::TimePoint now{std::chrono::hours(1)};
    std::function<void()> on_read;
    // The returned function holds a pointer to this object, so the ManualClock must outlive the
    // store that uses it and must not be moved.
    CacheStore::Clock clock() {
        return [this] {
            const CacheStore::TimePoint at = now;
            // The hook is emptied before it is called, so it runs once per assignment, and a clock
            // reading made inside it cannot start it again. The time returned was taken before the
            // hook ran.
            if (on_read) std::exchange(on_read, nullptr)();
            return at;
        };
    }
};

// Member order matters: the clock is built before the store that reads it, and the store before
// the nodes that share it. Destruction runs the other way round.
class CacheNodes : public ::testing::Test {
protected:
    ManualClock time;
    std::shared_ptr<CacheStore> store = std::make_shared<CacheStore>(100, time.clock());
    core::NodePtr getter = testing::make_node(*make_cache_get_factory(store));
    core::NodePtr setter = testing::make_node(*make_cache_set_factory(store));
    // Writes to the same store as `setter`, but falls back to 60 seconds when an input brings no
    // usable ttl.
    core::NodePtr defaulted = testing::make_node(*make_cache_set_factory(store), inputs_of(R"({"default_ttl_secs": 60})"));
    core::NodePtr invalidator = testing::make_node(*make_cache_invalidate_factory(store));

    // Builds the input map directly, so a key needs no JSON escaping.
    std::string get(std::string_view key) {
        core::ValueMap in;
        in.insert_or_assign(std::string_view("key"), Value(key));
        return outcome_json(testing::run_node(*getter, std::move(in)));
    }
    std::string run(const core::Node& node, const char* inputs) {
        return outcome_json(testing::run_node(node, inputs_of(inputs)));
    }
};

// The clock runs on from case to case and is not reset, so each case uses a key of its own.
TEST_F(CacheNodes, ExpiryFollowsTheClock) {
    struct Case {
        const char* name;
        const core::Node* setter;
        const char* set;
        std::chrono::seconds later;  // the clock moves on by this before the get
        const char* get;
    };
    // An entry is expired once the clock reaches its expiry: with a ttl of 10 it is live after 9s
    // and gone after 10s. Negative and text ttls are ignored, not refused; the text "30" is still
    // a hit after 59s because the default of 60 applied. The largest 64-bit ttl would overflow
    // when added to the current time, and has to behave as no expiry.
    const std::vector<Case> cases = {
        {"no ttl", setter.get(), R"({"key": "a", "value": 1})", 1000000s, R"({"hit":true,"value":1})"},
        {"ttl 0 is already expired", setter.get(), R"({"key": "b", "value": 1, "ttl_secs": 0})", 0s,
         R"({"hit":false,"value":null})"},
        {"live just before", setter.get(), R"({"key": "c", "value": "x", "ttl_secs": 10})", 9s,
         R"({"hit":true,"value":"x"})"},
        {"expired at the instant", setter.get(), R"({"key": "d", "value": "x", "ttl_secs": 10})", 10s,
         R"({"hit":false,"value":null})"},
        {"negative ttl, no default", setter.get(), R"({"key": "e", "value": 1, "ttl_secs": -5})", 1000000s,
         R"({"hit":true,"value":1})"},
        {"negative ttl takes the default", defaulted.get(), R"({"key": "f", "value": 1, "ttl_secs": -5})", 60s,
         R"({"hit":false,"value":null})"},
        {"text ttl takes the default", defaulted.get(), R"({"key": "g", "value": 1, "ttl_secs": "30"})", 59s,
         R"({"hit":true,"value":1})"},
        {"own ttl beats the default", defaulted.get(), R"({"key": "h", "value": 1, "ttl_secs": 1})", 1s,
         R"({"hit":false,"value":null})"},
        {"a stored Null is a hit", setter.get(), R"({"key": "", "value": null})", 0s, R"({"hit":true,"value":null})"},
        {"a huge ttl never expires", setter.get(), R"({"key": "i", "value": 1, "ttl_secs": 9223372036854775807})",
         1000000s, R"({"hit":true,"value":1})"},
    };
    for (const Case& c : cases) {
        const auto set = inputs_of(c.set);
        EXPECT_EQ(outcome_json(testing::run_node(*c.setter, set)),
                  R"({"key":")" + std::string(set.find("key")->as_string()) + R"(","success":true})")
            << c.name;
        time.now += c.later;
        EXPECT_EQ(get(set.find("key")->as_string()), c.get) << c.name;
    }
}

// The second set gives no ttl and so clears the first one's expiry: 10s later, past the original
// 5s, the value 2 is still there.
TEST_F(CacheNodes, ExpiredEntriesGoOnReadAndASetReplacesTheExpiry) {
    run(*setter, R"({"key": "k", "value": 1, "ttl_secs": 5})");
    run(*setter, R"({"key": "k", "value": 2})");
    time.now += 10s;
    EXPECT_EQ(get("k"), R"({"hit":true,"value":2})");
    run(*setter, R"({"key": "gone", "value": 1, "ttl_secs": 1})");
    time.now += 1s;
    // The size still counts the expired entry; it is the get that follows which removes it and
    // brings the size to 1.
    EXPECT_EQ(store->size(), 2u);
    EXPECT_EQ(get("gone"), R"({"hit":false,"value":null})");
    EXPECT_EQ(store->size(), 1u);
}

// A set that lands between a get's finding an entry expired and its removal
// of it survives: the get removes only the entry it judged.
TEST_F(CacheNodes, ConcurrentSetSurvivesTheRemovalOfAnExpiredEntry) {
    run(*setter, R"({"key": "k", "value": "old", "ttl_secs": 1})");
    time.now += 2s;
    // The get reads the clock after it has looked at the entry and before it
    // removes it: the new value is stored just then.
    time.on_read = [this] { ASSERT_TRUE(store->set("k", Value("new"), std::nullopt)); };
    // This get answers for the entry it judged, so it reports a miss although the new value is
    // already stored. The hook is used up by then, and the second get finds that value.
    EXPECT_EQ(get("k"), R"({"hit":false,"value":null})");
    EXPECT_EQ(get("k"), R"({"hit":true,"value":"new"})");
    EXPECT_EQ(store->size(), 1u);
}

// The cases run in order on one store and each sees what the earlier ones left. The eight stored
// entries are removed as 3, 1, 1, 1 and 2, which leaves none.
TEST_F(CacheNodes, InvalidateByKeyAndPattern) {
    struct Case {
        const char* inputs;
        const char* expected;
    };
    // Only a star at the end makes a prefix; elsewhere it is an ordinary character. A key and a
    // pattern naming the same entry count it once, and a key that is not text is ignored as if
    // absent.
    const std::vector<Case> cases = {
        {R"({"pattern": "user:*"})", R"({"removed_count":3})"},   // "user:", "user:1", "user:2" (one expired)
        {R"({"pattern": "user:"})", R"({"removed_count":0})"},
        {R"({"key": "a", "pattern": "a"})", R"({"removed_count":1})"},
        {R"({"key": "nope"})", R"({"removed_count":0})"},
        {R"({"pattern": "x**"})", R"({"removed_count":1})"},      // the prefix "x*"
        {R"({"pattern": "m*d"})", R"({"removed_count":1})"},      // an exact key holding a star
        {R"({"key": 5, "pattern": "*"})", R"({"removed_count":2})"},  // "user", "xa" remain
        {R"({"key": 5})", "node execution failed: at least one of 'key' or 'pattern' must be provided"},
        {R"({})", "node execution failed: at least one of 'key' or 'pattern' must be provided"},
    };
    for (const char* key : {"user:", "user:1", "user", "a", "x*1", "xa", "m*d"}) {
        core::ValueMap in;
        in.insert_or_assign(std::string_view("key"), Value(key));
        in.insert_or_assign(std::string_view("value"), Value(1));
        ASSERT_TRUE(testing::run_node(*setter, std::move(in)));
    }
    // Expired from the start, but no get reads it, so it stays in the store and is counted by the
    // first case.
    run(*setter, R"({"key": "user:2", "value": 1, "ttl_secs": 0})");
    for (const Case& c : cases) EXPECT_EQ(run(*invalidator, c.inputs), c.expected) << c.inputs;
    EXPECT_EQ(store->size(), 0u);
}

// A key of the wrong type is reported as missing, and a refused set stores nothing.
TEST_F(CacheNodes, InputErrors) {
    EXPECT_EQ(run(*getter, R"({"key": 1})"), "missing required input: key");
    EXPECT_EQ(run(*setter, R"({"value": 1})"), "missing required input: key");
    EXPECT_EQ(run(*setter, R"({"key": "k"})"), "missing required input: value");
    EXPECT_EQ(store->size(), 0u);
}

TEST(CacheStoreCapacity, FullStoreDropsExpiredEntriesThenRefuses) {
    ManualClock time;
    CacheStore store(2, time.clock());
    ASSERT_TRUE(store.set("a", Value(1), 5));
    ASSERT_TRUE(store.set("b", Value(2), std::nullopt));
    // Nothing has expired yet, so there is no room to win back and the new key is refused.
    EXPECT_EQ(store.set("c", Value(3), std::nullopt).error().to_string(),
              "resource limit exceeded: cache store (limit: 2 entries)");
    // Replacing a key needs no room.
    ASSERT_TRUE(store.set("b", Value(4), std::nullopt));
    time.now += 5s;
    // At 5s "a" has expired, and the set itself drops it to make room; no get was needed first.
    ASSERT_TRUE(store.set("c", Value(3), std::nullopt));
    EXPECT_FALSE(store.get("a"));
    EXPECT_EQ(store.get("b"), Value(4));
    EXPECT_EQ(store.size(), 2u);
    // "b" and "c" have no expiry, so the store is full again until one is removed by hand.
    EXPECT_FALSE(store.set("d", Value(5), std::nullopt));
    EXPECT_TRUE(store.remove("b"));
    ASSERT_TRUE(store.set("d", Value(5), std::nullopt));
}

// Writers each own a key and store an expired value, then a live one, then
// read it back; readers get every key all the while, removing the expired
// values they find. No reader may remove a writer's live value.
TEST(CacheStoreConcurrency, GetsNeverRemoveAFreshSet) {
    CacheStore store(1000);
    constexpr int kWriters = 3;
    constexpr int kRounds = 3000;
    // Counts the writers still running; the readers loop until it reaches zero.
    std::atomic<int> writing{kWriters};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string key = "k" + std::to_string(w);
            for (std::int64_t i = 0; i < kRounds; ++i) {
                (void)store.set(key, Value(std::int64_t{-1}), 0);
                (void)store.set(key, Value(i), std::nullopt);
                // No other thread writes this key, so any other result means a reader removed the
                // live value. Losses are counted here and asserted after the join.
                if (store.get(key) != std::optional<Value>(Value(i))) lost.fetch_add(1);
            }
            // Must follow the last round, since the readers stop on it and the joins below wait
            // for them.
            writing.fetch_sub(1);
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (writing.load() > 0) {
                for (int w = 0; w < kWriters; ++w) (void)store.get("k" + std::to_string(w));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lost.load(), 0);
    // Each writer's last set has no expiry, so exactly one entry per writer remains.
    EXPECT_EQ(store.size(), static_cast<std::size_t>(kWriters));
}

// The value is set through a node from one registry and read through a node from the other, which
// works only if both use the same store.
TEST(CacheRegistration, OneStoreForTheWholeProcess) {
    core::NodeRegistry first;
    core::NodeRegistry second;
    for (core::NodeRegistry* r : {&first, &second}) {
        register_cache_get(*r);
        register_cache_set(*r);
        register_cache_invalidate(*r);
    }
    for (const auto& [name, tags] :
         {std::pair<std::string_view, std::vector<std::string>>{"CacheGetNode", {"cache", "get", "lookup"}},
          {"CacheSetNode", {"cache", "set", "store"}},
          {"CacheInvalidateNode", {"cache", "invalidate", "evict"}}}) {
        const core::NodeMetadata* m = first.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "cache");
        EXPECT_EQ(m->version, "0.1.0");
        EXPECT_EQ(m->tags, tags);
    }
    auto setter = first.create("CacheSetNode", {});
    auto getter = second.create("CacheGetNode", {});
    auto invalidator = second.create("CacheInvalidateNode", {});
    ASSERT_TRUE(setter && getter && invalidator);
    EXPECT_EQ((*setter)->configuration_keys().size(), 1u);
    ASSERT_TRUE(testing::run_node(**setter, inputs_of(R"({"key": "registration-test", "value": [1]})")));
    EXPECT_EQ(outcome_json(testing::run_node(**getter, inputs_of(R"({"key": "registration-test"})"))),
              R"({"hit":true,"value":[1]})");
    // The store outlives this test, so the entry is removed again here, which also proves that the
    // invalidator shares the store.
    EXPECT_EQ(outcome_json(testing::run_node(**invalidator, inputs_of(R"({"key": "registration-test"})"))),
              R"({"removed_count":1})");
    EXPECT_EQ(CacheStore::process_store()->capacity(), CacheStore::kProcessCapacity);
}

}  // namespace
}  // namespace vantiro::nodes
