/*
 * Builds the error values of the workflow runtime, its stores and its event bus, and turns them
 * into text. An error holds one alternative in the variant `detail_`: a static factory fills it,
 * and to_string visits it with one lambda per alternative. Node, build and runtime errors also
 * have debug(), which prints the alternative's name and fields. Errors nest through shared
 * pointers: a runtime failure can hold a build or node error, a build error a node error, and a
 * node error an ErrorSource. to_string leaves the nested error out, so callers reach it through
 * the accessors.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::core {

namespace {

// Merges several lambdas into one visitor by inheriting from them and exposing each call operator;
// overload resolution then picks the lambda for the alternative held. An alternative that no
// lambda accepts fails to compile, so a new one has to be handled in each std::visit over its
// variant.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Deduces the base types from the braced lambdas, whose types have no name that could be written
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Shared by to_string and debug, so a timeout's duration reads the same in both.
std::string dur(std::chrono::nanoseconds d) { return base::format_duration(d); }
// Used for the string fields of the debug forms; to_string puts single strings in as they are.
std::string q(std::string_view s) { return base::debug_quoted(s); }

}  // namespace

// --- NodeError --------------------------------------------------------------

NodeError NodeError::missing_input(std::string name) { return MissingInput{std::move(name)}; }

// Three strings in a row, so a swapped call still compiles. The order is the input's name, what
// was expected, then what arrived.
NodeError NodeError::invalid_input(std::string name, std::string expected, std::string got) {
    return InvalidInput{std::move(name), std::move(expected), std::move(got)};
}

// `source` may be null: source() then returns null and debug() prints "None".
NodeError NodeError::execution_failed(std::string message, std::shared_ptr<const ErrorSource> source) {
    return ExecutionFailed{std::move(message), std::move(source)};
}

NodeError NodeError::timeout(std::chrono::nanoseconds duration) { return Timeout{duration}; }

NodeError NodeError::resource_limit(std::string resource, std::string limit) {
    return ResourceLimit{std::move(resource), std::move(limit)};
}

// `unknown` and `declared` have the same type, so swapping them compiles but would report the
// accepted names as the unknown ones.
NodeError NodeError::unknown_parameters(std::string node_type, std::vector<std::string> unknown,
                                        std::vector<std::string> declared) {
    return UnknownParameters{std::move(node_type), std::move(unknown), std::move(declared)};
}

NodeError NodeError::cancelled() { return Cancelled{}; }
NodeError NodeError::soft_time_limit_exceeded() { return SoftTimeLimitExceeded{}; }
NodeError NodeError::internal(std::string message) { return Internal{std::move(message)}; }

// Null unless this is an ExecutionFailed that was given a cause. The pointer is borrowed from the
// shared pointer in `detail_`, so it must not outlive the error it was read from unless something
// else shares the cause. Wrapped in ErrorSourceOf<NodeError>, this method is what lets a chain
// walk go on past the node error.
const ErrorSource* NodeError::source() const noexcept {
    const auto* e = std::get_if<ExecutionFailed>(&detail_);
    return e ? e->source.get() : nullptr;
}

// Describes this error alone. The cause of an ExecutionFailed is left out, so a walk that prints
// each link of the chain doesn't print the cause's text twice.
std::string NodeError::to_string() const {
    return std::visit(
        Overloaded{
            [](const MissingInput& e) { return fmt::format("missing required input: {}", e.name); },
            [](const InvalidInput& e) {
                return fmt::format("invalid input '{}': expected {}, got {}", e.name, e.expected, e.got);
            },
            [](const ExecutionFailed& e) { return fmt::format("node execution failed: {}", e.message); },
            [](const Timeout& e) { return fmt::format("node execution timed out after {}", dur(e.duration)); },
            [](const ResourceLimit& e) {
                return fmt::format("resource limit exceeded: {} (limit: {})", e.resource, e.limit);
            },
            [](const UnknownParameters& e) {
                // The two lists go through debug_list, whereas the node type is put between the
                // quotes of the format string unchanged.
                return fmt::format("unknown parameter(s) for node '{}': {} (declared: {})", e.node_type,
                                   base::debug_list(e.unknown), base::debug_list(e.declared));
            },
            [](const Cancelled&) { return std::string("node execution was cancelled"); },
            [](const SoftTimeLimitExceeded&) { return std::string("workflow soft time-limit exceeded"); },
            [](const Internal& e) { return fmt::format("internal node error: {}", e.message); },
        },
        detail_);
}

// The doubled braces in the format strings are fmt's escape for single ones, so a cancelled node
// prints as "Cancelled" and one with fields as its name followed by "{ field: value }".
std::string NodeError::debug() const {
    return std::visit(
        Overloaded{
            [](const MissingInput& e) { return fmt::format("MissingInput {{ name: {} }}", q(e.name)); },
            [](const InvalidInput& e) {
                return fmt::format("InvalidInput {{ name: {}, expected: {}, got: {} }}", q(e.name),
                                   q(e.expected), q(e.got));
            },
            [](const ExecutionFailed& e) {
                // Shows only the direct cause, by its display text; causes further down the chain
                // don't appear. The null test is needed because execution_failed accepts an error
                // without a cause.
                return fmt::format("ExecutionFailed {{ message: {}, source: {} }}", q(e.message),
                                   e.source ? fmt::format("Some({})", q(e.source->to_string()))
                                            : std::string("None"));
            },
            [](const Timeout& e) { return fmt::format("Timeout {{ duration: {} }}", dur(e.duration)); },
            [](const ResourceLimit& e) {
                return fmt::format("ResourceLimit {{ resource: {}, limit: {} }}", q(e.resource), q(e.limit));
            },
            [](const UnknownParameters& e) {
                return fmt::format("UnknownParameters {{ node_type: {}, unknown: {}, declared: {} }}",
                                   q(e.node_type), base::debug_list(e.unknown), base::debug_list(e.declared));
            },
            [](const Cancelled&) { return std::string("Cancelled"); },
            [](const SoftTimeLimitExceeded&) { return std::string("SoftTimeLimitExceeded"); },
            [](const Internal& e) { return fmt::format("Internal {{ message: {} }}", q(e.message)); },
        },
        detail_);
}

// --- WorkflowBuildError -----------------------------------------------------

WorkflowBuildError WorkflowBuildError::unknown_node_type(std::string type_name) {
    return UnknownNodeType{std::move(type_name)};
}

WorkflowBuildError WorkflowBuildError::duplicate_node_id(std::string node_id) {
    return DuplicateNodeId{std::move(node_id)};
}

// Five strings in a row: source node and its output, target node and its input, then the reason.
// The compiler can't catch a swap, which would turn the reported connection around.
WorkflowBuildError WorkflowBuildError::invalid_connection(std::string source_node, std::string source_output,
                                                          std::string target_node, std::string target_input,
                                                          std::string reason) {
    return InvalidConnection{std::move(source_node), std::move(source_output), std::move(target_node),
                             std::move(target_input), std::move(reason)};
}

// The node ids are kept in the order given, and to_string lists them in that order.
WorkflowBuildError WorkflowBuildError::cycle_detected(std::vector<std::string> nodes) {
    return CycleDetected{std::move(nodes)};
}

WorkflowBuildError WorkflowBuildError::disconnected_graph(std::uint64_t components) {
    return DisconnectedGraph{components};
}

// Moves the node error into a shared const object, so the pointer is never null in an error built
// here. debug() relies on that and dereferences it without a test; another way of filling
// NodeCreationFailed would have to keep the rule.
WorkflowBuildError WorkflowBuildError::node_creation_failed(std::string node_id, std::string type_name,
                                                            NodeError source) {
    return NodeCreationFailed{std::move(node_id), std::move(type_name),
                              std::make_shared<const NodeError>(std::move(source))};
}

WorkflowBuildError WorkflowBuildError::empty_workflow() { return EmptyWorkflow{}; }

// Null unless creating a node failed. The pointer is borrowed and needs this error, or another
// owner of the same node error, to stay alive.
const NodeError* WorkflowBuildError::node_error() const noexcept {
    const auto* e = std::get_if<NodeCreationFailed>(&detail_);
    return e ? e->source.get() : nullptr;
}

std::string WorkflowBuildError::to_string() const {
    return std::visit(
        Overloaded{
            [](const UnknownNodeType& e) { return fmt::format("unknown node type: {}", e.type_name); },
            [](const DuplicateNodeId& e) { return fmt::format("duplicate node ID: {}", e.node_id); },
            [](const InvalidConnection& e) {
                // Each end reads as node, dot, port: output "out" of "a" joined to input "in" of
                // "b" starts "invalid connection from a.out to b.in: ".
                return fmt::format("invalid connection from {}.{} to {}.{}: {}", e.source_node,
                                   e.source_output, e.target_node, e.target_input, e.reason);
            },
            [](const CycleDetected& e) {
                // Ids are joined by a comma and a space without quotes, so "a" and "b" give "a,
                // b"; an empty list leaves nothing after the colon.
                return fmt::format("cycle detected involving nodes: {}", fmt::join(e.nodes, ", "));
            },
            [](const DisconnectedGraph& e) {
                // Only a count of exactly 1 drops the plural: "1 component", but "0 components"
                // and "3 components".
                return fmt::format("disconnected graph with {} component{}", e.components,
                                   e.components == 1 ? "" : "s");
            },
            [](const NodeCreationFailed& e) {
                // Names the node and its type but not why creation failed; that is read through
                // node_error() or seen in debug().
                return fmt::format("failed to create node '{}' (type: {})", e.node_id, e.type_name);
            },
            [](const EmptyWorkflow&) { return std::string("workflow has no nodes"); },
        },
        detail_);
}

// Prints nested node errors in their own debug form, unlike to_string. disconnected_graph(3) gives
// "DisconnectedGraph { components: 3 }".
std::string WorkflowBuildError::debug() const {
    return std::visit(
        Overloaded{
            [](const UnknownNodeType& e) {
                return fmt::format("UnknownNodeType {{ type_name: {} }}", q(e.type_name));
            },
            [](const DuplicateNodeId& e) { return fmt::format("DuplicateNodeId {{ node_id: {} }}", q(e.node_id)); },
            [](const InvalidConnection& e) {
                return fmt::format(
                    "InvalidConnection {{ source_node: {}, source_output: {}, target_node: {}, "
                    "target_input: {}, reason: {} }}",
                    q(e.source_node), q(e.source_output), q(e.target_node), q(e.target_input), q(e.reason));
            },
            [](const CycleDetected& e) {
                return fmt::format("CycleDetected {{ nodes: {} }}", base::debug_list(e.nodes));
            },
            [](const DisconnectedGraph& e) {
                return fmt::format("DisconnectedGraph {{ components: {} }}", e.components);
            },
            [](const NodeCreationFailed& e) {
                // Calls NodeError::debug, so the alternative and fields of the node error show up
                // inside this one.
                return fmt::format("NodeCreationFailed {{ node_id: {}, type_name: {}, source: {} }}",
                                   q(e.node_id), q(e.type_name), e.source->debug());
            },
            [](const EmptyWorkflow&) { return std::string("EmptyWorkflow"); },
        },
        detail_);
}

// --- RuntimeFailure ---------------------------------------------------------

std::string_view debug_name(CancelCause cause) noexcept {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a cause is added.
    switch (cause) {
    case CancelCause::Requested: return "Requested";
    case CancelCause::DrainTimeout: return "DrainTimeout";
    }
    // Reached by a value that no case names; it reads as a plain request, and the function still
    // returns on each path.
    return "Requested";
}

// The build error moves into a shared const object that is never null here, which lets debug()
// dereference it unchecked.
RuntimeFailure RuntimeFailure::build_failed(WorkflowBuildError source) {
    return BuildFailed{std::make_shared<const WorkflowBuildError>(std::move(source))};
}

// Follows the same rule as build_failed: the pointer is set for each NodeFailed made here, and
// debug() depends on it.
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

// At most one of build_error() and node_error() is non-null, since `detail_` holds one alternative
// at a time. Both are null for a timeout, a cancellation and the other failures without a nested
// error.
const WorkflowBuildError* RuntimeFailure::build_error() const noexcept {
    const auto* e = std::get_if<BuildFailed>(&detail_);
    return e ? e->source.get() : nullptr;
}

// Covers NodeFailed only. A node error that stopped the build isn't found here; it is reached
// through build_error() and then its node_error().
const NodeError* RuntimeFailure::node_error() const noexcept {
    const auto* e = std::get_if<NodeFailed>(&detail_);
    return e ? e->source.get() : nullptr;
}

// For a failed build or node this gives only the outermost fact, such as "node 'a' failed". A
// caller that wants the reason adds the text of build_error() or node_error().
std::string RuntimeFailure::to_string() const {
    return std::visit(
        Overloaded{
            [](const BuildFailed&) { return std::string("workflow build failed"); },
            [](const NodeFailed& e) { return fmt::format("node '{}' failed", e.node_id); },
            [](const Timeout& e) {
                return fmt::format("workflow execution timed out after {}", dur(e.duration));
            },
            [](const Cancelled& e) {
                // Both texts start with "workflow execution was cancelled"; the drain timeout only
                // adds its reason after a colon.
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
                // The entry point opens the sentence, so it should read as a subject. The whole
                // text is an fmt format string with one placeholder, and a literal brace added to
                // it would have to be doubled.
                return fmt::format(
                    "{} requires a declared tenant: it derives run_id from the caller's key, and an "
                    "underived tenant component would give two tenants under one key the same "
                    "checkpoint, execution record and active-run slot. Declare it with "
                    "Runtime::set_extension(TenantId(\"...\")) or "
                    "Runtime::builder().extension(TenantId(\"...\"))",
                    e.entry_point);
            },
            [](const Internal& e) { return fmt::format("internal runtime error: {}", e.message); },
        },
        detail_);
}

// Nests in full: a node failure prints the node error's debug form, and a build failure the build
// error's, which may in turn hold a node error. For a node that was cancelled the source field
// reads "source: Cancelled".
std::string RuntimeFailure::debug() const {
    return std::visit(
        Overloaded{
            [](const BuildFailed& e) { return fmt::format("BuildFailed {{ source: {} }}", e.source->debug()); },
            [](const NodeFailed& e) {
                return fmt::format("NodeFailed {{ node_id: {}, source: {} }}", q(e.node_id), e.source->debug());
            },
            [](const Timeout& e) { return fmt::format("Timeout {{ duration: {} }}", dur(e.duration)); },
            [](const Cancelled& e) { return fmt::format("Cancelled {{ cause: {} }}", debug_name(e.cause)); },
            [](const RunAlreadyActive& e) {
                return fmt::format("RunAlreadyActive {{ run_id: {} }}", q(e.run_id));
            },
            [](const TenantRequired& e) {
                return fmt::format("TenantRequired {{ entry_point: {} }}", q(e.entry_point));
            },
            [](const Internal& e) { return fmt::format("Internal {{ message: {} }}", q(e.message)); },
        },
        detail_);
}

// --- Store errors -----------------------------------------------------------

DurabilityError DurabilityError::io(std::string message) { return Io{std::move(message), {}}; }
// Keeps the code next to its message, so a caller can still compare it. The overload that takes
// only text stores a default error_code, whose value is 0.
DurabilityError DurabilityError::io(std::error_code code) { return Io{code.message(), code}; }
DurabilityError DurabilityError::serialization(std::string message) { return Serialization{std::move(message)}; }
DurabilityError DurabilityError::storage(std::string message) { return Storage{std::move(message)}; }

// Prints the message but not the numeric code; for an error built from a code, the message is that
// code's own text.
std::string DurabilityError::to_string() const {
    return std::visit(Overloaded{
                          [](const Io& e) { return fmt::format("IO error: {}", e.message); },
                          [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
                          [](const Storage& e) { return fmt::format("storage error: {}", e.message); },
                      },
                      detail_);
}

IdempotencyError IdempotencyError::serialization(std::string message) {
    return Serialization{std::move(message)};
}
IdempotencyError IdempotencyError::storage(std::string message) { return Storage{std::move(message)}; }

// The wording matches DurabilityError's for the same two cases, so the text alone doesn't tell
// which kind of store failed.
std::string IdempotencyError::to_string() const {
    return std::visit(Overloaded{
                          [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
                          [](const Storage& e) { return fmt::format("storage error: {}", e.message); },
                      },
                      detail_);
}

SagaStoreError SagaStoreError::not_found(std::string saga_id) { return NotFound{std::move(saga_id)}; }
// `index` and `steps` have the same type, index first. Index 5 in a saga "s" of 3 steps reads
// "step index 5 out of bounds for saga s (has 3 steps)". The factory records the numbers without
// comparing them.
SagaStoreError SagaStoreError::step_out_of_bounds(std::string saga_id, std::uint64_t index, std::uint64_t steps) {
    return StepOutOfBounds{std::move(saga_id), index, steps};
}
SagaStoreError SagaStoreError::store(std::string message) { return Store{std::move(message)}; }
SagaStoreError SagaStoreError::serialization(std::string message) { return Serialization{std::move(message)}; }

std::string SagaStoreError::to_string() const {
    return std::visit(
        Overloaded{
            [](const NotFound& e) { return fmt::format("saga not found: {}", e.saga_id); },
            [](const StepOutOfBounds& e) {
                return fmt::format("step index {} out of bounds for saga {} (has {} steps)", e.index, e.saga_id,
                                   e.steps);
            },
            [](const Store& e) { return fmt::format("saga store error: {}", e.message); },
            [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
        },
        detail_);
}

// --- EventBusError ----------------------------------------------------------

EventBusError EventBusError::publish_failed(std::string message) { return PublishFailed{std::move(message)}; }
EventBusError EventBusError::subscribe_failed(std::string message) {
    return SubscribeFailed{std::move(message)};
}
EventBusError EventBusError::subscription_not_found(base::Uuid subscription_id) {
    return SubscriptionNotFound{subscription_id};
}
EventBusError EventBusError::shutdown() { return Shutdown{}; }
// Takes the fill level first and the capacity second, as to_string prints them: 64 and 64 give
// "(64/64)".
EventBusError EventBusError::backpressure(std::uint64_t in_flight, std::uint64_t capacity) {
    return Backpressure{in_flight, capacity};
}
// `size` comes before `limit`; the text puts ">" between them without checking that it holds, so a
// swapped call would print a false comparison.
EventBusError EventBusError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
    return PayloadTooLarge{size, limit};
}
// The topic is moved, while the id and the retry count are plain values; to_string shows the three
// together, so a lost event can be traced from the text.
EventBusError EventBusError::dead_lettered(base::Uuid event_id, std::string topic, std::uint32_t retries) {
    return DeadLettered{event_id, std::move(topic), retries};
}
EventBusError EventBusError::tls_required(std::string message) { return TlsRequired{std::move(message)}; }
EventBusError EventBusError::backend_unavailable(std::string message) {
    return BackendUnavailable{std::move(message)};
}
// `duration` goes through dur when printed, and `pending` is the number of events reported as left
// over.
EventBusError EventBusError::shutdown_timeout(std::chrono::nanoseconds duration, std::uint64_t pending) {
    return ShutdownTimeout{duration, pending};
}

// Ids are turned into text through their own to_string, and durations through dur. Strings from
// the backend are added after a fixed prefix without quoting or shortening.
std::string EventBusError::to_string() const {
    return std::visit(
        Overloaded{
            [](const PublishFailed& e) { return fmt::format("publish failed: {}", e.message); },
            [](const SubscribeFailed& e) { return fmt::format("subscribe failed: {}", e.message); },
            [](const SubscriptionNotFound& e) {
                return fmt::format("subscription not found: {}", e.subscription_id.to_string());
            },
            [](const Shutdown&) { return std::string("bus shutdown"); },
            [](const Backpressure& e) {
                return fmt::format("backpressure: bounded buffer full ({}/{})", e.in_flight, e.capacity);
            },
            [](const PayloadTooLarge& e) {
                return fmt::format("payload exceeds backend limit: {} > {} bytes", e.size, e.limit);
            },
            [](const DeadLettered& e) {
                return fmt::format("dead-lettered: event {} on {} after {} retries", e.event_id.to_string(),
                                   e.topic, e.retries);
            },
            [](const TlsRequired& e) { return fmt::format("TLS required: {}", e.message); },
            [](const BackendUnavailable& e) { return fmt::format("backend unavailable: {}", e.message); },
            [](const ShutdownTimeout& e) {
                return fmt::format("shutdown timeout after {} with {} events pending", dur(e.duration), e.pending);
            },
        },
        detail_);
}

}  // namespace vantiro::core
