/*
 * Builds NodeError values and turns them into text. Each factory puts its arguments into one case
 * struct, which becomes a NodeError through the constructors inherited from CaseError. to_string
 * and debug then choose a formatter by the case held: the first writes a readable sentence, the
 * second the case name with its fields. The error wrapped by an ExecutionFailed is reached through
 * source() and shows only in the debug form.
 */
#include "core/node_api/node_error.hpp"

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::core {

using base::debug_quoted;
using base::format_duration;

NodeError NodeError::missing_input(std::string name) { return MissingInput{std::move(name)}; }

NodeError NodeError::invalid_input(std::string name, std::string expected, std::string got) {
    return InvalidInput{std::move(name), std::move(expected), std::move(got)};
}

// A null source is valid and is the default. Ownership is shared, so copies of the error refer to
// the same source object.
NodeError NodeError::execution_failed(std::string message, std::shared_ptr<const ErrorSource> source) {
    return ExecutionFailed{std::move(message), std::move(source)};
}

NodeError NodeError::timeout(std::chrono::nanoseconds duration) { return Timeout{duration}; }

NodeError NodeError::resource_limit(std::string resource, std::string limit) {
    return ResourceLimit{std::move(resource), std::move(limit)};
}

NodeError NodeError::unknown_parameters(std::string node_type, std::vector<std::string> unknown,
                                        std::vector<std::string> declared) {
    return UnknownParameters{std::move(node_type), std::move(unknown), std::move(declared)};
}

NodeError NodeError::cancelled() { return Cancelled{}; }
NodeError NodeError::soft_time_limit_exceeded() { return SoftTimeLimitExceeded{}; }
NodeError NodeError::internal(std::string message) { return Internal{std::move(message)}; }

// The pointer is borrowed: it stays valid while this error, or another owner of the source, holds
// it. The other cases give null, as does an ExecutionFailed made without a source.
const ErrorSource* NodeError::source() const noexcept {
    const auto* e = get_if<ExecutionFailed>();
    return e ? e->source.get() : nullptr;
}

// There is one lambda per case, so a case added to NodeError needs one here and one in debug().
// Single names and messages are inserted as they are, without escaping: missing_input("url") gives
// "missing required input: url".
std::string NodeError::to_string() const {
    return visit(
        [](const MissingInput& e) { return fmt::format("missing required input: {}", e.name); },
        [](const InvalidInput& e) {
            return fmt::format("invalid input '{}': expected {}, got {}", e.name, e.expected, e.got);
        },
        [](const ExecutionFailed& e) { return fmt::format("node execution failed: {}", e.message); },
        [](const Timeout& e) { return fmt::format("node execution timed out after {}", format_duration(e.duration)); },
        [](const ResourceLimit& e) {
            return fmt::format("resource limit exceeded: {} (limit: {})", e.resource, e.limit);
        },
        [](const UnknownParameters& e) {
            return fmt::format("unknown parameter(s) for node '{}': {} (declared: {})", e.node_type,
                               base::debug_list(e.unknown), base::debug_list(e.declared));
        },
        [](const Cancelled&) { return std::string("node execution was cancelled"); },
        [](const SoftTimeLimitExceeded&) { return std::string("workflow soft time-limit exceeded"); },
        [](const Internal& e) { return fmt::format("internal node error: {}", e.message); });
}

// Doubled braces are fmt's escape for literal ones, so a timeout prints as "Timeout { duration:
// ... }", while cases without fields print their bare name. Single strings pass through
// debug_quoted here, unlike in to_string.
std::string NodeError::debug() const {
    return visit(
        [](const MissingInput& e) { return fmt::format("MissingInput {{ name: {} }}", debug_quoted(e.name)); },
        [](const InvalidInput& e) {
            return fmt::format("InvalidInput {{ name: {}, expected: {}, got: {} }}", debug_quoted(e.name), debug_quoted(e.expected),
                               debug_quoted(e.got));
        },
        [](const ExecutionFailed& e) {
            // The source is written as its own to_string text inside Some(...). The pointer is
            // tested first because a null source is valid and prints as None.
            return fmt::format("ExecutionFailed {{ message: {}, source: {} }}", debug_quoted(e.message),
                               e.source ? fmt::format("Some({})", debug_quoted(e.source->to_string())) : std::string("None"));
        },
        [](const Timeout& e) { return fmt::format("Timeout {{ duration: {} }}", format_duration(e.duration)); },
        [](const ResourceLimit& e) {
            return fmt::format("ResourceLimit {{ resource: {}, limit: {} }}", debug_quoted(e.resource), debug_quoted(e.limit));
        },
        [](const UnknownParameters& e) {
            return fmt::format("UnknownParameters {{ node_type: {}, unknown: {}, declared: {} }}", debug_quoted(e.node_type),
                               base::debug_list(e.unknown), base::debug_list(e.declared));
        },
        [](const Cancelled&) { return std::string("Cancelled"); },
        [](const SoftTimeLimitExceeded&) { return std::string("SoftTimeLimitExceeded"); },
        [](const Internal& e) { return fmt::format("Internal {{ message: {} }}", debug_quoted(e.message)); });
}

}  // namespace vantiro::core
