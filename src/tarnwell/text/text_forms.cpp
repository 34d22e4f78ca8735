/*
 * Turns enumerators and small error records into fixed texts, and wraps a framework error as a
 * node error. Most enumerator names come from a static table indexed by the enumerator's value, so
 * a table must keep the order of its enumeration and grow with it. The returned string views point
 * at string literals and stay valid for the whole run of the program.
 */
#include "tarnwell/text/text_forms.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "core/error_source.hpp"

namespace vantiro::tarnwell {

std::string filter_op_debug(FilterOp op) {
    static constexpr std::string_view names[] = {"Eq", "Ne", "Gt", "Gte", "Lt", "Lte", "Like", "In", "IsNull"};
    // This one operator carries a flag that belongs in its text, as in "IsNull(false)", so it is
    // answered before the table is used.
    if (op.kind == FilterOpKind::IsNull) return fmt::format("IsNull({})", op.is_null);
    return std::string(names[static_cast<std::size_t>(op.kind)]);
}

std::string_view filter_op_python_name(FilterOp op) noexcept {
    static constexpr std::string_view names[] = {"eq", "ne", "gt", "gte", "lt", "lte", "like", "in"};
    // The table above ends at "in", so this case has to return before the lookup, which would
    // otherwise read past the end.
    if (op.kind == FilterOpKind::IsNull) return op.is_null ? "is_null" : "is_not_null";
    return names[static_cast<std::size_t>(op.kind)];
}

std::string_view compliance_tag_name(ComplianceTag t) noexcept {
    static constexpr std::string_view names[] = {"GDPR", "CCPA", "HIPAA", "SOC2"};
    return names[static_cast<std::size_t>(t)];
}

std::string_view log_level_name(LogLevel l) noexcept {
    static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
    return names[static_cast<std::size_t>(l)];
}

std::string_view retention_action_name(RetentionAction a) noexcept {
    static constexpr std::string_view names[] = {"Retain", "Archive", "Delete", "RequiresConsent"};
    return names[static_cast<std::size_t>(a)];
}

std::string_view source_circuit_state_name(SourceCircuitState s) noexcept {
    static constexpr std::string_view names[] = {"Closed", "Open", "HalfOpen"};
    return names[static_cast<std::size_t>(s)];
}

std::string TenantInterceptorError::to_string() const {
    switch (kind) {
    case Kind::UnsupportedStatement: return "unsupported SQL statement: cannot determine type from: " + text;
    case Kind::MalformedInsert: return "malformed INSERT statement: " + text;
    case Kind::ParseFailed: return "failed to parse SQL for tenant injection: " + text;
    case Kind::InvalidContext: return "invalid tenant context: " + text;
    }
    // Reached only when `kind` holds a value outside its enumerators.
    return text;
}

std::string TenantInterceptorError::debug() const {
    static constexpr std::string_view names[] = {"UnsupportedStatement", "MalformedInsert", "ParseFailed",
                                                 "InvalidContext"};
    // Doubled braces print as single ones. The text is quoted, and its label is "sql" for the one
    // kind that carries a statement, "reason" for the others.
    return fmt::format("{} {{ {}: {} }}", names[static_cast<std::size_t>(kind)],
                       kind == Kind::UnsupportedStatement ? "sql" : "reason", base::debug_quoted(text));
}

std::string NodeAlreadyRegistered::to_string() const {
    return fmt::format("node type '{}' is already registered", node_type);
}

std::string NodeAlreadyRegistered::debug() const { return fmt::format("AlreadyRegistered({})", base::debug_quoted(node_type)); }

core::NodeError node_error_from(TarnWellError error) {
    // The text has to be taken first, because the next statement moves the error away to become
    // the source.
    std::string text = error.to_string();
    return core::NodeError::execution_failed(std::move(text), core::error_source_from(std::move(error)));
}

}  // namespace vantiro::tarnwell
