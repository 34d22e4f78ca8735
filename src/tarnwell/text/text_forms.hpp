#pragma once
// The texts in which the framework's small enumerations and records reach
// users (debug output, log fields, Python representations, messages), and
// the conversion of a framework error into a workflow node's error. All
// fixed texts; nothing here fails.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/node_api/node_error.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/statements/filter.hpp"

namespace vantiro::tarnwell {

// "Eq" ... "IsNull(true)".
std::string filter_op_debug(FilterOp op);
// "eq" ... "is_null" / "is_not_null".
std::string_view filter_op_python_name(FilterOp op) noexcept;

enum class ComplianceTag : std::uint8_t { GDPR, CCPA, HIPAA, SOC2 };
std::string_view compliance_tag_name(ComplianceTag t) noexcept;

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };
// "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel l) noexcept;

enum class RetentionAction : std::uint8_t { Retain, Archive, Delete, RequiresConsent };
std::string_view retention_action_name(RetentionAction a) noexcept;

enum class SourceCircuitState : std::uint8_t { Closed, Open, HalfOpen };
std::string_view source_circuit_state_name(SourceCircuitState s) noexcept;

// The failures of the tenant-injecting SQL rewriter.
struct TenantInterceptorError {
    enum class Kind : std::uint8_t { UnsupportedStatement, MalformedInsert, ParseFailed, InvalidContext } kind;
    std::string text;  // the statement (UnsupportedStatement) or the reason
    std::string to_string() const;
    // `UnsupportedStatement { sql: "..." }`, `MalformedInsert { reason: "..." }`.
    std::string debug() const;
};

// The node registry's refusal of a type name registered twice.
struct NodeAlreadyRegistered {
    std::string node_type;
    std::string to_string() const;  // "node type '{}' is already registered"
    std::string debug() const;      // AlreadyRegistered("...")
};

// ExecutionFailed with the error's text and the error itself as the source.
core::NodeError node_error_from(TarnWellError error);

}  // namespace vantiro::tarnwell
