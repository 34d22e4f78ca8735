/*
 * Checks how a workflow definition is read from JSON, written back and hashed. The reader accepts
 * objects or arrays, any member order and free white space, while the writer produces a single
 * canonical text. Both hashes are taken over that text, so inputs that read to the same definition
 * hash alike. The remaining tests fix the reader's messages with their positions and the limit on
 * nesting depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hash/hash.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {
namespace {

// Canonical text: no white space and the writer's member order. It therefore serves as input, as
// expected output and as the bytes to hash, and changing its layout would break those comparisons.
const char* kOneNode =
    R"({"version":"1.0","nodes":[{"type_name":"NoOpNode","node_id":"a","config":{}}],"connections":[],"enable_cycles":false})";

// If the text is accepted after all, this records a failure and returns an empty string, so the
// caller can go on to its other cases.
std::string error_of(std::string_view text) {
    auto r = WorkflowDefinition::deserialize(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().to_string();
}

TEST(WorkflowDefinition, CanonicalTextRoundTrips) {
    auto d = WorkflowDefinition::deserialize(kOneNode);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(WorkflowDefinition::serialize(*d), kOneNode);

    // Array forms, white space, skipped members and key order all read to the
    // same definition, written back canonically.
    auto same = WorkflowDefinition::deserialize(
        " [\"1.0\", [[\"NoOpNode\", \"a\", {}]], [],\n false]\r\n\t");
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_EQ(*same, *d);
    // Members the reader does not know are skipped whatever their type: "description" is an object
    // at the top level and a string inside the node.
    auto skipped = WorkflowDefinition::deserialize(
        R"({"description":{"x":[1]},"enable_cycles":false,"connections":[],)"
        R"("nodes":[{"config":{},"node_id":"a","description":"n","type_name":"NoOpNode"}],"version":"1.0"})");
    ASSERT_TRUE(skipped) << skipped.error().to_string();
    EXPECT_EQ(*skipped, *d);
}

TEST(WorkflowDefinition, WritesConfigKeysSortedAndEscapesOnlyWhatJsonNeeds) {
    WorkflowDefinition d;
    d.version = "2.5";
    d.nodes.push_back({"T", std::string("id\x01") + "\xc3\xa9/x", ValueMap{{"b", Value(1)}, {"a", Value(0.5)}}});
    d.connections.push_back({"a", "out", "b", "in"});
    d.enable_cycles = true;
    EXPECT_EQ(WorkflowDefinition::serialize(d),
              "{\"version\":\"2.5\",\"nodes\":[{\"type_name\":\"T\",\"node_id\":\"id\\u0001\xc3\xa9/x\","
              "\"config\":{\"a\":0.5,\"b\":1}}],\"connections\":[{\"source_node\":\"a\",\"source_output\":\"out\","
              "\"target_node\":\"b\",\"target_input\":\"in\"}],\"enable_cycles\":true}");
}

TEST(WorkflowDefinition, ReaderErrors) {
    // With several fields missing, the first in the fixed order is named: a text with only
    // "version" reports "nodes", at the closing brace in column 17. A scalar of the wrong type is
    // reported at its last character, an array at the character before its "[". The trailing text
    // is found at column 119, since kOneNode has 117 characters and a space follows.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"version":"1.0","nodes":[],"connections":[]})", "missing field `enable_cycles` at line 1 column 45"},
        {R"({"version":"1.0"})", "missing field `nodes` at line 1 column 17"},
        {R"({"version":"1.0","nodes":[],"nodes":[],"connections":[],"enable_cycles":true})",
         "duplicate field `nodes` at line 1 column 35"},
        {R"(["1.0",[],[]])", "invalid length 3, expected struct WorkflowDefinition with 4 elements at line 1 column 13"},
        {R"({"version":"1.0","nodes":[["T","a"]],"connections":[],"enable_cycles":true})",
         "invalid length 2, expected struct NodeDefinition with 3 elements at line 1 column 35"},
        {R"({"version":"1.0","nodes":[{"type_name":"T","node_id":"a"}],"connections":[],"enable_cycles":true})",
         "missing field `config` at line 1 column 57"},
        {R"({"version":"1.0","nodes":[{"type_name":"T","node_id":"a","config":[]}],"connections":[],"enable_cycles":true})",
         "invalid type: sequence, expected a map at line 1 column 66"},
        {R"({"version":"1.0","nodes":[],"connections":[{}],"enable_cycles":true})",
         "missing field `source_node` at line 1 column 45"},
        {R"({"version":1,"nodes":[],"connections":[],"enable_cycles":false})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":"1","nodes":[],"connections":[],"enable_cycles":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 65"},
        {R"({"version":"1","nodes":null,"connections":[],"enable_cycles":false})",
         "invalid type: null, expected a sequence at line 1 column 27"},
        {R"("x")", "invalid type: string \"x\", expected struct WorkflowDefinition at line 1 column 3"},
        {std::string(kOneNode) + " {}", "trailing characters at line 1 column 119"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(WorkflowDefinition, NestingBudgetCountsTheWholeDocument) {
    // Definition object, nodes array, node object, config object: 4 levels,
    // so 123 arrays inside the config reach the limit of 127.
    auto with_arrays = [](int n) {
        return R"({"version":"1","nodes":[{"type_name":"T","node_id":"a","config":{"k":)" + std::string(n, '[') +
               std::string(n, ']') + R"(}}],"connections":[],"enable_cycles":false})";
    };
    EXPECT_TRUE(WorkflowDefinition::deserialize(with_arrays(123)));
    // The opening part of the text is 69 characters long, so the 124th bracket stands at column
    // 193. It would be level 4 + 124 = 128, one over the limit, and reading stops there.
    EXPECT_EQ(error_of(with_arrays(124)), "recursion limit exceeded at line 1 column 193");
}

TEST(WorkflowDefinition, Hashes) {
    auto a = WorkflowDefinition::deserialize(kOneNode);
    auto b = WorkflowDefinition::deserialize(
        R"({ "nodes": [ {"node_id":"a", "type_name":"NoOpNode", "config":{}} ], "version":"1.0",
            "enable_cycles": false, "connections": [] })");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(definition_hash(*a), definition_hash(*b));
    EXPECT_EQ(definition_hash(*a).size(), 16u);
    // definition_hash is 64-bit FNV-1a over the canonical text, so it can be computed from
    // kOneNode directly.
    EXPECT_EQ(definition_hash(*a), base::hex16(base::fnv1a64(kOneNode)));

    WorkflowDefinition two = *a;
    two.nodes.push_back({"NoOpNode", "b", {}});
    WorkflowDefinition swapped = two;
    // Both definitions hold the same two nodes, so only the order differs; node order is part of
    // the canonical text and so of the hash.
    std::swap(swapped.nodes[0], swapped.nodes[1]);
    EXPECT_NE(definition_hash(two), definition_hash(swapped));

    // workflow_hash uses SipHash-1-3 and adds one 0xff byte after the canonical text. Without that
    // byte the expected value would not match.
    base::SipHasher13 h;
    h.write(std::string(kOneNode) + "\xff");
    EXPECT_EQ(workflow_hash(*a), base::hex16(h.finish()));
    EXPECT_EQ(workflow_hash(*a), workflow_hash(*b));
}

}  // namespace
}  // namespace vantiro::core
