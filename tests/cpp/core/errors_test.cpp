/*
 * Checks the error types of nodes, workflow building, the runtime, the stores and the event bus as
 * one family. Each error is made by a named factory and offers a display text, and the tests also
 * cover fmt output, debug forms, kinds and wrapped causes. The display text of a wrapping error
 * leaves its cause out; the cause is reached through accessors or the source chain instead. Texts
 * are compared in full, so any change of wording shows up here.
 */
#include "core/errors/event_bus_error.hpp"
#include "core/node_api/node_error.hpp"
#include "core/runtime/runtime_failure.hpp"
#include "core/stores/durability_error.hpp"
#include "core/stores/idempotency_error.hpp"
#include "core/stores/saga_store_error.hpp"
#include "core/workflow/workflow_build_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;

// The upper-case input and the lower-case text expected below show that printing does not depend
// on the spelling that was parsed.
base::Uuid test_uuid() {
    base::Uuid id;
    EXPECT_TRUE(base::Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100", id));
    return id;
}

TEST(CoreErrors, DisplayTexts) {
    // Kept apart from the table because of its length. The row that uses it passes
    // "Runtime::execute_keyed" to the factory and expects the message to open with that name.
    const std::string tenant_text =
        "Runtime::execute_keyed requires a declared tenant: it derives run_id from the caller's key, "
        "and an underived tenant component would give two tenants under one key the same checkpoint, "
        "execution record and active-run slot. Declare it with Runtime::set_extension(TenantId(\"...\")) "
        "or Runtime::builder().extension(TenantId(\"...\"))";
    // Both members own their text, since to_string() results are temporaries. All texts are
    // produced while the table is being built, before the first comparison.
    struct Case {
        std::string got, want;
    };
    // Some rows come in groups that pin one rule. Durations use the largest unit that gives at
    // least one, with a fraction if needed: 250ms stays, 1500ms reads 1.5s and 30s has no
    // fraction. The component count takes a singular noun for 1 but a plural for 0 and 3. Names in
    // parameter lists are quoted and escaped, so q"x prints as "q\"x", and an empty list prints as
    // []. The rows with a cause, such as "hidden cause", expect no trace of it.
    const Case cases[] = {
        // NodeError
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
        // WorkflowBuildError
        {WorkflowBuildError::unknown_node_type("Nope").to_string(), "unknown node type: Nope"},
        {WorkflowBuildError::duplicate_node_id("n1").to_string(), "duplicate node ID: n1"},
        {WorkflowBuildError::invalid_connection("a", "out", "b", "in", "no such input").to_string(),
         "invalid connection from a.out to b.in: no such input"},
        {WorkflowBuildError::cycle_detected({"a", "b", "c"}).to_string(), "cycle detected involving nodes: a, b, c"},
        {WorkflowBuildError::disconnected_graph(1).to_string(), "disconnected graph with 1 component"},
        {WorkflowBuildError::disconnected_graph(3).to_string(), "disconnected graph with 3 components"},
        {WorkflowBuildError::disconnected_graph(0).to_string(), "disconnected graph with 0 components"},
        {WorkflowBuildError::node_creation_failed("n1", "Http", NodeError::missing_input("url")).to_string(),
         "failed to create node 'n1' (type: Http)"},
        {WorkflowBuildError::empty_workflow().to_string(), "workflow has no nodes"},
        // RuntimeFailure
        {RuntimeFailure::build_failed(WorkflowBuildError::empty_workflow()).to_string(), "workflow build failed"},
        {RuntimeFailure::node_failed("n1", NodeError::cancelled()).to_string(), "node 'n1' failed"},
        {RuntimeFailure::timeout(1500ms).to_string(), "workflow execution timed out after 1.5s"},
        {RuntimeFailure::timeout(30s).to_string(), "workflow execution timed out after 30s"},
        {RuntimeFailure::cancelled(CancelCause::Requested).to_string(), "workflow execution was cancelled"},
        {RuntimeFailure::cancelled(CancelCause::DrainTimeout).to_string(),
         "workflow execution was cancelled: runtime drain timeout expired"},
        {RuntimeFailure::run_already_active("r-1").to_string(),
         "run 'r-1' is already active in this runtime: a run id addresses exactly one in-flight execution"},
        {RuntimeFailure::tenant_required("Runtime::execute_keyed").to_string(), tenant_text},
        {RuntimeFailure::internal("oops").to_string(), "internal runtime error: oops"},
        // Stores
        {DurabilityError::io("disk full").to_string(), "IO error: disk full"},
        {DurabilityError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
         "IO error: No such file or directory"},
        {DurabilityError::serialization("bad json").to_string(), "serialization error: bad json"},
        {DurabilityError::storage("locked").to_string(), "storage error: locked"},
        {IdempotencyError::serialization("x").to_string(), "serialization error: x"},
        {IdempotencyError::storage("y").to_string(), "storage error: y"},
        {SagaStoreError::not_found("s1").to_string(), "saga not found: s1"},
        {SagaStoreError::step_out_of_bounds("s1", 5, 3).to_string(), "step index 5 out of bounds for saga s1 (has 3 steps)"},
        {SagaStoreError::store("gone").to_string(), "saga store error: gone"},
        {SagaStoreError::serialization("bad").to_string(), "serialization error: bad"},
        // EventBusError
        {EventBusError::publish_failed("nats down").to_string(), "publish failed: nats down"},
        {EventBusError::subscribe_failed("nope").to_string(), "subscribe failed: nope"},
        {EventBusError::subscription_not_found(test_uuid()).to_string(),
         "subscription not found: 0f0e0d0c-0b0a-4908-8706-050403020100"},
        {EventBusError::shutdown().to_string(), "bus shutdown"},
        {EventBusError::backpressure(256, 256).to_string(), "backpressure: bounded buffer full (256/256)"},
        {EventBusError::payload_too_large(2000000, 1048576).to_string(),
         "payload exceeds backend limit: 2000000 > 1048576 bytes"},
        {EventBusError::dead_lettered(test_uuid(), "orders", 3).to_string(),
         "dead-lettered: event 0f0e0d0c-0b0a-4908-8706-050403020100 on orders after 3 retries"},
        {EventBusError::tls_required("plain nats://").to_string(), "TLS required: plain nats://"},
        {EventBusError::backend_unavailable("timeout").to_string(), "backend unavailable: timeout"},
        {EventBusError::shutdown_timeout(10us, 4).to_string(), "shutdown timeout after 10µs with 4 events pending"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and its message shows both texts, which
    // is enough to find the row.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Formatting through fmt must give the same text as to_string(), for each error type listed here.
TEST(CoreErrors, FmtWritesTheDisplayText) {
    EXPECT_EQ(fmt::format("{}", NodeError::missing_input("a")), "missing required input: a");
    // The width is a minimum: "bus shutdown" has 12 characters, more than 8, so no padding is
    // added and nothing is cut.
    EXPECT_EQ(fmt::format("[{:>8}]", EventBusError::shutdown()), "[bus shutdown]");
    EXPECT_EQ(fmt::format("{}", RuntimeFailure::timeout(2s)), "workflow execution timed out after 2s");
    EXPECT_EQ(fmt::format("{}", WorkflowBuildError::empty_workflow()), "workflow has no nodes");
    EXPECT_EQ(fmt::format("{}", SagaStoreError::not_found("x")), "saga not found: x");
}

// Unlike the display text, the debug form spells out the wrapped cause. A nested error appears in
// its own debug form, so a build failure shows EmptyWorkflow inside its source field.
TEST(CoreErrors, DebugFormsNameTheCaseAndFields) {
    struct Case {
        std::string got, want;
    };
    // Strings are quoted and escaped, durations are not quoted, and a case without fields prints
    // as its bare name. The optional source of ExecutionFailed reads None when absent and
    // Some("io") when given, whereas a source that is itself a typed error appears without Some.
    const Case cases[] = {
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
        {WorkflowBuildError::node_creation_failed("n", "T", NodeError::cancelled()).debug(),
         "NodeCreationFailed { node_id: \"n\", type_name: \"T\", source: Cancelled }"},
        {WorkflowBuildError::disconnected_graph(2).debug(), "DisconnectedGraph { components: 2 }"},
        {WorkflowBuildError::cycle_detected({"a", "b"}).debug(), "CycleDetected { nodes: [\"a\", \"b\"] }"},
        {RuntimeFailure::cancelled(CancelCause::DrainTimeout).debug(), "Cancelled { cause: DrainTimeout }"},
        {RuntimeFailure::node_failed("n", NodeError::internal("x")).debug(),
         "NodeFailed { node_id: \"n\", source: Internal { message: \"x\" } }"},
        {RuntimeFailure::build_failed(WorkflowBuildError::empty_workflow()).debug(),
         "BuildFailed { source: EmptyWorkflow }"},
        {std::string(debug_name(CancelCause::Requested)), "Requested"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Since the display texts leave causes out, code that needs them must walk the accessors. This
// test follows two such paths, from a runtime failure down to the innermost cause.
TEST(CoreErrors, WrappedErrorsStayReachableApartFromTheText) {
    const auto failure = RuntimeFailure::node_failed("n1", NodeError::execution_failed(
                                                               "read failed", error_source_from_text("EACCES")));
    EXPECT_EQ(failure.kind(), RuntimeFailure::Kind::NodeFailed);
    // The ASSERT checks guard the dereferences that follow: a null pointer must end the test here
    // and not crash it.
    ASSERT_NE(failure.node_error(), nullptr);
    // The accessor for the other kind of cause returns null, so a caller can tell from the
    // pointers which error is wrapped.
    EXPECT_EQ(failure.build_error(), nullptr);
    EXPECT_EQ(failure.node_error()->kind(), NodeError::Kind::ExecutionFailed);
    ASSERT_NE(failure.node_error()->source(), nullptr);
    // The innermost text "EACCES" is intact although neither wrapping error prints it.
    EXPECT_EQ(failure.node_error()->source()->to_string(), "EACCES");

    // Two levels of wrapping: the runtime failure holds a build error, which in turn holds the
    // node error that stopped the node from being created.
    const auto build = RuntimeFailure::build_failed(
        WorkflowBuildError::node_creation_failed("n2", "Http", NodeError::missing_input("url")));
    ASSERT_NE(build.build_error(), nullptr);
    ASSERT_NE(build.build_error()->node_error(), nullptr);
    // Compares by value with a freshly made error, so the kind and the input name must both have
    // survived the wrapping.
    EXPECT_EQ(*build.build_error()->node_error(), NodeError::missing_input("url"));

    // A node error used as the cause of another keeps its own chain.
    const auto inner = NodeError::execution_failed("inner", error_source_from_text("root cause"));
    // Wrapping a whole error, not just its text, is what keeps the second link: outer leads to
    // inner, and inner leads to "root cause".
    const auto outer = NodeError::execution_failed("outer", error_source_from(inner));
    ASSERT_NE(outer.source(), nullptr);
    // This link gives the display text of inner, which again leaves out its own cause; that comes
    // one step further down.
    EXPECT_EQ(outer.source()->to_string(), "node execution failed: inner");
    ASSERT_NE(outer.source()->source(), nullptr);
    EXPECT_EQ(outer.source()->source()->to_string(), "root cause");
    // The chain hands out base pointers. The cast recovers the concrete error, so a caller can
    // branch on its kind instead of parsing text.
    const auto* typed = dynamic_cast<const ErrorSourceOf<NodeError>*>(outer.source());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->error().kind(), NodeError::Kind::ExecutionFailed);
}

// Pins the numeric value of the last kind of each type. Inserting, removing or moving an earlier
// case changes that number and fails here.
TEST(CoreErrors, KindsFollowDeclarationOrder) {
    // Counted from zero in the order of the display table: missing input is 0, timeout is 3 and
    // internal is 8, the ninth.
    EXPECT_EQ(static_cast<int>(NodeError::internal("x").kind()), 8);
    // An error can also be built straight from the struct of its case, without the factory, and
    // must report the matching kind.
    EXPECT_EQ(NodeError(NodeError::Timeout{1s}).kind(), NodeError::Kind::Timeout);
    EXPECT_EQ(static_cast<int>(WorkflowBuildError::empty_workflow().kind()), 6);
    EXPECT_EQ(static_cast<int>(RuntimeFailure::internal("x").kind()), 6);
    EXPECT_EQ(static_cast<int>(EventBusError::shutdown_timeout(1s, 0).kind()), 9);
    // Both hold the same string "a", so equality has to take the kind into account and not just
    // the fields.
    EXPECT_NE(NodeError::missing_input("a"), NodeError::internal("a"));
}

}  // namespace
}  // namespace vantiro::core
