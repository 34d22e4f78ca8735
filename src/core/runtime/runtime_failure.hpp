/*
 * Models the failure of a run as one value that holds exactly one of seven cases, each with the
 * data its message needs. Callers create a failure through the static factories, then branch on
 * the case, follow the wrapped error if there is one, or render the whole as text. Equality goes
 * by content throughout, including the errors held behind shared pointers.
 */
#pragma once
// RuntimeFailure: the error of a run, and why a run was cancelled.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/case_error.hpp"
#include "core/node_api/node_error.hpp"
#include "core/workflow/workflow_build_error.hpp"

namespace vantiro::core {

// Why a run was cancelled.
enum class CancelCause : std::uint8_t {
    Requested,     // cancelled on request
    DrainTimeout,  // the runtime's drain time-out expired while it ran
};
// Debug form: the case name.
std::string_view debug_name(CancelCause cause) noexcept;

// These stand in the same order as the case structs handed to CaseError below. A new case touches
// both lists and also needs a lambda in to_string() and in debug().
enum class RuntimeFailureKind : std::uint8_t {
    BuildFailed,
    NodeFailed,
    Timeout,
    Cancelled,
    RunAlreadyActive,
    TenantRequired,
    Internal,
};

namespace runtime_failure {
struct BuildFailed {
    std::shared_ptr<const WorkflowBuildError> source;  // never null
    // Compares the errors and not the pointers, so two failures built separately from equal errors
    // are equal. Both pointers are dereferenced unchecked, which is why source must be set.
    friend bool operator==(const BuildFailed& a, const BuildFailed& b) { return *a.source == *b.source; }
};
struct NodeFailed {
    std::string node_id;
    std::shared_ptr<const NodeError> source;  // never null
    friend bool operator==(const NodeFailed& a, const NodeFailed& b) {
        // The ids are compared first, so the node errors are looked at only when the ids agree.
        return a.node_id == b.node_id && *a.source == *b.source;
    }
};
struct Timeout {
    std::chrono::nanoseconds duration;
    friend bool operator==(const Timeout&, const Timeout&) = default;
};
struct Cancelled {
    CancelCause cause;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct RunAlreadyActive {
    std::string run_id;
    friend bool operator==(const RunAlreadyActive&, const RunAlreadyActive&) = default;
};
struct TenantRequired {
    // Opens the to_string() message, directly before "requires a declared tenant".
    std::string entry_point;
    friend bool operator==(const TenantRequired&, const TenantRequired&) = default;
};
struct Internal {
    std::string message;
    friend bool operator==(const Internal&, const Internal&) = default;
};
}  // namespace runtime_failure

class RuntimeFailure
    : public base::CaseError<RuntimeFailureKind, runtime_failure::BuildFailed, runtime_failure::NodeFailed,
                             runtime_failure::Timeout, runtime_failure::Cancelled,
                             runtime_failure::RunAlreadyActive, runtime_failure::TenantRequired,
                             runtime_failure::Internal> {
public:
    using CaseError::CaseError;
    using BuildFailed = runtime_failure::BuildFailed;
    using NodeFailed = runtime_failure::NodeFailed;
    using Timeout = runtime_failure::Timeout;
    using Cancelled = runtime_failure::Cancelled;
    using RunAlreadyActive = runtime_failure::RunAlreadyActive;
    using TenantRequired = runtime_failure::TenantRequired;
    using Internal = runtime_failure::Internal;

    // The error is taken by value and moved into shared storage, so a caller that no longer needs
    // its copy can pass it with std::move.
    static RuntimeFailure build_failed(WorkflowBuildError source);
    static RuntimeFailure node_failed(std::string node_id, NodeError source);
    static RuntimeFailure timeout(std::chrono::nanoseconds duration);
    static RuntimeFailure cancelled(CancelCause cause);
    static RuntimeFailure run_already_active(std::string run_id);
    static RuntimeFailure tenant_required(std::string entry_point);
    static RuntimeFailure internal(std::string message);

    // The wrapped error of BuildFailed / NodeFailed; null for every other case.
    const WorkflowBuildError* build_error() const noexcept;
    // Ownership stays with the failure; do not delete the pointer or keep it beyond the failure's
    // life.
    const NodeError* node_error() const noexcept;

    std::string to_string() const;
    std::string debug() const;
};

}  // namespace vantiro::core
