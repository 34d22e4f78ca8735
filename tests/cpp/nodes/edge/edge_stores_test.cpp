// The process-wide edge stores: edge data (digests, versions, sync, diff,
// validate, list), migrations, clusters and state machines, shared by every
// node of their type in the process.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "core/node_api/node_error.hpp"
#include "nodes/common/status_names.hpp"
#include "nodes/edge/edge_data_store.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"
#include "nodes/edge/sharded_store.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::inputs_of;
using testing::make_node;
using testing::outcome_json;
using testing::run_node;

// Flattens any outcome to one string, so a table can hold successes and failures side by side: a
// success is compact JSON with no spaces, and a failure is compared with the text of
// NodeError::to_string().
std::string out_of(const core::Node& n, std::string_view json) { return outcome_json(run_node(n, inputs_of(json))); }

// Expects the run to succeed and hands back its outputs. The check is EXPECT because ASSERT cannot
// be used in a function that returns a value; after a failure the caller gets an empty map, and
// text() then reads "absent". An outcome with "success": false still counts as a successful run
// here, since only a NodeError fails it.
ValueMap ok(const core::Node& n, ValueMap in) {
    auto r = run_node(n, std::move(in));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : ValueMap{};
}
ValueMap ok(const core::Node& n, std::string_view json) { return ok(n, inputs_of(json)); }

// Reads one output as plain text. Strings come back without quotes and everything else through
// to_text(), so an integer 2 is "2" and a list has a space after each comma, unlike the compact
// form of outcome_json. A missing key gives "absent", which keeps it apart from a value that is
// present but null, "null".
std::string text(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    return v == nullptr ? "absent" : v->is_string() ? std::string(v->as_string()) : v->to_text();
}

TEST(EdgeStatusNames, TextForms) {
    EXPECT_EQ(status_text(TransactionStatus::Active), "active");
    EXPECT_EQ(status_text(TransactionStatus::Committed), "committed");
    EXPECT_EQ(status_text(TransactionStatus::RolledBack), "rolled_back");
    EXPECT_EQ(status_text(TransactionStatus::TimedOut), "timed_out");
    // The order has to follow the numeric values of MigrationState, because the loop casts the
    // index to the enum: entry 2 is the text for the enumerator with value 2. Inserting or
    // reordering an enumerator means changing this list too.
    const char* states[] = {"planned",   "in_progress", "source_stopped", "transferring", "validating",
                            "switching", "completed",   "failed",         "rolled_back"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(status_text(static_cast<MigrationState>(i)), states[i]);
    // Formatting the enum directly through fmt has to give the same text as status_text, since it
    // ends up inside error messages.
    EXPECT_EQ(fmt::format("cannot update transaction '{}': status is '{}'", "t1", TransactionStatus::Committed),
              "cannot update transaction 't1': status is 'committed'");
}

TEST(EdgeShardedStore, CapacityEraseAndConcurrentVersions) {
    // Room for three keys, so the fourth distinct key meets the limit.
    edge::ShardedStore<int> store(3);
    // The callback receives a pointer to the current value and returns the value to store. For a
    // new key that pointer is null, which is why these callbacks ignore it and the version counter
    // further down tests it.
    for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(store.put(k, [](const int*) { return 1; }));
    EXPECT_FALSE(store.put("d", [](const int*) { return 1; }));  // full: a new key is refused
    // Dereferencing without a check is sound here because "a" was stored above; its value goes
    // from 1 to 2 and the number of keys stays at three.
    EXPECT_TRUE(store.put("a", [](const int* c) { return *c + 1; }));  // an existing key is still written
    // Erasing must give the slot back: the count falls from 3 to 2, so "d", refused a moment ago,
    // now fits. The second erase returns false because the key is already gone.
    EXPECT_TRUE(store.erase("b"));
    EXPECT_FALSE(store.erase("b"));
    EXPECT_TRUE(store.put("d", [](const int*) { return 1; }));
    // The survivors are a, c and d.
    EXPECT_EQ(store.count(), 3u);

    // Concurrent writes of one key give distinct consecutive versions.
    edge::ShardedStore<int> versions;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The read of the old value and the write of the new one both happen within one put.
            // If the store let two writers in between, both could read the same number and one
            // increment would be lost.
            for (int i = 0; i < 500; ++i) versions.put("k", [](const int* c) { return c ? *c + 1 : 1; });
        });
    }
    // The threads capture the store by reference, so they must all end before it is read and
    // before it goes out of scope.
    for (auto& th : threads) th.join();
    // 8 threads times 500 writes, starting from 1 for the first, ends at exactly 4000; a lost
    // update would leave a smaller number.
    EXPECT_EQ(versions.read("k", [](const int* v) { return *v; }), 4000);
}

// The store outlives a single test, so keys here begin with "ed-" and those of the next test with
// "sd-". A new test needs keys of its own, or the exact version numbers below would shift.
TEST(EdgeDataNode, StoreRetrieveVersionsDigestsAndErrors) {
    auto a = make_node(*make_edge_data_factory());
    auto b = make_node(*make_edge_data_factory());  // another instance sees the same store
    auto first = ok(*a, R"({"operation": "store", "key": "ed-a", "data": {"x": 1}})");
    EXPECT_EQ(text(first, "version"), "1");
    // The digest covers the compact JSON of the data alone. The input was written with a space
    // after the colon, yet the hash matches the text without it.
    EXPECT_EQ(text(first, "hash"), edge::data_digest(R"({"x":1})"));
    EXPECT_EQ(text(first, "hash").size(), 64u);
    // Storing equal data again is still a write: the version goes from 1 to 2 while the hash stays
    // the same, so neither the version nor the writing instance takes part in the digest.
    auto second = ok(*b, R"({"operation": "store", "key": "ed-a", "data": {"x": 1}})");
    EXPECT_EQ(text(second, "version"), "2");
    EXPECT_EQ(text(second, "hash"), text(first, "hash"));
    EXPECT_EQ(text(second, "message"), "Data stored successfully");

    auto got = ok(*b, R"({"operation": "retrieve", "key": "ed-a"})");
    // Pins the complete outcome, including its set of keys. Version 2 was written through the same
    // instance that now reads; version 1 came from the other one.
    EXPECT_EQ(outcome_json(got), R"({"data":{"x":1},"hash":")" + text(first, "hash") +
                                     R"(","message":"Retrieved data for key 'ed-a'","success":true,"version":2})");

    // Null when data is absent; bytes come back as their base64 text, digested as that string.
    ok(*a, R"({"operation": "store", "key": "ed-null"})");
    EXPECT_EQ(text(ok(*a, R"({"operation": "retrieve", "key": "ed-null"})"), "data"), "null");
    // JSON has no byte type, so this input is built by hand instead of being parsed.
    ValueMap bytes{{"operation", Value("store")}, {"key", Value("ed-bytes")},
                   {"data", Value::from_bytes(std::vector<std::uint8_t>{'h', 'i'})}};
    auto stored = ok(*a, bytes);
    // The bytes "hi" are aGk= in base64. The digest is taken over the JSON string, so the quotes
    // belong to the digested text; the retrieved value below has none.
    EXPECT_EQ(text(stored, "hash"), edge::data_digest(R"("aGk=")"));
    EXPECT_EQ(text(ok(*a, R"({"operation": "retrieve", "key": "ed-bytes"})"), "data"), "aGk=");

    // Each row pairs an input with its complete outcome. Retrieving or validating an unknown key
    // is an error, but deleting one is an ordinary outcome with success false. A key of the wrong
    // type, such as 5, is reported as missing, operation names are case-sensitive, and when both
    // keys of a diff are unknown the source is the one named.
    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {R"({"operation": "retrieve", "key": "ed-never"})", NodeError::execution_failed("key 'ed-never' not found").to_string()},
        {R"({"operation": "validate", "key": "ed-never"})", NodeError::execution_failed("key 'ed-never' not found").to_string()},
        {R"({"operation": "delete", "key": "ed-never"})", R"({"message":"Key 'ed-never' not found","success":false})"},
        {R"({"operation": "store", "key": 5})", NodeError::missing_input("key").to_string()},
        {R"({"key": "x"})", NodeError::missing_input("operation").to_string()},
        {R"({"operation": "LIST"})",
         NodeError::invalid_input("operation", "store, retrieve, delete, sync, validate, diff, list", "LIST").to_string()},
        {R"({"operation": "sync", "source_key": "ed-never", "target_key": "ed-t"})",
         NodeError::execution_failed("source key 'ed-never' not found").to_string()},
        {R"({"operation": "sync", "target_key": "ed-t"})", NodeError::missing_input("source_key").to_string()},
        {R"({"operation": "diff", "source_key": "ed-never", "target_key": "ed-never2"})",
         NodeError::execution_failed("source key 'ed-never' not found").to_string()},
        {R"({"operation": "diff", "source_key": "ed-a", "target_key": "ed-never2"})",
         NodeError::execution_failed("target key 'ed-never2' not found").to_string()},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of(*a, c.in), c.expected) << c.in;
    // A failed sync creates no target.
    EXPECT_EQ(out_of(*a, R"({"operation": "retrieve", "key": "ed-t"})"),
              NodeError::execution_failed("key 'ed-t' not found").to_string());

    // The first delete finds the entry stored without data above: a null value still counts as an
    // existing key.
    EXPECT_EQ(out_of(*a, R"({"operation": "delete", "key": "ed-null"})"),
              R"({"message":"Deleted key 'ed-null'","success":true})");
    // Deleting forgets the version count as well, so the same key starts again at 1 instead of
    // continuing.
    EXPECT_EQ(text(ok(*a, R"({"operation": "store", "key": "ed-null", "data": 1})"), "version"), "1");
}

TEST(EdgeDataNode, SyncDiffValidateAndList) {
    auto n = make_node(*make_edge_data_factory());
    ok(*n, R"({"operation": "store", "key": "sd-a", "data": [1, 2.5, "x"]})");
    ok(*n, R"({"operation": "store", "key": "sd-b", "data": "other"})");
    // The repeated write is deliberate: it brings sd-b to version 2, so that the versions of
    // source and target differ before the sync.
    ok(*n, R"({"operation": "store", "key": "sd-b", "data": "other"})");
    // A diff of unequal entries is a successful run; only the message and the fields tell the
    // difference.
    EXPECT_EQ(text(ok(*n, R"({"operation": "diff", "source_key": "sd-a", "target_key": "sd-b"})"), "message"),
              "Data entries differ");
    EXPECT_EQ(out_of(*n, R"({"operation": "sync", "source_key": "sd-a", "target_key": "sd-b"})"),
              R"({"message":"Data synchronized successfully","source_key":"sd-a","success":true,"target_key":"sd-b"})");
    auto diff = ok(*n, R"({"operation": "diff", "source_key": "sd-a", "target_key": "sd-b"})");
    EXPECT_EQ(text(diff, "identical"), "true");
    EXPECT_EQ(text(diff, "message"), "Data entries are identical");
    const ValueMap& d = diff.find("diff")->as_object();
    EXPECT_EQ(text(d, "source_version"), "1");
    // The sync counts as one more write of the target: 1, then 2 from the two stores, then 3. The
    // target keeps its own count and does not take over the source's version 1.
    EXPECT_EQ(text(d, "target_version"), "3");
    EXPECT_EQ(text(d, "source_hash"), text(d, "target_hash"));
    // The copy keeps element order and types: the integer 1, the float 2.5 and the string "x" all
    // come back as they were stored under sd-a.
    EXPECT_EQ(text(ok(*n, R"({"operation": "retrieve", "key": "sd-b"})"), "data"), R"([1, 2.5, "x"])");
    // Syncing a key onto itself raises its version.
    ok(*n, R"({"operation": "sync", "source_key": "sd-a", "target_key": "sd-a"})");
    // One store gave version 1 and the sync onto itself gave 2.
    EXPECT_EQ(text(ok(*n, R"({"operation": "retrieve", "key": "sd-a"})"), "version"), "2");

    // Validation returns both the digest kept with the entry and one computed anew, so the test
    // can compare the two as well as read the verdict.
    auto v = ok(*n, R"({"operation": "validate", "key": "sd-a"})");
    EXPECT_EQ(text(v, "valid"), "true");
    EXPECT_EQ(text(v, "stored_hash"), text(v, "computed_hash"));
    EXPECT_EQ(text(v, "message"), "Data integrity verified");

    // The listing shows every key once, ignores extra inputs, and drops deleted keys.
    auto listed = ok(*n, R"({"operation": "list", "key": "sd-a"})");
    // A multiset, because a set would hide a key that was listed twice. Only this test's own keys
    // are counted, as the shared store may hold keys left by others.
    std::multiset<std::string> keys;
    for (const Value& k : listed.find("keys")->as_array()) keys.insert(std::string(k.as_string()));
    EXPECT_EQ(keys.count("sd-a"), 1u);
    EXPECT_EQ(keys.count("sd-b"), 1u);
    EXPECT_EQ(text(listed, "message"), "Listed all keys");
    ok(*n, R"({"operation": "delete", "key": "sd-b"})");
    listed = ok(*n, R"({"operation": "list"})");
    for (const Value& k : listed.find("keys")->as_array()) EXPECT_NE(k.as_string(), "sd-b");
}

TEST(EdgeDataNode, AFreshStoreListsNothingAndOversizedValuesAreRefused) {
    // A local store instead of the one the nodes share, since other tests may already have filled
    // that one. The list operation can be called on it directly, without a node.
    edge::EdgeDataStore fresh;
    EXPECT_EQ(outcome_json(edge::list_keys(fresh)), R"({"keys":[],"message":"Listed all keys","success":true})");
    auto n = make_node(*make_edge_data_factory());
    // The text alone is already kMaxEntryBytes long and is refused, so the longest string that can
    // be stored is shorter than the constant.
    ValueMap big{{"operation", Value("store")}, {"key", Value("ed-big")},
                 {"data", Value(std::string(edge::kMaxEntryBytes, 'x'))}};
    auto r = run_node(*n, big);
    // Must be ASSERT: the next line reads the error, which exists only if the run failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::NodeErrorKind::ResourceLimit);
    // The limit applies before anything is kept, so a refused store leaves no entry behind.
    EXPECT_EQ(out_of(*n, R"({"operation": "retrieve", "key": "ed-big"})"),
              NodeError::execution_failed("key 'ed-big' not found").to_string());
}

TEST(EdgeMigrationNode, StrategiesPathsRollbackAndErrors) {
    auto a = make_node(*make_edge_migration_factory());
    auto b = make_node(*make_edge_migration_factory());
    // Plans a migration from "s" to "t" and returns its id. The extra text is pasted into the JSON
    // object after the target, so it must be empty or begin with a comma; the doubled braces are
    // fmt's escape for literal ones.
    const auto plan = [&](std::string_view extra) {
        auto out = ok(*a, inputs_of(fmt::format(R"({{"operation": "plan", "source": "s", "target": "t"{}}})", extra)));
        return text(out, "migration_id");
    };
    // Runs on b while plans are made on a, so each step also shows that the two instances share
    // their migrations. Refused steps come back through ok() too, with success false.
    const auto step = [&](const std::string& id, std::string_view op) {
        return ok(*b, ValueMap{{"operation", Value(op)}, {"migration_id", Value(id)}});
    };
    // Each strategy's path, one advance per state.
    struct Path {
        // The states exclude "planned", where each migration starts. Cold passes through
        // source_stopped and has no switching, blue_green never transfers, and canary switches
        // before it validates.
        const char* strategy;
        std::vector<std::string> states;
    } paths[] = {
        {"live", {"in_progress", "transferring", "validating", "switching", "completed"}},
        {"cold", {"in_progress", "source_stopped", "transferring", "validating", "completed"}},
        {"blue_green", {"in_progress", "validating", "switching", "completed"}},
        {"canary", {"in_progress", "switching", "validating", "completed"}},
    };
    for (const auto& p : paths) {
        const std::string id = plan(fmt::format(R"(, "strategy": "{}")", p.strategy));
        EXPECT_EQ(id.size(), 36u);
        // Carried along the loop to check that each advance reports the state it left: for "cold"
        // the second advance reports in_progress as the previous state and source_stopped as the
        // new one.
        std::string previous = "planned";
        for (const auto& s : p.states) {
            auto out = step(id, "advance");
            EXPECT_EQ(text(out, "state"), s) << p.strategy;
            EXPECT_EQ(text(out, "previous_state"), previous);
            EXPECT_EQ(text(out, "message"), "Advanced to " + s);
            previous = s;
        }
        // Completed is the end of every path. A further advance or a rollback is turned down with
        // a message and no NodeError, so callers have to look at "success".
        auto stuck = step(id, "advance");
        EXPECT_EQ(text(stuck, "success"), "false");
        EXPECT_EQ(text(stuck, "message"), "Cannot advance from state 'completed'");
        EXPECT_EQ(text(step(id, "rollback"), "message"), "Cannot rollback a completed migration");
    }

    // With no strategy given the plan is "live", as the status below confirms.
    const std::string live = plan("");
    EXPECT_EQ(text(step(live, "start"), "message"), "Migration started");
    // Start works from "planned" only; by now the first call has moved the migration to
    // in_progress.
    auto again = step(live, "start");
    EXPECT_EQ(text(again, "success"), "false");
    EXPECT_EQ(text(again, "message"), "Cannot start migration in state 'in_progress'");
    // Two advances from in_progress lead through transferring to validating, which leaves the
    // migration in mid-path for the checks below.
    step(live, "advance");
    step(live, "advance");
    auto status = step(live, "status");
    EXPECT_EQ(text(status, "history"), R"(["planned", "in_progress", "transferring", "validating"])");
    EXPECT_EQ(text(status, "strategy"), "live");
    // The percentage is kept and reported for every strategy; 10 is the default, here on a live
    // migration.
    EXPECT_EQ(text(status, "canary_percent"), "10");
    EXPECT_EQ(text(status, "message"), "Migration is in state 'validating'");
    // Rolled back may be rolled back again and then completed.
    EXPECT_EQ(text(step(live, "rollback"), "state"), "rolled_back");
    // A repeated rollback is accepted, and the history checked below records it a second time, so
    // entries in it are moves made and not distinct states.
    EXPECT_EQ(text(step(live, "rollback"), "success"), "true");
    // Complete does not follow the strategy's path: it is accepted straight from rolled_back.
    EXPECT_EQ(text(step(live, "complete"), "state"), "completed");
    EXPECT_EQ(text(step(live, "status"), "history"),
              R"(["planned", "in_progress", "transferring", "validating", "rolled_back", "rolled_back", "completed"])");

    // Integers are clamped to 0 through 100, so 250 becomes 100 and -5 becomes 0. The value 50.0
    // is a float, not an integer, and is ignored in favour of the default 10.
    for (const auto& [given, stored] : {std::pair{", \"canary_percent\": 250", "100"},
                                        {", \"canary_percent\": -5", "0"}, {", \"canary_percent\": 50.0", "10"}}) {
        EXPECT_EQ(text(step(plan(given), "status"), "canary_percent"), stored) << given;
    }
    // A strategy of the wrong type falls back to the default, whereas an unknown name is an error,
    // as the "blue-green" row below shows.
    EXPECT_EQ(text(step(plan(R"(, "strategy": 7)"), "status"), "strategy"), "live");
    // Identical inputs still make two separate migrations, each with its own id.
    EXPECT_NE(plan(""), plan(""));

    // The second row fixes the order of checks: it has no source and also a bad strategy, and the
    // missing source is what gets reported.
    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {R"({"operation": "Plan"})",
         NodeError::invalid_input("operation", "plan, start, advance, rollback, complete, status, list", "Plan").to_string()},
        {R"({"operation": "plan", "strategy": "bad"})", NodeError::missing_input("source").to_string()},
        {R"({"operation": "plan", "source": "s"})", NodeError::missing_input("target").to_string()},
        {R"({"operation": "plan", "source": "s", "target": "t", "strategy": "blue-green"})",
         NodeError::invalid_input("strategy", "live, cold, blue_green, canary", "blue-green").to_string()},
        {R"({"operation": "advance"})", NodeError::missing_input("migration_id").to_string()},
        {R"({"operation": "status", "migration_id": "nope"})",
         NodeError::execution_failed("migration 'nope' not found").to_string()},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of(*a, c.in), c.expected) << c.in;

    auto listed = ok(*a, R"({"operation": "list"})");
    // A lower bound, because the list covers the whole process: this test has planned eleven by
    // now, and other tests may add theirs.
    EXPECT_GE(listed.find("count")->as_int(), 9);
    // Without this flag the loop would pass even if the migration were not listed at all.
    bool seen = false;
    for (const Value& m : listed.find("migrations")->as_array()) {
        // List entries name the migration under "id", while the inputs of the other operations use
        // "migration_id".
        if (m.as_object().find("id")->as_string() == live) {
            seen = true;
            EXPECT_EQ(text(m.as_object(), "state"), "completed");
        }
    }
    EXPECT_TRUE(seen);
}

TEST(EdgeCoordinationNode, MembershipElectionAndQuorum) {
    auto n = make_node(*make_edge_coordination_factory());
    // Members that are not strings are dropped, so 7 disappears. Order and duplicates are kept,
    // which leaves three entries with "b" twice.
    auto created = ok(*n, R"({"operation": "create_cluster", "cluster_id": "c1", "members": ["b", 7, "a", "b"]})");
    EXPECT_EQ(text(created, "members"), R"(["b", "a", "b"])");
    // Creating a cluster elects nobody; the leader stays null until elect_leader is called.
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_leader", "cluster_id": "c1"})"), "leader"), "null");
    EXPECT_EQ(text(ok(*n, R"({"operation": "elect_leader", "cluster_id": "c1"})"), "leader"), "a");
    // A smaller id joining leaves the leader in office until the next election.
    EXPECT_EQ(text(ok(*n, R"({"operation": "join", "cluster_id": "c1", "member_id": "0"})"), "member_count"), "4");
    // Joining twice changes nothing: after the first join the entries are b, a, b and 0, and the
    // count of 4 includes the duplicate "b".
    EXPECT_EQ(text(ok(*n, R"({"operation": "join", "cluster_id": "c1", "member_id": "0"})"), "member_count"), "4");
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_leader", "cluster_id": "c1"})"), "leader"), "a");
    // Leaving removes every copy; the leader leaving clears the leader.
    EXPECT_EQ(text(ok(*n, R"({"operation": "leave", "cluster_id": "c1", "member_id": "b"})"), "member_count"), "2");
    // The counts go from 4 to 2 when both copies of "b" leave, then to 1 when "a" leaves, which
    // was the leader.
    EXPECT_EQ(text(ok(*n, R"({"operation": "leave", "cluster_id": "c1", "member_id": "a"})"), "member_count"), "1");
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_leader", "cluster_id": "c1"})"), "leader"), "null");
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_members", "cluster_id": "c1"})"), "members"), R"(["0"])");

    // Tied smallest ids elect that id; a re-election after the leader is lost picks the next smallest.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "tie", "members": ["b", "a", "a", "c"]})");
    EXPECT_EQ(text(ok(*n, R"({"operation": "elect_leader", "cluster_id": "tie"})"), "leader"), "a");
    // This leave removes both copies of "a", so the next election has only "b" and "c" to choose
    // from.
    ok(*n, R"({"operation": "leave", "cluster_id": "tie", "member_id": "a"})");
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_leader", "cluster_id": "tie"})"), "leader"), "null");
    EXPECT_EQ(text(ok(*n, R"({"operation": "elect_leader", "cluster_id": "tie"})"), "leader"), "b");
    // Byte order: a prefix comes first, whatever the join order; upper case before lower case.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "case", "members": ["node-a", "Node-z"]})");
    // In ASCII "N" sorts before "n", so Node-z wins although "z" comes after "a".
    EXPECT_EQ(text(ok(*n, R"({"operation": "elect_leader", "cluster_id": "case"})"), "leader"), "Node-z");
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "c2", "members": ["node-b", "node-a2", "node-a"]})");
    // node-a is a prefix of node-a2 and therefore sorts first, even though it was listed last.
    EXPECT_EQ(text(ok(*n, R"({"operation": "elect_leader", "cluster_id": "c2"})"), "leader"), "node-a");
    // Re-creating replaces members and leader.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "c2", "members": "node-z"})");
    // The members value was a plain string and not a list; it is taken as no members at all and
    // raises no error.
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_members", "cluster_id": "c2"})"), "members"), "[]");
    EXPECT_EQ(text(ok(*n, R"({"operation": "get_leader", "cluster_id": "c2"})"), "leader"), "null");
    // An election without candidates is an ordinary outcome with success false; only an unknown
    // cluster is an error.
    EXPECT_EQ(out_of(*n, R"({"operation": "elect_leader", "cluster_id": "c2"})"),
              R"({"cluster_id":"c2","message":"Cannot elect leader: no members in cluster","success":false})");

    // Quorum by fraction; two nodes with different fractions judge the same cluster.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "q3", "members": ["a", "b", "c"]})");
    // The digit in each name is the number of members, so the expected totals below can be read
    // off the cluster name.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "q2", "members": ["a", "b"]})");
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "q1", "members": ["a"]})");
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "q0"})");
    // The needed count is the fraction times the member count, rounded up and held within the
    // integer range: 0.75 of 2 is 1.5 and becomes 2, 1.01 of 3 is 3.03 and becomes 4, -1.0 gives
    // 0, and 1e300 stops at the largest 64-bit integer. An integer 1 is not read as a fraction, so
    // the default applies and gives 2 of 3, where 1.0 gives 3. An empty cluster has no quorum even
    // though it needs 0.
    struct Q {
        const char* config;
        const char* cluster;
        std::string expected;
    } quorum[] = {
        {"{}", "q3", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":2,"success":true,"total_members":3)"},
        {"{}", "q1", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":1,"success":true,"total_members":1)"},
        {"{}", "q0", R"("has_quorum":false,"message":"Cluster does NOT have quorum","quorum_needed":0,"success":true,"total_members":0)"},
        {R"({"quorum_fraction": 1.5})", "q2", R"("has_quorum":false,"message":"Cluster does NOT have quorum","quorum_needed":3,"success":true,"total_members":2)"},
        {R"({"quorum_fraction": -1.0})", "q2", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":0,"success":true,"total_members":2)"},
        {R"({"quorum_fraction": 1})", "q3", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":2,"success":true,"total_members":3)"},
        {R"({"quorum_fraction": 1e300})", "q2", R"("has_quorum":false,"message":"Cluster does NOT have quorum","quorum_needed":9223372036854775807,"success":true,"total_members":2)"},
        // A tie with the needed count is quorum; one member short is not.
        {R"({"quorum_fraction": 1.0})", "q3", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":3,"success":true,"total_members":3)"},
        {R"({"quorum_fraction": 0.75})", "q2", R"("has_quorum":true,"message":"Cluster has quorum","quorum_needed":2,"success":true,"total_members":2)"},
        {R"({"quorum_fraction": 1.01})", "q3", R"("has_quorum":false,"message":"Cluster does NOT have quorum","quorum_needed":4,"success":true,"total_members":3)"},
        {R"({"quorum_fraction": 1.0})", "q0", R"("has_quorum":false,"message":"Cluster does NOT have quorum","quorum_needed":0,"success":true,"total_members":0)"},
    };
    for (const auto& q : quorum) {
        // The fraction belongs to the node's configuration, the clusters to the shared store. That
        // is why a node made anew for each row can judge clusters created through n.
        auto node = make_node(*make_edge_coordination_factory(), inputs_of(q.config));
        EXPECT_EQ(out_of(*node, fmt::format(R"({{"operation": "check_quorum", "cluster_id": "{}"}})", q.cluster)),
                  fmt::format(R"({{"cluster_id":"{}",{}}})", q.cluster, q.expected))
            << q.config << " " << q.cluster;
    }

    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {R"({"operation": "Join"})",
         NodeError::invalid_input("operation",
                                  "create_cluster, join, leave, elect_leader, get_leader, get_members, check_quorum", "Join")
             .to_string()},
        {R"({"operation": "join", "member_id": "m"})", NodeError::missing_input("cluster_id").to_string()},
        {R"({"operation": "join", "cluster_id": "c1"})", NodeError::missing_input("member_id").to_string()},
        {R"({"operation": "check_quorum", "cluster_id": "never"})",
         NodeError::execution_failed("cluster 'never' not found").to_string()},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of(*n, c.in), c.expected) << c.in;
}

TEST(EdgeCoordinationNode, ConcurrentJoinsOfOneMemberAddItOnce) {
    auto n = make_node(*make_edge_coordination_factory());
    // Created without members, so everyone in the final list must have come from the joins.
    ok(*n, R"({"operation": "create_cluster", "cluster_id": "race"})");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run;
        // the node can be shared by reference as it outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Fifty steps run through all 20 names more than twice in each thread, and the
                // offset t puts the threads on neighbouring names, so they often add the same
                // member at nearly the same time.
                ok(*n, inputs_of(fmt::format(R"({{"operation": "join", "cluster_id": "race", "member_id": "m{}"}})",
                                             (t + i) % 20)));
            }
        });
    }
    for (auto& th : threads) th.join();
    // 400 joins must leave exactly 20 entries. The member list can hold duplicates, so checking
    // for a member and adding it have to be one step, or this number would be larger.
    EXPECT_EQ(ok(*n, R"({"operation": "get_members", "cluster_id": "race"})").find("members")->as_array().size(), 20u);
}

TEST(EdgeStateMachineNode, DefineTransitionResetAndErrors) {
    auto a = make_node(*make_edge_state_machine_factory());
    auto b = make_node(*make_edge_state_machine_factory());
    // With no initial_state the first valid state is used. The 5 is not a string and is dropped,
    // leaving a and b.
    EXPECT_EQ(out_of(*a, R"({"operation": "define", "machine_id": "m1", "states": ["a", 5, "b"]})"),
              R"({"current_state":"a","machine_id":"m1","message":"State machine defined successfully","success":true})");
    // No transitions: any move among the states, the current one included.
    EXPECT_EQ(text(ok(*b, R"({"operation": "transition", "machine_id": "m1", "target_state": "a"})"), "previous_state"), "a");
    EXPECT_EQ(text(ok(*b, R"({"operation": "transition", "machine_id": "m1", "target_state": "b"})"), "current_state"), "b");
    // A state outside the definition is turned down with success false, and the machine stays in
    // "b".
    EXPECT_EQ(out_of(*b, R"({"operation": "transition", "machine_id": "m1", "target_state": "z"})"),
              R"({"current_state":"b","machine_id":"m1","message":"invalid target state: z","success":false})");
    auto state = ok(*a, R"({"operation": "get_state", "machine_id": "m1"})");
    // The move from "a" to itself is recorded like any other, while the refused move to "z" leaves
    // no trace.
    EXPECT_EQ(text(state, "history"), R"(["a", "a", "b"])");
    EXPECT_EQ(text(state, "initial_state"), "a");
    // Reset reports the state it left, returns to the initial state and starts the history over,
    // instead of adding an entry.
    EXPECT_EQ(text(ok(*a, R"({"operation": "reset", "machine_id": "m1"})"), "previous_state"), "b");
    EXPECT_EQ(text(ok(*a, R"({"operation": "get_state", "machine_id": "m1"})"), "history"), R"(["a"])");

    // Declared transitions restrict; malformed entries are dropped.
    ok(*a, R"({"operation": "define", "machine_id": "m2", "states": ["a", "b", "c"], "initial_state": "a",
               "transitions": [{"from": "a", "to": "b"}, {"from": "a"}, {"from": 1, "to": "c"}, "x"]})");
    // Of the four entries only a to b survives: the second has no "to", the third has a number as
    // "from", and the last is no object. The dropped third entry therefore does not open a way to
    // "c".
    EXPECT_EQ(out_of(*a, R"({"operation": "transition", "machine_id": "m2", "target_state": "c"})"),
              R"({"current_state":"a","machine_id":"m2","message":"transition from 'a' to 'c' is not allowed","success":false})");
    ok(*a, R"({"operation": "transition", "machine_id": "m2", "target_state": "b"})");
    // Transitions have a direction: a to b does not allow the way back.
    EXPECT_EQ(text(ok(*a, R"({"operation": "transition", "machine_id": "m2", "target_state": "a"})"), "message"),
              "transition from 'b' to 'a' is not allowed");
    // A transitions value that is not a list leaves the machine unrestricted; redefining restarts history.
    ok(*a, R"({"operation": "define", "machine_id": "m2", "states": ["a", "b", "c"], "initial_state": "c", "transitions": 5})");
    // The move from "c" to "a" would fail under the earlier definition, so this also shows that
    // redefining discards the old transitions.
    EXPECT_EQ(text(ok(*a, R"({"operation": "transition", "machine_id": "m2", "target_state": "a"})"), "success"), "true");
    EXPECT_EQ(text(ok(*a, R"({"operation": "get_state", "machine_id": "m2"})"), "history"), R"(["c", "a"])");

    // The list [1, 2] gives the same error as an empty one, because entries that are not strings
    // are dropped before the check for emptiness. The rows for "m9" all fail, so that machine
    // never comes to exist, and the get_state and reset rows depend on it.
    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {R"({"operation": "Define"})",
         NodeError::invalid_input("operation", "define, transition, get_state, reset, list", "Define").to_string()},
        {R"({"operation": "define", "machine_id": "m9"})", NodeError::missing_input("states").to_string()},
        {R"({"operation": "define", "machine_id": "m9", "states": "a"})",
         NodeError::invalid_input("states", "array of strings", R"(String("a"))").to_string()},
        {R"({"operation": "define", "machine_id": "m9", "states": []})",
         NodeError::invalid_input("states", "non-empty array of states", "empty array").to_string()},
        {R"({"operation": "define", "machine_id": "m9", "states": [1, 2]})",
         NodeError::invalid_input("states", "non-empty array of states", "empty array").to_string()},
        {R"({"operation": "define", "machine_id": "m9", "states": ["a", "b", "c"], "initial_state": "x"})",
         NodeError::invalid_input("initial_state", "one of: a, b, c", "x").to_string()},
        {R"({"operation": "transition", "machine_id": "m1"})", NodeError::missing_input("target_state").to_string()},
        {R"({"operation": "get_state", "machine_id": "m9"})",
         NodeError::execution_failed("state machine 'm9' not found").to_string()},
        {R"({"operation": "reset", "machine_id": "m9"})",
         NodeError::execution_failed("state machine 'm9' not found").to_string()},
        {R"({"operation": "get_state"})", NodeError::missing_input("machine_id").to_string()},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of(*a, c.in), c.expected) << c.in;
    auto listed = ok(*b, R"({"operation": "list"})");
    std::set<std::string> ids;
    for (const Value& m : listed.find("machines")->as_array()) ids.insert(std::string(m.as_string()));
    // Checks for membership only, since the list spans the process. The absence of m9 shows that
    // refused definitions were not stored.
    EXPECT_TRUE(ids.contains("m1") && ids.contains("m2") && !ids.contains("m9"));
}

}  // namespace
}  // namespace vantiro::nodes

namespace vantiro::nodes {
namespace {

TEST(EdgeStores, OversizedKeysNamesAndRecordsAreRefused) {
    // One byte over the limit for a single text, the smallest length that has to be refused.
    const std::string long_text(edge::kMaxTextBytes + 1, 'k');
    // Twenty members of 60 KiB each come to 1200 KiB; the expected refusal names the member list
    // as a whole.
    Value big_members{core::ValueArray(20, Value(std::string(60 * 1024, 'm')))};
    struct Case {
        // Owning the factory makes Case movable but not copyable, which is why the rows are added
        // with push_back below: a braced vector initializer would have to copy them.
        std::unique_ptr<core::NodeFactory> factory;
        ValueMap in;
        std::string resource;
    };
    std::vector<Case> cases;
    cases.push_back({make_edge_data_factory(), ValueMap{{"operation", Value("store")}, {"key", Value(long_text)}},
                     "edge data key"});
    cases.push_back({make_edge_migration_factory(),
                     ValueMap{{"operation", Value("plan")}, {"source", Value(long_text)}, {"target", Value("t")}},
                     "edge migration source"});
    cases.push_back({make_edge_coordination_factory(),
                     ValueMap{{"operation", Value("create_cluster")}, {"cluster_id", Value("big")}, {"members", big_members}},
                     "edge cluster members"});
    cases.push_back({make_edge_state_machine_factory(),
                     ValueMap{{"operation", Value("define")}, {"machine_id", Value("big")},
                              {"states", Value(core::ValueArray{Value(long_text)})}},
                     "edge state name"});
    for (auto& c : cases) {
        auto node = make_node(*c.factory);
        auto r = run_node(*node, c.in);
        ASSERT_FALSE(r) << c.resource;
        // Looks for the specific error alternative. Merely failing would not be enough, as a
        // missing input would fail too; the resource name then proves that the intended limit was
        // the one that applied.
        const auto* limit = r.error().get_if<NodeError::ResourceLimit>();
        ASSERT_NE(limit, nullptr) << r.error().to_string();
        EXPECT_EQ(limit->resource, c.resource);
    }
    // Nothing was stored by the refused calls.
    auto machines = make_node(*make_edge_state_machine_factory());
    // The machine id "big" was itself acceptable and only its state name was too long, so finding
    // no machine under that id shows that the definition was rejected as a whole.
    EXPECT_EQ(outcome_json(run_node(*machines, inputs_of(R"({"operation": "get_state", "machine_id": "big"})"))),
              NodeError::execution_failed("state machine 'big' not found").to_string());
}

}  // namespace
}  // namespace vantiro::nodes
