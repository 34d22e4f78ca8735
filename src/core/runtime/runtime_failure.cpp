/*
 * Builds the failure values of a run and renders them as text. Each factory moves its argument
 * into one case struct, which then converts to RuntimeFailure through the inherited constructors.
 * Build and node errors go into shared const objects, which the accessors expose as plain
 * pointers. Both renderings pick a lambda by the active case: to_string() gives a message without
 * the wrapped error's detail, while debug() nests that error's own debug form.
 */
#include "core/runtime/runtime_failure.hpp"

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::core {

using base::debug_quoted;
using base::format_duration;

std::string_view debug_name(CancelCause cause) noexcept {
    switch (cause) {
    case CancelCause::Requested: return "Requested";
    case CancelCause::DrainTimeout: return "DrainTimeout";
    }
    // A value outside the enumerators lands here and reads as a plain request, so the function
    // returns a name for every input.
    return "Requested";
}

RuntimeFailure RuntimeFailure::build_failed(WorkflowBuildError source) {
    // make_shared gives a non-null pointer, which debug() and the case's equality rely on because
    // they dereference source without a check. Copying the case afterwards copies the pointer, not
    // the build error.
    return BuildFailed{std::make_shared<const WorkflowBuildError>(std::move(source))};
}

RuntimeFailure RuntimeFailure::node_failed(std::string node_id, NodeError source) {
    return NodeFailed{std::move(node_id), std::make_shared<const NodeError>(std::move(source))};
}

RuntimeFailure RuntimeFailure::timeout(std::chrono::nanoseconds duration) { return Timeout{duration}; }
RuntimeFailure RuntimeFailure::cancelled(CancelCause cause) { return Cancelled{cause}; }

RuntimeFailure RuntimeFailure::run_already_active(std::string run_id) {
    return RunAlreadyActive{std::move(run_id)};
}

RuntimeFailure RuntimeFailure::tenant_required(std::string entry_point) {
    return TenantRequired{std::move(entry_point)};
}

RuntimeFailure RuntimeFailure::internal(std::string message) { return Internal{std::move(message)}; }

const WorkflowBuildError* RuntimeFailure::build_error() const noexcept {
    // The result is borrowed: it stays valid only while this failure, or another holder of the
    // same shared error, is alive.
    const auto* e = get_if<BuildFailed>();
    return e ? e->source.get() : nullptr;
}

const NodeError* RuntimeFailure::node_error() const noexcept {
    const auto* e = get_if<NodeFailed>();
    return e ? e->source.get() : nullptr;
}

std::string RuntimeFailure::to_string() const {
    // For a wrapped error the text names just the case or the node, so code that reports the cause
    // has to follow build_error() or node_error() as well.
    return visit(
        [](const BuildFailed&) { return std::string("workflow build failed"); },
        [](const NodeFailed& e) { return fmt::format("node '{}' failed", e.node_id); },
        [](const Timeout& e) { return fmt::format("workflow execution timed out after {}", format_duration(e.duration)); },
        [](const Cancelled& e) {
            // Only the drain time-out has its own wording; any other cause gets the general
            // sentence.
            return std::string(e.cause == CancelCause::DrainTimeout
                                   ? "workflow execution was cancelled: runtime drain timeout expired"
                                   : "workflow execution was cancelled");
        },
        [](const RunAlreadyActive& e) {
            return fmt::format(
                "run '{}' is already active in this runtime: a run id addresses exactly one "
                "in-flight execution",
                e.run_id);
        },
        [](const TenantRequired& e) {
            return fmt::format(
                "{} requires a declared tenant: it derives run_id from the caller's key, and an "
                "underived tenant component would give two tenants under one key the same "
                "checkpoint, execution record and active-run slot. Declare it with "
                "Runtime::set_extension(TenantId(\"...\")) or "
                "Runtime::builder().extension(TenantId(\"...\"))",
                e.entry_point);
        },
        [](const Internal& e) { return fmt::format("internal runtime error: {}", e.message); });
}

std::string RuntimeFailure::debug() const {
    // In a fmt format string doubled braces print as single ones, so a run stopped by the drain
    // time-out gives "Cancelled { cause: DrainTimeout }". Ids and messages pass through
    // debug_quoted here, whereas to_string() inserts them as they are.
    return visit(
        [](const BuildFailed& e) { return fmt::format("BuildFailed {{ source: {} }}", e.source->debug()); },
        [](const NodeFailed& e) {
            return fmt::format("NodeFailed {{ node_id: {}, source: {} }}", debug_quoted(e.node_id), e.source->debug());
        },
        [](const Timeout& e) { return fmt::format("Timeout {{ duration: {} }}", format_duration(e.duration)); },
        [](const Cancelled& e) { return fmt::format("Cancelled {{ cause: {} }}", debug_name(e.cause)); },
        [](const RunAlreadyActive& e) {
            return fmt::format("RunAlreadyActive {{ run_id: {} }}", debug_quoted(e.run_id));
        },
        [](const TenantRequired& e) {
            return fmt::format("TenantRequired {{ entry_point: {} }}", debug_quoted(e.entry_point));
        },
        [](const Internal& e) { return fmt::format("Internal {{ message: {} }}", debug_quoted(e.message)); });
}

}  // namespace vantiro::core
