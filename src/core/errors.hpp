/*
 * Describes failures as values that nest on their way up: a NodeError can be wrapped by a
 * WorkflowBuildError or a RuntimeFailure, and a build error by a RuntimeFailure, while the store
 * and bus errors wrap none of these. A value enters through a factory or by implicit conversion
 * from a case struct, sits in one private variant, and is read through kind() and detail(), or
 * get_if() and the source accessors where a class has them. Wrapped errors are held by shared
 * pointer to const, so copies share them. Equality looks through those pointers by value until it
 * reaches an ErrorSource, which is compared by identity.
 */
#pragma once
// The error values of the engine core: node errors, workflow build errors, run
// failures, the errors of the durable, idempotency and saga stores, and the
// event bus errors. Each is a variant of per-case structs (declared in the
// order of its Kind enum) with a factory per case, a display text
// (to_string, also what fmt::format("{}", e) writes) and, where callers log
// structure, a debug form naming the case and its fields.
//
// An error that wraps another keeps it in `source`, never in its text; the
// Python layer and the redaction of failed runs walk that chain themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/hash/hash.hpp"
#include "core/error_source.hpp"

namespace vantiro::core {

namespace detail {
// Fallback for a V that is not a std::variant: the answer is false, so the concept below rejects
// the type instead of failing with a hard error.
template <class T, class V>
struct IsAlternativeOf : std::false_type {};
// Unpacks the variant's types and folds the comparisons with ||. The error classes themselves are
// not among their own alternatives, so copying a non-const NodeError picks the copy constructor
// and not the constrained template. The concept strips const and reference first, because an
// lvalue argument deduces T as, for example, Timeout&.
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::same_as<T, Ts> || ...)> {};
// Exactly one of the case types of an error's variant (no conversions, so a
// bare text never turns into some case by accident).
template <class T, class V>
concept AlternativeOf = IsAlternativeOf<std::remove_cvref_t<T>, V>::value;
}  // namespace detail

// ---------------------------------------------------------------------------
// The error of a node's creation or execution.
class NodeError {
public:
    // The enumerators must stay in the order of Detail, because kind() casts the variant index.
    // Timeout is fourth in both lists, so index 3 becomes Kind::Timeout; a case added to only one
    // list, or at a different place, would shift the later kinds without a compile error.
    enum class Kind : std::uint8_t {
        MissingInput,
        InvalidInput,
        ExecutionFailed,
        Timeout,
        ResourceLimit,
        UnknownParameters,
        Cancelled,
        SoftTimeLimitExceeded,
        Internal,
    };
    struct MissingInput {
        std::string name;
        friend bool operator==(const MissingInput&, const MissingInput&) = default;
    };
    struct InvalidInput {
        std::string name;
        std::string expected;
        std::string got;
        friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
    };
    struct ExecutionFailed {
        std::string message;
        std::shared_ptr<const ErrorSource> source;  // optional; compared by identity
        // The defaulted comparison of shared_ptr compares addresses. Two failures with the same
        // message but separately allocated sources are therefore unequal, while two with the same
        // message and no source are equal.
        friend bool operator==(const ExecutionFailed&, const ExecutionFailed&) = default;
    };
    struct Timeout {
        std::chrono::nanoseconds duration;
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct ResourceLimit {
        std::string resource;
        std::string limit;
        friend bool operator==(const ResourceLimit&, const ResourceLimit&) = default;
    };
    // Both lists take part in equality element by element and in order, so the same unknown names
    // listed in another order make a different error.
    struct UnknownParameters {
        std::string node_type;
        std::vector<std::string> unknown;
        std::vector<std::string> declared;
        friend bool operator==(const UnknownParameters&, const UnknownParameters&) = default;
    };
    // Carries no data, so any two errors holding this case compare equal.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct SoftTimeLimitExceeded {
        friend bool operator==(const SoftTimeLimitExceeded&, const SoftTimeLimitExceeded&) = default;
    };
    struct Internal {
        std::string message;
        friend bool operator==(const Internal&, const Internal&) = default;
    };
    using Detail = std::variant<MissingInput, InvalidInput, ExecutionFailed, Timeout, ResourceLimit,
                                UnknownParameters, Cancelled, SoftTimeLimitExceeded, Internal>;

    // From one of the case structs, e.g. NodeError(NodeError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    NodeError(T&& d) : detail_(std::forward<T>(d)) {}

    static NodeError missing_input(std::string name);
    // Three strings in a row: the compiler cannot catch swapped arguments, so keep to the order
    // name, expected, got.
    static NodeError invalid_input(std::string name, std::string expected, std::string got);
    // The source may be left out, so code reading it back through source() has to handle null even
    // when the case is ExecutionFailed.
    static NodeError execution_failed(std::string message,
                                      std::shared_ptr<const ErrorSource> source = nullptr);
    static NodeError timeout(std::chrono::nanoseconds duration);
    static NodeError resource_limit(std::string resource, std::string limit);
    // The two lists have the same type; the unknown names come first and the declared ones second.
    static NodeError unknown_parameters(std::string node_type, std::vector<std::string> unknown,
                                        std::vector<std::string> declared);
    static NodeError cancelled();
    static NodeError soft_time_limit_exceeded();
    static NodeError internal(std::string message);

    // The cast is valid only while Kind and Detail list the same cases in the same order.
    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    // The reference points into this object, so it must not outlive the error; calling it on a
    // temporary and keeping the result leaves it dangling.
    const Detail& detail() const noexcept { return detail_; }
    // Gives null when another case is held, so a single call both tests and reads: for a timeout,
    // get_if<NodeError::Timeout>() is non-null and the other cases give null. A T that is not a
    // case of Detail fails to compile. The pointer aims into this object and does not survive its
    // destruction or reassignment.
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&detail_);
    }
    // The underlying error of ExecutionFailed, when one was kept.
    const ErrorSource* source() const noexcept;

    std::string to_string() const;
    std::string debug() const;

    // Compares the variants: the held cases must match first, and only then does that case's own
    // operator== decide.
    friend bool operator==(const NodeError&, const NodeError&) = default;

private:
    // There is no default constructor, since declaring the converting constructor suppresses it;
    // an error has to be built from a concrete case.
    Detail detail_;
};

// ---------------------------------------------------------------------------
// The error of building a workflow.
class WorkflowBuildError {
public:
    // Same rule as for NodeError: the order must match Detail, so CycleDetected is index 3 in
    // both.
    enum class Kind : std::uint8_t {
        UnknownNodeType,
        DuplicateNodeId,
        InvalidConnection,
        CycleDetected,
        DisconnectedGraph,
        NodeCreationFailed,
        EmptyWorkflow,
    };
    struct UnknownNodeType {
        std::string type_name;
        friend bool operator==(const UnknownNodeType&, const UnknownNodeType&) = default;
    };
    struct DuplicateNodeId {
        std::string node_id;
        friend bool operator==(const DuplicateNodeId&, const DuplicateNodeId&) = default;
    };
    struct InvalidConnection {
        std::string source_node;
        std::string source_output;
        std::string target_node;
        std::string target_input;
        std::string reason;
        friend bool operator==(const InvalidConnection&, const InvalidConnection&) = default;
    };
    // Equality respects the order of the nodes: the cycle a, b and the same cycle reported as b, a
    // are different errors.
    struct CycleDetected {
        std::vector<std::string> nodes;
        friend bool operator==(const CycleDetected&, const CycleDetected&) = default;
    };
    struct DisconnectedGraph {
        std::uint64_t components;
        friend bool operator==(const DisconnectedGraph&, const DisconnectedGraph&) = default;
    };
    struct NodeCreationFailed {
        std::string node_id;
        std::string type_name;
        // Const and shared: copying the build error copies the pointer and not the node error, and
        // no holder can change it through this pointer.
        std::shared_ptr<const NodeError> source;  // never null
        // Written by hand because a defaulted comparison would compare the pointers, making two
        // identical failures unequal. It dereferences both sources unchecked and so relies on
        // neither being null. An ErrorSource deeper inside is still compared by address.
        friend bool operator==(const NodeCreationFailed& a, const NodeCreationFailed& b) {
            return a.node_id == b.node_id && a.type_name == b.type_name && *a.source == *b.source;
        }
    };
    struct EmptyWorkflow {
        friend bool operator==(const EmptyWorkflow&, const EmptyWorkflow&) = default;
    };
    using Detail = std::variant<UnknownNodeType, DuplicateNodeId, InvalidConnection, CycleDetected,
                                DisconnectedGraph, NodeCreationFailed, EmptyWorkflow>;

    // From one of the case structs, e.g. WorkflowBuildError(WorkflowBuildError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    WorkflowBuildError(T&& d) : detail_(std::forward<T>(d)) {}

    static WorkflowBuildError unknown_node_type(std::string type_name);
    static WorkflowBuildError duplicate_node_id(std::string node_id);
    // All five parameters are strings, so swapped ones compile: source node and output, then
    // target node and input, then the reason.
    static WorkflowBuildError invalid_connection(std::string source_node, std::string source_output,
                                                 std::string target_node, std::string target_input,
                                                 std::string reason);
    static WorkflowBuildError cycle_detected(std::vector<std::string> nodes);
    static WorkflowBuildError disconnected_graph(std::uint64_t components);
    // Takes the node error by value and not as a pointer, so a caller has no way to pass a null
    // source here; building the case struct directly leaves that duty to the builder.
    static WorkflowBuildError node_creation_failed(std::string node_id, std::string type_name,
                                                   NodeError source);
    static WorkflowBuildError empty_workflow();

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&detail_);
    }
    // The node error of NodeCreationFailed; null for every other case.
    const NodeError* node_error() const noexcept;

    std::string to_string() const;
    std::string debug() const;

    friend bool operator==(const WorkflowBuildError&, const WorkflowBuildError&) = default;

private:
    Detail detail_;
};

// ---------------------------------------------------------------------------
// Why a run was cancelled.
enum class CancelCause : std::uint8_t {
    Requested,     // cancelled on request
    DrainTimeout,  // the runtime's drain time-out expired while it ran
};
// Debug form: the case name.
std::string_view debug_name(CancelCause cause) noexcept;

// The error of a run.
class RuntimeFailure {
public:
    // Follows the order of this class's Detail. The numbers do not carry over between error
    // classes: Timeout is 2 here but 3 in NodeError, so never cast one Kind to another.
    enum class Kind : std::uint8_t {
        BuildFailed,
        NodeFailed,
        Timeout,
        Cancelled,
        RunAlreadyActive,
        TenantRequired,
        Internal,
    };
    struct BuildFailed {
        std::shared_ptr<const WorkflowBuildError> source;  // never null
        // Compares the build errors themselves, through the pointers; a null on either side would
        // be dereferenced.
        friend bool operator==(const BuildFailed& a, const BuildFailed& b) { return *a.source == *b.source; }
    };
    struct NodeFailed {
        std::string node_id;
        std::shared_ptr<const NodeError> source;  // never null
        // The node id counts as well as the error, so the same fault in two different nodes gives
        // two unequal failures.
        friend bool operator==(const NodeFailed& a, const NodeFailed& b) {
            return a.node_id == b.node_id && *a.source == *b.source;
        }
    };
    // Separate from a node's own timeout: a NodeError::Timeout wrapped in NodeFailed has kind
    // NodeFailed. Code that wants both must also look at node_error()->kind().
    struct Timeout {
        std::chrono::nanoseconds duration;
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // Equal only when the causes match. Unlike NodeError::Cancelled, this case records why, so a
    // requested cancel and a drain timeout can be told apart.
    struct Cancelled {
        CancelCause cause;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct RunAlreadyActive {
        std::string run_id;
        friend bool operator==(const RunAlreadyActive&, const RunAlreadyActive&) = default;
    };
    struct TenantRequired {
        std::string entry_point;
        friend bool operator==(const TenantRequired&, const TenantRequired&) = default;
    };
    struct Internal {
        std::string message;
        friend bool operator==(const Internal&, const Internal&) = default;
    };
    using Detail = std::variant<BuildFailed, NodeFailed, Timeout, Cancelled, RunAlreadyActive,
                                TenantRequired, Internal>;

    // From one of the case structs, e.g. RuntimeFailure(RuntimeFailure::...{...}).
    template <detail::AlternativeOf<Detail> T>
    RuntimeFailure(T&& d) : detail_(std::forward<T>(d)) {}

    static RuntimeFailure build_failed(WorkflowBuildError source);
    static RuntimeFailure node_failed(std::string node_id, NodeError source);
    static RuntimeFailure timeout(std::chrono::nanoseconds duration);
    static RuntimeFailure cancelled(CancelCause cause);
    static RuntimeFailure run_already_active(std::string run_id);
    static RuntimeFailure tenant_required(std::string entry_point);
    static RuntimeFailure internal(std::string message);

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    // T must be this class's own case: RuntimeFailure::Timeout works, whereas NodeError::Timeout
    // is a different type despite the same name and members, and does not compile here.
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&detail_);
    }
    // The wrapped error of BuildFailed / NodeFailed; null for every other case.
    const WorkflowBuildError* build_error() const noexcept;
    // Covers NodeFailed only. The node error behind a failed build is reached in two steps,
    // build_error() and then its node_error(), with a null check after each.
    const NodeError* node_error() const noexcept;

    std::string to_string() const;
    std::string debug() const;

    friend bool operator==(const RuntimeFailure&, const RuntimeFailure&) = default;

private:
    Detail detail_;
};

// ---------------------------------------------------------------------------
// Errors of the checkpoint and execution stores.
class DurabilityError {
public:
    // Io, Serialization and Storage are 0, 1 and 2, in the order of Detail.
    enum class Kind : std::uint8_t { Io, Serialization, Storage };
    struct Io {
        std::string message;  // the input/output error's own text
        std::error_code code; // when the error came from the operating system
        // Text and code both count, and the code compares by value and category. An Io with a
        // default code (value 0) thus differs from one with the same text and a nonzero code.
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Serialization {
        std::string message;
        friend bool operator==(const Serialization&, const Serialization&) = default;
    };
    struct Storage {
        std::string message;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    using Detail = std::variant<Io, Serialization, Storage>;

    // From one of the case structs, e.g. DurabilityError(DurabilityError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    DurabilityError(T&& d) : detail_(std::forward<T>(d)) {}

    // A string literal converts to std::string but not to std::error_code, so calling io with
    // plain text selects this overload without ambiguity.
    static DurabilityError io(std::string message);
    static DurabilityError io(std::error_code code);
    static DurabilityError serialization(std::string message);
    static DurabilityError storage(std::string message);

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    // This class and the ones below have no get_if of their own; use std::get_if or std::visit on
    // this reference to reach the fields.
    const Detail& detail() const noexcept { return detail_; }
    std::string to_string() const;

    friend bool operator==(const DurabilityError&, const DurabilityError&) = default;

private:
    Detail detail_;
};

// Errors of the idempotency store.
class IdempotencyError {
public:
    // Serialization is 0 here but 1 in DurabilityError, so translate between the two classes case
    // by case and not through the number.
    enum class Kind : std::uint8_t { Serialization, Storage };
    // A distinct type from the structs of the same name in the other error classes, so the
    // constructor constraint refuses theirs even though the members are alike.
    struct Serialization {
        std::string message;
        friend bool operator==(const Serialization&, const Serialization&) = default;
    };
    struct Storage {
        std::string message;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    using Detail = std::variant<Serialization, Storage>;

    // From one of the case structs, e.g. IdempotencyError(IdempotencyError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    IdempotencyError(T&& d) : detail_(std::forward<T>(d)) {}

    static IdempotencyError serialization(std::string message);
    static IdempotencyError storage(std::string message);

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    std::string to_string() const;

    friend bool operator==(const IdempotencyError&, const IdempotencyError&) = default;

private:
    Detail detail_;
};

// Errors of the saga store.
class SagaStoreError {
public:
    // Must match the order of Detail, for example Store at index 2 in both.
    enum class Kind : std::uint8_t { NotFound, StepOutOfBounds, Store, Serialization };
    struct NotFound {
        std::string saga_id;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct StepOutOfBounds {
        std::string saga_id;
        std::uint64_t index;
        std::uint64_t steps;
        friend bool operator==(const StepOutOfBounds&, const StepOutOfBounds&) = default;
    };
    struct Store {
        std::string message;
        friend bool operator==(const Store&, const Store&) = default;
    };
    struct Serialization {
        std::string message;
        friend bool operator==(const Serialization&, const Serialization&) = default;
    };
    using Detail = std::variant<NotFound, StepOutOfBounds, Store, Serialization>;

    // From one of the case structs, e.g. SagaStoreError(SagaStoreError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    SagaStoreError(T&& d) : detail_(std::forward<T>(d)) {}

    static SagaStoreError not_found(std::string saga_id);
    // Index and step count share a type, so swapping them compiles. A request for index 3 in a
    // saga of 2 steps is written step_out_of_bounds(id, 3, 2).
    static SagaStoreError step_out_of_bounds(std::string saga_id, std::uint64_t index, std::uint64_t steps);
    static SagaStoreError store(std::string message);
    static SagaStoreError serialization(std::string message);

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    std::string to_string() const;

    friend bool operator==(const SagaStoreError&, const SagaStoreError&) = default;

private:
    Detail detail_;
};

// Errors of the in-process and NATS event buses.
class EventBusError {
public:
    // The longest of the Kind lists and the easiest to let drift from Detail; Backpressure, for
    // instance, must stay at index 4 in both.
    enum class Kind : std::uint8_t {
        PublishFailed,
        SubscribeFailed,
        SubscriptionNotFound,
        Shutdown,
        Backpressure,
        PayloadTooLarge,
        DeadLettered,
        TlsRequired,
        BackendUnavailable,
        ShutdownTimeout,
    };
    struct PublishFailed {
        std::string message;
        friend bool operator==(const PublishFailed&, const PublishFailed&) = default;
    };
    struct SubscribeFailed {
        std::string message;
        friend bool operator==(const SubscribeFailed&, const SubscribeFailed&) = default;
    };
    struct SubscriptionNotFound {
        base::Uuid subscription_id;
        // Needs an equality operator on base::Uuid. Without one this defaulted operator would be
        // deleted, and comparing whole EventBusError values would stop compiling.
        friend bool operator==(const SubscriptionNotFound&, const SubscriptionNotFound&) = default;
    };
    struct Shutdown {
        friend bool operator==(const Shutdown&, const Shutdown&) = default;
    };
    // Two numbers of one type, in-flight count before capacity; the factory takes them in the same
    // order.
    struct Backpressure {
        std::uint64_t in_flight;
        std::uint64_t capacity;
        friend bool operator==(const Backpressure&, const Backpressure&) = default;
    };
    // Same shape as Backpressure but a separate case, so the kind and not the fields tells a full
    // bus from an oversized payload.
    struct PayloadTooLarge {
        std::uint64_t size;
        std::uint64_t limit;
        friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
    };
    struct DeadLettered {
        base::Uuid event_id;
        std::string topic;
        std::uint32_t retries;
        friend bool operator==(const DeadLettered&, const DeadLettered&) = default;
    };
    struct TlsRequired {
        std::string message;
        friend bool operator==(const TlsRequired&, const TlsRequired&) = default;
    };
    struct BackendUnavailable {
        std::string message;
        friend bool operator==(const BackendUnavailable&, const BackendUnavailable&) = default;
    };
    // Distinct from Shutdown, which has no fields: this one records the duration and the number
    // still pending, and two of them are equal only if both agree.
    struct ShutdownTimeout {
        std::chrono::nanoseconds duration;
        std::uint64_t pending;
        friend bool operator==(const ShutdownTimeout&, const ShutdownTimeout&) = default;
    };
    using Detail = std::variant<PublishFailed, SubscribeFailed, SubscriptionNotFound, Shutdown,
                                Backpressure, PayloadTooLarge, DeadLettered, TlsRequired,
                                BackendUnavailable, ShutdownTimeout>;

    // From one of the case structs, e.g. EventBusError(EventBusError::...{...}).
    template <detail::AlternativeOf<Detail> T>
    EventBusError(T&& d) : detail_(std::forward<T>(d)) {}

    static EventBusError publish_failed(std::string message);
    static EventBusError subscribe_failed(std::string message);
    static EventBusError subscription_not_found(base::Uuid subscription_id);
    // Only builds an error value; being static, it has no bus to act on.
    static EventBusError shutdown();
    static EventBusError backpressure(std::uint64_t in_flight, std::uint64_t capacity);
    static EventBusError payload_too_large(std::uint64_t size, std::uint64_t limit);
    static EventBusError dead_lettered(base::Uuid event_id, std::string topic, std::uint32_t retries);
    static EventBusError tls_required(std::string message);
    static EventBusError backend_unavailable(std::string message);
    static EventBusError shutdown_timeout(std::chrono::nanoseconds duration, std::uint64_t pending);

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }
    std::string to_string() const;

    friend bool operator==(const EventBusError&, const EventBusError&) = default;

private:
    Detail detail_;
};

namespace detail {
// Any of the error types above: its display text through fmt.
template <class E>
concept DisplayError = std::same_as<E, NodeError> || std::same_as<E, WorkflowBuildError> ||
                       std::same_as<E, RuntimeFailure> || std::same_as<E, DurabilityError> ||
                       std::same_as<E, IdempotencyError> || std::same_as<E, SagaStoreError> ||
                       std::same_as<E, EventBusError>;
}  // namespace detail

}  // namespace vantiro::core

// Applies to exactly the types listed in DisplayError, which keeps this partial specialization
// from competing with fmt's formatters for other types. A new error class has to be added to that
// list before fmt::format accepts it. Inheriting from the string_view formatter brings its
// parse(), so string format specs work on the whole text: with {:>10}, a text of 7 characters gets
// 3 spaces in front.
template <vantiro::core::detail::DisplayError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const E& error, FormatContext& ctx) const -> decltype(ctx.out()) {
        // The temporary string from to_string() lives until the end of this full expression, so
        // the view made from it stays valid while the base writes it out. The base is named
        // explicitly because this format hides the inherited one.
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
