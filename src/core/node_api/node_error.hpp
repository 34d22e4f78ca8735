#pragma once
// NodeError: the error of a node's creation or execution. Each case has a
// factory, a display text (to_string, also what fmt writes) and a debug form
// naming the case and its fields.
//
// An error that wraps another keeps it in `source`, never in its text; the
// Python layer and the redaction of failed runs walk that chain themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/case_error.hpp"
#include "core/error_source.hpp"

namespace vantiro::core {

enum class NodeErrorKind : std::uint8_t {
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

namespace node_error {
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
struct UnknownParameters {
    std::string node_type;
    std::vector<std::string> unknown;
    std::vector<std::string> declared;
    friend bool operator==(const UnknownParameters&, const UnknownParameters&) = default;
};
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
}  // namespace node_error

class NodeError
    : public base::CaseError<NodeErrorKind, node_error::MissingInput, node_error::InvalidInput,
                             node_error::ExecutionFailed, node_error::Timeout, node_error::ResourceLimit,
                             node_error::UnknownParameters, node_error::Cancelled,
                             node_error::SoftTimeLimitExceeded, node_error::Internal> {
public:
    using CaseError::CaseError;
    using MissingInput = node_error::MissingInput;
    using InvalidInput = node_error::InvalidInput;
    using ExecutionFailed = node_error::ExecutionFailed;
    using Timeout = node_error::Timeout;
    using ResourceLimit = node_error::ResourceLimit;
    using UnknownParameters = node_error::UnknownParameters;
    using Cancelled = node_error::Cancelled;
    using SoftTimeLimitExceeded = node_error::SoftTimeLimitExceeded;
    using Internal = node_error::Internal;

    static NodeError missing_input(std::string name);
    static NodeError invalid_input(std::string name, std::string expected, std::string got);
    static NodeError execution_failed(std::string message,
                                      std::shared_ptr<const ErrorSource> source = nullptr);
    static NodeError timeout(std::chrono::nanoseconds duration);
    static NodeError resource_limit(std::string resource, std::string limit);
    static NodeError unknown_parameters(std::string node_type, std::vector<std::string> unknown,
                                        std::vector<std::string> declared);
    static NodeError cancelled();
    static NodeError soft_time_limit_exceeded();
    static NodeError internal(std::string message);

    // The underlying error of ExecutionFailed, when one was kept.
    const ErrorSource* source() const noexcept;

    std::string to_string() const;
    std::string debug() const;
};

}  // namespace vantiro::core
