/*
 * Checks an in-memory graph store at three levels: the reader of query text, the store called
 * directly, and the node that drives the store from JSON inputs. The store hands out ids node_1,
 * node_2 and so on, and finds nodes by label and exact property values. A deletion also removes
 * the node's relationships and moves the last node into the gap, so many tests here look at result
 * order, counts and consistent() after deletions. Later tests compare the store with a plain
 * model, change it from several threads and show which nodes share one store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/graph/graph_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueMap;
using graph::GraphLimits;
using graph::InMemoryGraphBackend;
using graph::parse_graph_query;
using testing::inputs_of;
using testing::outcome_json;

std::string json(const Value& v) { return base::json::to_json(v); }

// The ids of the node forms of a result, in order, joined by spaces.
std::string ids_of(const NodeOutcome<Value>& found) {
    // A failure becomes its error text, so an expected empty string means that the search worked
    // and found nothing.
    if (!found) return found.error().to_string();
    std::string out;
    for (const Value& node : found->as_array()) {
        if (!out.empty()) out += ' ';
        out += node.as_object().find("id")->as_string();
    }
    return out;
}

TEST(GraphQuery, ReadsLabelAndPropertyBlock) {
    struct Case {
        const char* query;
        const char* expected;  // {"label": ..., "filter": ...} or the error text
    };
    // The keyword is accepted in either case, and property values are read as text, quoted or not.
    // An entry is split at its first colon, so time: 12:30 keeps "12:30". Entries without a colon
    // and empty ones are skipped, and the last of two equal keys wins: x: 1 followed by x: 3 gives
    // "3". A block that is not closed yields an empty filter, while braces in the wrong order are
    // refused. Person:Admin stays one label, and a space right after the colon makes the query
    // unsupported. The error repeats the query unchanged, outer spaces included.
    const std::vector<Case> cases = {
        {"match (n:Person)", R"({"filter":{},"label":"Person"})"},
        {"  MATCH (p:Person {name: 'Ann', city: Oslo}) RETURN p ", R"({"filter":{"city":"Oslo","name":"Ann"},"label":"Person"})"},
        {R"(MATCH (p:Person {"name": "Ann"}))", R"({"filter":{"name":"Ann"},"label":"Person"})"},
        {"MATCH (e:Event {time: 12:30})", R"({"filter":{"time":"12:30"},"label":"Event"})"},
        {"MATCH (n:A {x})", R"({"filter":{},"label":"A"})"},
        {"MATCH (n:A {x: 1, , y: 2, x: 3})", R"({"filter":{"x":"3","y":"2"},"label":"A"})"},
        {"MATCH (n:A {x: 1", R"({"filter":{},"label":"A"})"},
        {"MATCH (n:Person:Admin)", R"({"filter":{},"label":"Person:Admin"})"},
        {"MATCH :Person", R"({"filter":{},"label":"Person"})"},
        {"MATCH (n:Person\u3000{a: b})", R"({"filter":{"a":"b"},"label":"Person"})"},
        {"MATCH (n)", "node execution failed: unsupported query syntax: MATCH (n)"},
        {"MATCH (n: Person)", "node execution failed: unsupported query syntax: MATCH (n: Person)"},
        {" CREATE (n:A) ", "node execution failed: unsupported query syntax:  CREATE (n:A) "},
        {"MATCH (n:A) } {", "node execution failed: unsupported query syntax: MATCH (n:A) } {"},
        {"", "node execution failed: unsupported query syntax: "},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_graph_query(c.query);
        std::string got;
        if (parsed) {
            ValueMap m;
            m.insert_or_assign(std::string_view("label"), Value(parsed->label));
            m.insert_or_assign(std::string_view("filter"), Value(parsed->filter));
            got = json(Value(std::move(m)));
        } else {
            got = parsed.error().to_string();
        }
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

TEST(GraphStore, IdsRelationshipsAndDeletion) {
    InMemoryGraphBackend g;
    // The store is still empty here, so even node_1 is unknown.
    EXPECT_EQ(g.create_relationship_now("node_1", "node_2", "KNOWS", {}).error().to_string(),
              "node execution failed: source node not found: node_1");
    EXPECT_EQ(json(*g.create_node_now({"Person"}, {})), R"("node_1")");
    EXPECT_EQ(json(*g.create_node_now({"Person"}, {})), R"("node_2")");
    EXPECT_EQ(json(*g.create_node_now({"City"}, {})), R"("node_3")");
    // Both ends are unknown in this call and the source is the one reported, so it is checked
    // before the target.
    EXPECT_EQ(g.create_relationship_now("x", "y", "T", {}).error().to_string(),
              "node execution failed: source node not found: x");
    EXPECT_EQ(g.create_relationship_now("node_1", "y", "T", {}).error().to_string(),
              "node execution failed: target node not found: y");
    // Loops and parallel relationships are accepted.
    ASSERT_TRUE(g.create_relationship_now("node_1", "node_1", "SELF", {}));
    ASSERT_TRUE(g.create_relationship_now("node_1", "node_2", "KNOWS", {}));
    ASSERT_TRUE(g.create_relationship_now("node_1", "node_2", "KNOWS", {}));
    ASSERT_TRUE(g.create_relationship_now("node_2", "node_3", "LIVES_IN", {}));
    ASSERT_TRUE(g.create_relationship_now("node_3", "node_1", "HOME_OF", {}));
    EXPECT_EQ(g.relationship_count(), 5u);

    // Deleting node_1 takes its loop and everything in or out of it; node_3,
    // the last node, moves into its place and stays reachable by its id.
    EXPECT_EQ(json(*g.delete_node_now("node_1")), "true");
    // Of the five relationships, the loop, both KNOWS and HOME_OF touch node_1. Only LIVES_IN,
    // from node_2 to node_3, is left.
    EXPECT_EQ(g.relationship_count(), 1u);
    EXPECT_TRUE(g.consistent());
    EXPECT_EQ(g.delete_node_now("node_1").error().to_string(), "node execution failed: node not found: node_1");
    // Ids are not reused: two nodes are left after the deletion, yet the next one is node_4.
    EXPECT_EQ(json(*g.create_node_now({"Person"}, {})), R"("node_4")");
    ASSERT_TRUE(g.create_relationship_now("node_3", "node_4", "NEAR", {}));
    EXPECT_EQ(ids_of(g.query_now("MATCH (n:City)")), "node_3");
    EXPECT_EQ(ids_of(g.query_now("MATCH (n:Person)")), "node_2 node_4");
    // This takes both LIVES_IN, which comes in, and NEAR, which goes out, so no relationship is
    // left between node_2 and node_4.
    EXPECT_EQ(json(*g.delete_node_now("node_3")), "true");
    EXPECT_EQ(g.relationship_count(), 0u);
    EXPECT_TRUE(g.consistent());
    EXPECT_EQ(g.node_count(), 2u);
}

TEST(GraphStore, MovedNodeIsVisitedAtItsNewPlace) {
    InMemoryGraphBackend g;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.create_node_now({"A"}, {}));
    ASSERT_TRUE(g.delete_node_now("node_2"));
    // Four nodes stand in the order 1, 2, 3, 4. Deleting node_2 puts the last one, node_4, into
    // the second place, so results follow the current places and not the order of creation.
    EXPECT_EQ(ids_of(g.match_nodes_now("A", {})), "node_1 node_4 node_3");
}

TEST(GraphStore, MatchComparesLabelsAndValuesExactly) {
    InMemoryGraphBackend g;
    ASSERT_TRUE(g.create_node_now({"Person"}, inputs_of(R"({"age": 30, "name": "Ann"})")));      // node_1
    ASSERT_TRUE(g.create_node_now({"Person"}, inputs_of(R"({"age": 30.0})")));                  // node_2
    ASSERT_TRUE(g.create_node_now({"Person", "Person"}, inputs_of(R"({"age": "30"})")));        // node_3
    ASSERT_TRUE(g.create_node_now({}, inputs_of(R"({"age": 30})")));                            // node_4
    ASSERT_TRUE(g.create_node_now({"person"}, inputs_of(R"({"age": 30, "tags": [1, {"a": null}]})")));  // node_5
    // JSON has no way to write NaN, so this map is built by hand.
    ValueMap nan;
    nan.insert_or_assign(std::string_view("age"), Value(std::nan("")));
    ASSERT_TRUE(g.create_node_now({"Person"}, nan));  // node_6

    struct Case {
        const char* label;
        const char* filter;
        const char* ids;
    };
    // The integer 30, the float 30.0 and the text "30" are three different values. Labels are
    // case-sensitive, and node_3, which carries Person twice, is listed once. Each key of the
    // filter has to be present and equal: a null in the filter does not match an absent property,
    // and the list [1] does not match a longer list that starts with 1. An empty label matches
    // nothing, not even node_4, which has no labels.
    const std::vector<Case> cases = {
        {"Person", "{}", "node_1 node_2 node_3 node_6"},
        {"person", "{}", "node_5"},
        {"Person", R"({"age": 30})", "node_1"},
        {"Person", R"({"age": 30.0})", "node_2"},
        {"Person", R"({"age": "30"})", "node_3"},
        {"Person", R"({"age": 30, "name": "Ann"})", "node_1"},
        {"Person", R"({"age": 30, "name": "ann"})", ""},
        {"Person", R"({"missing": null})", ""},
        {"person", R"({"tags": [1, {"a": null}]})", "node_5"},
        {"person", R"({"tags": [1]})", ""},
        {"", "{}", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(g.match_nodes_now(c.label, inputs_of(c.filter))), c.ids) << c.label << " " << c.filter;
    }
    // NaN is not equal to itself, so even the very map stored in node_6 does not find that node.
    EXPECT_EQ(ids_of(g.match_nodes_now("Person", nan)), "");
    // A query's block holds texts only.
    EXPECT_EQ(ids_of(g.query_now("MATCH (n:Person {age: 30})")), "node_3");
    // The node form: id, labels in stored order (duplicates kept), properties.
    EXPECT_EQ(json(*g.query_now("MATCH (n:Person {age: '30'})")),
              R"([{"id":"node_3","labels":["Person","Person"],"properties":{"age":"30"}}])");
}

TEST(GraphStore, RefusesGrowthPastItsLimits) {
    // The first number limits nodes and the second relationships. A refusal is an error result,
    // and the store stays usable afterwards.
    InMemoryGraphBackend g(GraphLimits{2, 1});
    ASSERT_TRUE(g.create_node_now({"A"}, {}));
    ASSERT_TRUE(g.create_node_now({"A"}, {}));
    EXPECT_EQ(g.create_node_now({"A"}, {}).error().to_string(),
              "resource limit exceeded: graph store (limit: 2 nodes)");
    ASSERT_TRUE(g.create_relationship_now("node_1", "node_2", "T", {}));
    EXPECT_EQ(g.create_relationship_now("node_2", "node_1", "T", {}).error().to_string(),
              "resource limit exceeded: graph store (limit: 1 relationships)");
    // A deletion makes room again; the refused node did not use up an id.
    ASSERT_TRUE(g.delete_node_now("node_1"));
    // Two nodes were accepted and one refused, so the next id is node_3 and not node_4. Removing
    // node_1 brought the count down to one, and this creation brings it back to the limit of two.
    EXPECT_EQ(json(*g.create_node_now({"A"}, {})), R"("node_3")");
    EXPECT_EQ(g.node_count(), 2u);
}

// Random creations and deletions against a plain list of the live edges: the
// store's index, adjacency lists and counts must agree with it throughout.
TEST(GraphStore, RandomChangesKeepTheIndexAndAdjacencyConsistent) {
    InMemoryGraphBackend g;
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::string> live;
    std::vector<std::pair<std::string, std::string>> edges;
    for (int step = 0; step < 3000; ++step) {
        const unsigned pick = rng() % 10;
        // Of the ten picks, 0 to 3 create, 4 to 7 connect and 8 or 9 delete, which lets the graph
        // grow over the run. An empty list forces a creation, and that also keeps the modulo by
        // live.size() below from dividing by zero.
        if (pick < 4 || live.empty()) {
            live.emplace_back(g.create_node_now({"N"}, {})->as_string());
        } else if (pick < 8) {
            // Both picks may name the same node, and the same pair may come up again, so loops and
            // parallel relationships are part of the run.
            const std::string& a = live[rng() % live.size()];
            const std::string& b = live[rng() % live.size()];
            ASSERT_TRUE(g.create_relationship_now(a, b, "E", {}));
            edges.emplace_back(a, b);
        } else {
            const std::size_t at = rng() % live.size();
            // The id is copied, not referenced, because its element is erased from live before the
            // id is used to filter the edges.
            const std::string id = live[at];
            ASSERT_TRUE(g.delete_node_now(id)) << id;
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            // The model drops edges in both directions, as the store must. A loop is one entry and
            // goes once, so a store that counted it twice would disagree at the end.
            std::erase_if(edges, [&](const auto& e) { return e.first == id || e.second == id; });
        }
        // The check runs at steps 0, 100, 200 and so on, and a failure names the step. It stops
        // the test at once, since later steps would build on a broken store.
        if (step % 100 == 0) {
            ASSERT_TRUE(g.consistent()) << step;
        }
    }
    EXPECT_TRUE(g.consistent());
    EXPECT_EQ(g.node_count(), live.size());
    EXPECT_EQ(g.relationship_count(), edges.size());
    std::vector<std::string> found;
    // The result is kept in a variable because the loop walks a list that lives inside it.
    const auto all = g.match_nodes_now("N", {});
    for (const Value& n : all->as_array()) found.emplace_back(n.as_object().find("id")->as_string());
    // Deletions reorder the store while live keeps its order of creation, so both are sorted and
    // compared as sets of ids.
    std::sort(found.begin(), found.end());
    std::sort(live.begin(), live.end());
    EXPECT_EQ(found, live);
}

// Nodes of many runs share one store: concurrent creations, relationships
// and deletions are serialised, and every id is given once.
TEST(GraphStore, ConcurrentChangesAreSerialised) {
    InMemoryGraphBackend g;
    // The hub is created before any thread starts, so it is sure to be node_1, the target used by
    // all of them. It is not deleted.
    ASSERT_TRUE(g.create_node_now({"Hub"}, {}));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills its own vector. The outer vector has its full size from the start and
        // is not resized, so these references stay valid. The element is chosen when the lambda is
        // created, so later changes to t do not matter.
        threads.emplace_back([&g, &mine = made[t]] {
            for (int i = 0; i < kPerThread; ++i) {
                mine.emplace_back(g.create_node_now({"N"}, {})->as_string());
                EXPECT_TRUE(g.create_relationship_now(mine.back(), "node_1", "TO", {}));
                // One node in three is deleted again together with its relationship to the hub.
                // With 300 rounds that is 100 deletions, leaving 200 ids per thread.
                if (i % 3 == 0) {
                    EXPECT_TRUE(g.delete_node_now(mine.back()));
                    mine.pop_back();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& mine : made) ids.insert(mine.begin(), mine.end());
    // 4 * 300 * 2 / 3 gives 800 ids. An id handed out twice would collapse in the set and make it
    // smaller. The hub adds one node, for 801, and each kept node has exactly one relationship,
    // for 800.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread * 2 / 3));
    EXPECT_EQ(g.node_count(), ids.size() + 1);
    EXPECT_EQ(g.relationship_count(), ids.size());
    EXPECT_TRUE(g.consistent());
}

TEST(GraphDatabaseNode, OperationsAndErrors) {
    const auto factory = make_graph_database_factory(std::make_shared<InMemoryGraphBackend>());
    // A configuration key that means nothing to the node is accepted, and the node is still
    // created.
    const auto node = testing::make_node(*factory, inputs_of(R"({"anything": 1})"));
    ASSERT_NE(node, nullptr);
    // Raw strings with a query use the delimiter j because the query text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    struct Case {
        const char* inputs;
        const char* expected;
    };
    // In order: each case sees what the earlier ones stored.
    const std::vector<Case> cases = {
        {R"({"operation": "create_node", "labels": ["A", "B", 5], "properties": {"n": 1}})",
         R"({"count":1,"node_id":"node_1","result":null,"success":true})"},
        {R"({"operation": "create_node", "labels": [], "properties": [1]})",
         R"({"count":1,"node_id":"node_2","result":null,"success":true})"},
        {R"({"operation": "create_node", "labels": ["A"], "properties": [1]})",
         R"({"count":1,"node_id":"node_3","result":null,"success":true})"},
        {R"({"operation": "create_node"})", "missing required input: labels"},
        {R"({"operation": "create_node", "labels": "A"})", "missing required input: labels"},
        {R"({"operation": "match", "labels": ["B", "A"]})",
         R"({"count":1,"result":[{"id":"node_1","labels":["A","B"],"properties":{"n":1}}],"success":true})"},
        {R"({"operation": "match", "labels": ["A"], "filter": {"n": 1}})",
         R"({"count":1,"result":[{"id":"node_1","labels":["A","B"],"properties":{"n":1}}],"success":true})"},
        {R"({"operation": "match", "labels": ["A"], "filter": "n"})",
         R"({"count":2,"result":[{"id":"node_1","labels":["A","B"],"properties":{"n":1}},{"id":"node_3","labels":["A"],"properties":{}}],"success":true})"},
        {R"({"operation": "match", "labels": ["Z"]})", R"({"count":0,"result":[],"success":true})"},
        {R"({"operation": "match", "labels": []})", "missing required input: labels"},
        {R"({"operation": "match", "labels": [1, "A"]})", "missing required input: labels"},
        {R"j({"operation": "query", "query": "MATCH (n:B)"})j",
         R"({"count":1,"result":[{"id":"node_1","labels":["A","B"],"properties":{"n":1}}],"success":true})"},
        {R"({"operation": "query"})", "missing required input: query"},
        {R"j({"operation": "query", "query": "MATCH (n)"})j",
         "node execution failed: unsupported query syntax: MATCH (n)"},
        {R"({"operation": "create_relationship", "relationship_type": "T"})", "missing required input: from_id"},
        {R"({"operation": "create_relationship", "from_id": "node_1"})", "missing required input: to_id"},
        {R"({"operation": "create_relationship", "from_id": "node_1", "to_id": "node_3"})",
         "missing required input: relationship_type"},
        {R"({"operation": "create_relationship", "from_id": "node_1", "to_id": "node_3", "relationship_type": "T",
             "properties": {"w": 2}})",
         R"({"count":1,"result":true,"success":true})"},
        {R"({"operation": "create_relationship", "from_id": "node_9", "to_id": "node_3", "relationship_type": "T"})",
         "node execution failed: source node not found: node_9"},
        {R"({"operation": "delete_node"})", "missing required input: node_id"},
        {R"({"operation": "delete_node", "node_id": "node_1"})", R"({"count":1,"result":true,"success":true})"},
        {R"({"operation": "delete_node", "node_id": "node_1"})", "node execution failed: node not found: node_1"},
        {R"({"operation": 1})", "missing required input: operation"},
        {R"({})", "missing required input: operation"},
        {R"j({"operation": "Query", "query": "MATCH (n:A)"})j",
         "invalid input 'operation': expected query, create_node, create_relationship, delete_node, or match, got Query"},
    };
    // On creation, labels that are not strings are dropped and an empty list is allowed. A match
    // needs a string as its first label and searches by that one alone: B, A finds only node_1,
    // though node_3 has A. Properties or a filter that are not objects count as empty. Missing
    // relationship inputs are reported in the order from_id, to_id, relationship_type. Since the
    // cases share one store, an early failure can make later ones fail too.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

TEST(GraphDatabaseNode, StoreIsSharedWithinOneRegistryOnly) {
    core::NodeRegistry first;
    core::NodeRegistry second;
    // Each registration brings its own store, and the nodes that a registry creates share it. The
    // test depends on registering once in each of the two registries.
    register_graph_database(first);
    register_graph_database(second);
    const core::NodeMetadata* m = first.metadata("GraphDatabaseNode");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->category, "graph_db");
    EXPECT_EQ(m->version, "0.1.0");
    EXPECT_EQ(m->tags, (std::vector<std::string>{"graph", "database", "neo4j", "cypher"}));
    // Nine is also the number of different input names used by the cases of the previous test.
    EXPECT_EQ(m->inputs.size(), 9u);
    auto writer = first.create("GraphDatabaseNode", {});
    auto reader = first.create("GraphDatabaseNode", {});
    auto stranger = second.create("GraphDatabaseNode", {});
    ASSERT_TRUE(writer && reader && stranger);
    // The writer is dereferenced twice, first the result of create and then the pointer inside it,
    // which is why all three results are asserted above.
    ASSERT_TRUE(testing::run_node(**writer, inputs_of(R"({"operation": "create_node", "labels": ["A"]})")));
    const auto count = [](const core::Node& n) {
        return testing::run_node(n, inputs_of(R"j({"operation": "query", "query": "MATCH (n:A)"})j"))
            ->find("count")
            ->as_int();
    };
    // The reader was created before the write and still sees the node, so it looks at the shared
    // store and not at a copy taken at creation.
    EXPECT_EQ(count(**reader), 1);
    EXPECT_EQ(count(**stranger), 0);
}

}  // namespace
}  // namespace vantiro::nodes
