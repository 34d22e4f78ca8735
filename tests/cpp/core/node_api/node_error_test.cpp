/*
 * Checks the node error type from the outside: each factory function's result is compared with its
 * display text, its debug text, its chain of causes and its kind. The two text tests share one
 * table shape, where the first string is computed while the table is built and the second is the
 * exact expected wording. The later tests cover wrapping one error as the cause of another, and
 * telling cases apart by kind, by typed access and by equality.
 */
#include "core/node_api/node_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;

struct TextCase {
    std::string got, want;
};

// The cause "hidden cause" must stay out of the display text, which ends at "boom". Durations
// change unit with size: 250ms stays in milliseconds, while 1500ms prints as 1.5s. A quote inside
// a parameter name comes out escaped in the list.
TEST(NodeError, DisplayTexts) {
    const TextCase cases[] = {
        {NodeError::missing_input("text").to_string(), "missing required input: text"},
        {NodeError::invalid_input("count", "integer", "string").to_string(),
         "invalid input 'count': expected integer, got string"},
        {NodeError::execution_failed("boom", error_source_from_text("hidden cause")).to_string(),
         "node execution failed: boom"},
        {NodeError::timeout(250ms).to_string(), "node execution timed out after 250ms"},
        {NodeError::timeout(1500ms).to_string(), "node execution timed out after 1.5s"},
        {NodeError::resource_limit("memory", "1GB").to_string(), "resource limit exceeded: memory (limit: 1GB)"},
        {NodeError::unknown_parameters("Log", {"colour"}, {"level", "message"}).to_string(),
         "unknown parameter(s) for node 'Log': [\"colour\"] (declared: [\"level\", \"message\"])"},
        {NodeError::unknown_parameters("T", {"q\"x"}, {}).to_string(),
         "unknown parameter(s) for node 'T': [\"q\\\"x\"] (declared: [])"},
        {NodeError::cancelled().to_string(), "node execution was cancelled"},
        {NodeError::soft_time_limit_exceeded().to_string(), "workflow soft time-limit exceeded"},
        {NodeError::internal("unknown node type: X").to_string(), "internal node error: unknown node type: X"},
        {fmt::format("{}", NodeError::missing_input("a")), "missing required input: a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Unlike the display text, the debug form does show the cause: None without one, Some("io") with
// one. A case without fields prints its bare name, with no braces.
TEST(NodeError, DebugFormsNameTheCaseAndFields) {
    const TextCase cases[] = {
        {NodeError::missing_input("a\"b").debug(), "MissingInput { name: \"a\\\"b\" }"},
        {NodeError::invalid_input("n", "integer", "string").debug(),
         "InvalidInput { name: \"n\", expected: \"integer\", got: \"string\" }"},
        {NodeError::execution_failed("m").debug(), "ExecutionFailed { message: \"m\", source: None }"},
        {NodeError::execution_failed("m", error_source_from_text("io")).debug(),
         "ExecutionFailed { message: \"m\", source: Some(\"io\") }"},
        {NodeError::timeout(250ms).debug(), "Timeout { duration: 250ms }"},
        {NodeError::unknown_parameters("T", {"x"}, {"y"}).debug(),
         "UnknownParameters { node_type: \"T\", unknown: [\"x\"], declared: [\"y\"] }"},
        {NodeError::soft_time_limit_exceeded().debug(), "SoftTimeLimitExceeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NodeError, ACauseKeepsItsOwnChain) {
    const auto inner = NodeError::execution_failed("inner", error_source_from_text("root cause"));
    // Wrapping the whole error, not its text, is what keeps "root cause" reachable two steps down
    // from the outer error.
    const auto outer = NodeError::execution_failed("outer", error_source_from(inner));
    ASSERT_NE(outer.source(), nullptr);
    EXPECT_EQ(outer.source()->to_string(), "node execution failed: inner");
    ASSERT_NE(outer.source()->source(), nullptr);
    EXPECT_EQ(outer.source()->source()->to_string(), "root cause");
    // The cause can also be recovered as a typed error, so a caller can branch on its kind without
    // parsing text.
    const auto* typed = dynamic_cast<const ErrorSourceOf<NodeError>*>(outer.source());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->error().kind(), NodeError::Kind::ExecutionFailed);
}

TEST(NodeError, KindsFollowDeclarationOrder) {
    // Pins the numeric value, so adding or moving a kind ahead of this one fails here.
    EXPECT_EQ(static_cast<int>(NodeError::internal("x").kind()), 8);
    EXPECT_EQ(NodeError(NodeError::Timeout{1s}).kind(), NodeError::Kind::Timeout);
    // The error is a temporary that dies with the statement, so the pointer is compared with null
    // and not kept.
    ASSERT_NE(NodeError::timeout(1s).get_if<NodeError::Timeout>(), nullptr);
    EXPECT_EQ(NodeError::timeout(1s).get_if<NodeError::Internal>(), nullptr);
    // Both errors carry the text "a", so the difference must come from the case.
    EXPECT_NE(NodeError::missing_input("a"), NodeError::internal("a"));
    EXPECT_EQ(NodeError::missing_input("a"), NodeError::missing_input("a"));
}

}  // namespace
}  // namespace vantiro::core
