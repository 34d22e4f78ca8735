/*
 * Checks the registry that keeps workflow definitions under a name and version. Registering reads
 * the JSON, hashes its canonical text and stores the definition; the hash can later be looked up
 * to find the pair it names. Versions are listed, and the latest one chosen, by numeric version
 * order and not by order of registration. The last test swaps in a hash function that makes every
 * definition collide, to show that a lookup then gives no answer or the right one.
 */
#include "core/workflow/versioned_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash/hash.hpp"

namespace vantiro::core {
namespace {

// Already in canonical form, so the first test can hash this text directly to get the expected
// value.
const std::string kEmpty = R"({"version":"1.0","nodes":[],"connections":[],"enable_cycles":false})";

// The id tells the definitions of a test apart. The config keys stand as b, a while canonical text
// has them sorted, so this string differs from what the registry's definition serializes to;
// compare through canonical().
std::string one_node(const std::string& id) {
    return R"({"version":"1.0","nodes":[{"type_name":"NoOpNode","node_id":")" + id +
           R"(","config":{"b":1,"a":"x"}}],"connections":[],"enable_cycles":false})";
}

// Reads the text and writes it back. The text must be a valid definition, because the result is
// dereferenced without a check.
std::string canonical(const std::string& json) {
    return WorkflowDefinition::serialize(*WorkflowDefinition::deserialize(json));
}

// A failed registration marks the test as failed but does not end it; the caller then gets an
// empty string in place of the hash.
std::string registered(VersionedWorkflowRegistry& registry, const std::string& name, const std::string& version,
                       const std::string& json) {
    auto hash = registry.register_json(name, version, json);
    EXPECT_TRUE(hash) << (hash ? "" : hash.error().to_string());
    return hash ? *hash : std::string();
}

std::vector<std::string> versions_of(const VersionedWorkflowRegistry& registry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& info : registry.list_versions(name)) out.push_back(info.version);
    return out;
}

TEST(VersionedWorkflowRegistry, RegisterHashesTheCanonicalText) {
    VersionedWorkflowRegistry registry;
    const std::string hash = registered(registry, "my-wf", "1.0.0", kEmpty);
    // The default hash is 64-bit FNV-1a over the canonical text, written as 16 hex digits.
    EXPECT_EQ(hash, base::hex16(base::fnv1a64(kEmpty)));
    EXPECT_EQ(hash.size(), 16u);

    const auto infos = registry.list_versions("my-wf");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], (VersionInfo{"my-wf", "1.0.0", hash, ""}));

    // White space and member order do not change the hash; node order does.
    EXPECT_EQ(registered(registry, "other", "1", R"( {"enable_cycles":false, "connections":[],
        "nodes":[], "version":"1.0"} )"),
              hash);
    const std::string two_nodes_ab =
        R"({"version":"1.0","nodes":[{"type_name":"T","node_id":"a","config":{}},{"type_name":"T","node_id":"b","config":{}}],"connections":[],"enable_cycles":false})";
    const std::string two_nodes_ba =
        R"({"version":"1.0","nodes":[{"type_name":"T","node_id":"b","config":{}},{"type_name":"T","node_id":"a","config":{}}],"connections":[],"enable_cycles":false})";
    EXPECT_NE(registered(registry, "x", "1", two_nodes_ab), registered(registry, "x", "2", two_nodes_ba));
}

TEST(VersionedWorkflowRegistry, VersionsListInVersionOrder) {
    VersionedWorkflowRegistry registry;
    // Registered out of order on purpose. As plain text "1.10" would sort before "1.2", but the
    // numeric order puts it last. Each version doubles as the node id, which shows which
    // definition latest_version returns.
    for (const char* v : {"1.10", "1.2", "1.9", "1.0"}) registered(registry, "wf", v, one_node(v));
    // Names match exactly and by case: versions 9 and 99 under "WF" and "wf-other" must not show
    // up in the list of "wf" or become its latest.
    registered(registry, "WF", "9", kEmpty);
    registered(registry, "wf-other", "99", kEmpty);
    EXPECT_EQ(versions_of(registry, "wf"), (std::vector<std::string>{"1.0", "1.2", "1.9", "1.10"}));
    ASSERT_NE(registry.latest_version("wf"), nullptr);
    EXPECT_EQ(registry.latest_version("wf")->nodes.at(0).node_id, "1.10");

    registered(registry, "rc", "2.0", one_node("2.0"));
    registered(registry, "rc", "2.0.0-rc1", one_node("rc1"));
    // "2.0.0-rc1" has three pieces against two in "2.0", so it counts as the newer version.
    EXPECT_EQ(registry.latest_version("rc")->nodes.at(0).node_id, "rc1");

    // Counts pairs of name and version, not names: four for "wf", one each for "WF" and
    // "wf-other", two for "rc".
    EXPECT_EQ(registry.workflow_count(), 8u);
    EXPECT_TRUE(registry.list_versions("none").empty());
    EXPECT_EQ(registry.latest_version("none"), nullptr);
    EXPECT_EQ(registry.get("wf", "3"), nullptr);
}

TEST(VersionedWorkflowRegistry, ReRegistrationAndHashLookup) {
    VersionedWorkflowRegistry registry;
    const std::string first = registered(registry, "wf", "1", one_node("a"));
    // The same pair with another definition replaces the stored one, so the count stays 1 and
    // get() returns the node "b".
    const std::string second = registered(registry, "wf", "1", one_node("b"));
    EXPECT_EQ(registry.workflow_count(), 1u);
    EXPECT_EQ(WorkflowDefinition::serialize(*registry.get("wf", "1")), canonical(one_node("b")));
    // The earlier hash keeps naming the pair.
    EXPECT_EQ(registry.lookup_hash(first), (VersionKey{"wf", "1"}));
    EXPECT_EQ(registry.lookup_hash(second), (VersionKey{"wf", "1"}));

    // The same definition under a newer pair moves the hash there; the older
    // pair keeps its definition.
    registered(registry, "copy", "2", one_node("b"));
    EXPECT_EQ(registry.lookup_hash(second), (VersionKey{"copy", "2"}));
    EXPECT_NE(registry.get("wf", "1"), nullptr);

    EXPECT_EQ(registry.lookup_hash("0000000000000000"), std::nullopt);
    // Only the full hash is found; its first 15 digits match nothing.
    EXPECT_EQ(registry.lookup_hash(second.substr(0, 15)), std::nullopt);
}

TEST(VersionedWorkflowRegistry, RefusedDefinitionChangesNothing) {
    VersionedWorkflowRegistry registry;
    auto r = registry.register_json("wf", "1", "not json");
    ASSERT_FALSE(r);
    // The leading "n" is taken as the start of null, so reading stops at the "o" in column 2.
    EXPECT_EQ(r.error().to_string(), "expected ident at line 1 column 2");
    auto missing = registry.register_json("wf", "1", R"({"version":"1.0","nodes":[],"connections":[]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `enable_cycles` at line 1 column 45");
    EXPECT_EQ(registry.workflow_count(), 0u);
}

// Every definition gets the same hash, so any two of them collide.
std::string colliding_hash(std::string_view) { return "00000000000000ff"; }

TEST(VersionedWorkflowRegistry, CollidingHashNeverNamesTheWrongWorkflow) {
    // The hash function is passed to the constructor, which lets the test force a collision that
    // real definitions would hardly ever produce.
    VersionedWorkflowRegistry registry(&colliding_hash);
    const auto a = *WorkflowDefinition::deserialize(one_node("a"));
    const auto b = *WorkflowDefinition::deserialize(one_node("b"));

    EXPECT_EQ(registry.register_definition("pay", "1", a), "00000000000000ff");
    EXPECT_EQ(registry.lookup_hash("00000000000000ff"), (VersionKey{"pay", "1"}));

    // A different definition with the same hash does not take over the entry;
    // the hash alone no longer identifies one workflow.
    registry.register_definition("other", "1", b);
    EXPECT_EQ(registry.lookup_hash("00000000000000ff"), std::nullopt);
    // Looking up by definition still works when hashes collide, because the content decides which
    // pair is returned.
    EXPECT_EQ(registry.lookup_definition(a), (VersionKey{"pay", "1"}));
    EXPECT_EQ(registry.lookup_definition(b), (VersionKey{"other", "1"}));

    // Registering one of them again still moves only its own entry.
    registry.register_definition("pay", "2", a);
    EXPECT_EQ(registry.lookup_definition(a), (VersionKey{"pay", "2"}));
    EXPECT_EQ(registry.lookup_definition(b), (VersionKey{"other", "1"}));

    const auto c = *WorkflowDefinition::deserialize(one_node("c"));
    // This definition shares its hash with the stored ones but equals neither, so the lookup must
    // return nothing instead of another workflow's pair.
    EXPECT_EQ(registry.lookup_definition(c), std::nullopt);
    // The pairs are pay 1, pay 2 and other 1; the lookups added none.
    EXPECT_EQ(registry.workflow_count(), 3u);
}

}  // namespace
}  // namespace vantiro::core
