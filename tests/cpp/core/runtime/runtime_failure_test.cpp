/*
 * Pins down how a run failure presents itself: its display text, its debug form and the typed
 * access to the error it wraps. The first two tests compare tables of produced and expected
 * strings, so a change of wording has to be made in both places. The last one follows the
 * accessors from a failure down to its cause, which the display text leaves out.
 */
#include "core/runtime/runtime_failure.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;

struct TextCase {
    std::string got, want;
};

TEST(RuntimeFailure, DisplayTexts) {
    const std::string tenant_text =
        "Runtime::execute_keyed requires a declared tenant: it derives run_id from the caller's key, "
        "and an underived tenant component would give two tenants under one key the same checkpoint, "
        "execution record and active-run slot. Declare it with Runtime::set_extension(TenantId(\"...\")) "
        "or Runtime::builder().extension(TenantId(\"...\"))";
    // A wrapping failure names only its own layer: the cancelled error inside node_failed does not
    // appear in "node 'n1' failed". Durations are printed in seconds with a fraction only when
    // needed, so 1500ms gives 1.5s and 30s stays 30s. A requested cancellation adds no reason, a
    // drain time-out does. The last row goes through fmt instead of to_string.
    const TextCase cases[] = {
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
        {fmt::format("{}", RuntimeFailure::timeout(2s)), "workflow execution timed out after 2s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RuntimeFailure, DebugForms) {
    // Unlike the display text, the debug form spells out the nested source and puts strings in
    // quotes.
    const TextCase cases[] = {
        {RuntimeFailure::cancelled(CancelCause::DrainTimeout).debug(), "Cancelled { cause: DrainTimeout }"},
        {RuntimeFailure::node_failed("n", NodeError::internal("x")).debug(),
         "NodeFailed { node_id: \"n\", source: Internal { message: \"x\" } }"},
        {RuntimeFailure::build_failed(WorkflowBuildError::empty_workflow()).debug(),
         "BuildFailed { source: EmptyWorkflow }"},
        {std::string(debug_name(CancelCause::Requested)), "Requested"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RuntimeFailure, WrappedErrorsStayReachableApartFromTheText) {
    // The cause sits two steps down: the run failure holds a node error, which in turn holds the
    // "EACCES" source.
    const auto failure = RuntimeFailure::node_failed("n1", NodeError::execution_failed(
                                                               "read failed", error_source_from_text("EACCES")));
    EXPECT_EQ(failure.kind(), RuntimeFailure::Kind::NodeFailed);
    ASSERT_NE(failure.node_error(), nullptr);
    // The accessor for the other kind of wrapped error gives null, so callers can probe without
    // checking kind() first.
    EXPECT_EQ(failure.build_error(), nullptr);
    EXPECT_EQ(failure.node_error()->kind(), NodeError::Kind::ExecutionFailed);
    ASSERT_NE(failure.node_error()->source(), nullptr);
    EXPECT_EQ(failure.node_error()->source()->to_string(), "EACCES");

    const auto build = RuntimeFailure::build_failed(
        WorkflowBuildError::node_creation_failed("n2", "Http", NodeError::missing_input("url")));
    // These are ASSERTs because the following lines dereference the pointers. The path here is one
    // step longer: run failure, build error, then the node error that stopped the node's creation.
    ASSERT_NE(build.build_error(), nullptr);
    ASSERT_NE(build.build_error()->node_error(), nullptr);
    EXPECT_EQ(*build.build_error()->node_error(), NodeError::missing_input("url"));
    // Fixes the numeric value of this kind, so inserting or reordering kinds ahead of it makes the
    // test fail.
    EXPECT_EQ(static_cast<int>(RuntimeFailure::internal("x").kind()), 6);
}

}  // namespace
}  // namespace vantiro::core
