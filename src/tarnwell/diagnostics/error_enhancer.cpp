#include "tarnwell/diagnostics/error_enhancer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/redact/database_error.hpp"
#include "base/redact/driver_error_redact.hpp"
#include "base/redact/url_mask.hpp"

namespace vantiro::tarnwell {

namespace {

using K = TarnWellErrorKind;

const std::string& field(const TarnWellError& e, std::size_t i) {
    static const std::string empty;
    return i < e.fields().size() ? e.fields()[i] : empty;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// "model: {}" and "table: {}" as known, else `fallback`.
std::string model_table_line(const ErrorContext& c, std::string_view fallback) {
    std::vector<std::string> parts;
    if (c.model) parts.push_back("model: " + *c.model);
    if (c.table) parts.push_back("table: " + *c.table);
    return parts.empty() ? std::string(fallback) : join(parts, ", ");
}

// The name between the message's first and second single quote (the rest
// after the first when there is no second; "unknown" without a quote).
std::string quoted_name(std::string_view message) {
    const auto open = message.find('\'');
    if (open == std::string_view::npos) return "unknown";
    const auto close = message.find('\'', open + 1);
    return std::string(message.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

EnhancedError database_error(const TarnWellError& error, const ErrorContext& c) {
    const std::string redacted = error.driver_error() ? redact::redact_database_error(*error.driver_error()) : error.text();
    std::vector<std::string> parts;
    if (c.table) parts.push_back("table: " + *c.table);
    if (c.sql) parts.push_back("SQL: " + *c.sql);
    if (!c.params.empty()) parts.push_back(fmt::format("params: [{}]", join(c.params, ", ")));
    if (c.connection_url) parts.push_back("connection: " + redact::mask_db_url_text(*c.connection_url));
    EnhancedError out{fmt::format("database error: {}", redacted),
                      parts.empty() ? std::string("no additional context available") : join(parts, ", "), std::nullopt};
    if (contains(redacted, "UNIQUE constraint failed")) {
        out.suggestion = fmt::format("A record with the same unique value already exists in '{}'. {}",
                                     c.table ? *c.table : std::string("table"), redacted);
    } else if (contains(redacted, "no such table")) {
        out.suggestion = "Run create_tables() or enable auto_migrate on your TarnWell connection.";
    } else if (contains(redacted, "no such column")) {
        out.suggestion = suggest_column(redacted, c.known_columns);
    }
    return out;
}

}  // namespace

EnhancedError enhance_error(const TarnWellError& error, const ErrorContext& c) {
    const std::string& message = error.text();
    switch (error.kind()) {
        case K::Database: return database_error(error, c);
        case K::Config: {
            EnhancedError out{error.to_string(),
                              c.connection_url ? "connection URL: " + redact::mask_db_url_text(*c.connection_url)
                                               : std::string("configuration phase"),
                              std::nullopt};
            if (contains(message, "url") || contains(message, "URL"))
                out.suggestion =
                    "Check your database URL format. Examples: sqlite::memory:, "
                    "postgresql://user:password@localhost:5432/mydb";
            return out;
        }
        case K::QueryBuild: {
            EnhancedError out{error.to_string(), model_table_line(c, "query build phase"), std::nullopt};
            if (contains(message, "missing required field")) {
                out.suggestion = fmt::format("Provide a value for '{}' in your data dict.", quoted_name(message));
            } else if (contains(message, "unknown column") || contains(message, "unknown field")) {
                out.suggestion = suggest_column(message, c.known_columns);
            }
            return out;
        }
        case K::ModelDefinition: {
            EnhancedError out{error.to_string(), c.model ? "model: " + *c.model : std::string("model definition phase"),
                              std::nullopt};
            if (contains(message, "primary key")) {
                out.suggestion = "Add a primary key field: model.field(\"id\", FieldType::Integer, |f| f.primary_key())";
            } else if (contains(message, "no fields")) {
                out.suggestion = "Add at least one field to the model definition.";
            }
            return out;
        }
        case K::NotFound:
            return {error.to_string(), model_table_line(c, "no model/table context"),
                    "Check that the record exists before attempting to read/update/delete it."};
        case K::Conflict: {
            const std::string redacted = redact::redact_driver_message_values(message).first;
            return {fmt::format("conflict: {}", redacted), error_context_line(c),
                    contains(redacted, "duplicate")
                        ? "Use upsert() instead of create() to handle duplicate key conflicts."
                        : "The operation conflicts with an existing record. Check unique constraints."};
        }
        case K::MissingEnvVar:
            return {error.to_string(),
                    fmt::format("The environment variable '{}' must be set before creating a TarnWell connection.",
                                message),
                    fmt::format("Set {0} in your .env file or shell environment. Example: {0}=sqlite::memory:", message)};
        case K::NodeRegistration:
            return {error.to_string(),
                    fmt::format("Model '{}' generates 11 node type names, and one of them is already registered. Node "
                                "types are immutable after registration, so the earlier factory still serves that type.",
                                field(error, 0)),
                    "Register this model into a fresh NodeRegistry, or give it a name distinct from every other model "
                    "registered into the same registry. Retrying will not help — the refusal is deterministic."};
        default: return {error.to_string(), error_context_line(c), std::nullopt};
    }
}

std::string error_root_cause(const TarnWellError& e) {
    switch (e.kind()) {
        case K::Database: return "Database-level error (connection, query, or constraint failure)";
        case K::Config: return "Configuration error (invalid URL, missing settings)";
        case K::Migration: return "Schema migration error";
        case K::DdlFailed: return "Schema-migration DDL failed (auto_migrate fail-fast, issue #674)";
        case K::SchemaPoisoned: return "Schema poisoned by prior failed migration; subsequent access refused (issue #674)";
        case K::QueryBuild: return "Query construction error (invalid data or missing fields)";
        case K::InvalidIdentifier: return "Invalid SQL identifier (empty, too long, or contains disallowed characters)";
        case K::InvalidFilter: return "Invalid filter expression";
        case K::ModelDefinition: return "Model definition error (invalid schema)";
        case K::NotFound: return "Record not found in database";
        case K::Conflict: return "Data conflict (unique constraint violation)";
        case K::MissingEnvVar: return fmt::format("Missing environment variable: {}", field(e, 0));
        case K::TransactionFinished: return "Transaction already committed or rolled back";
        case K::TransactionBeginFailed: return "Failed to begin database transaction";
        case K::PoolNotFound: return fmt::format("Shared pool not found in registry: {}", field(e, 0));
        case K::SharedPoolSerializationBlocked: return "Cannot serialize a shared-pool TarnWell instance";
        case K::PoolConfigError: return "Pool configuration is invalid";
        case K::TenantRequired:
            return fmt::format("Model '{}' requires tenant isolation but no tenant_id was provided", field(e, 0));
        case K::RowClassificationRequired:
            return fmt::format("Model '{}' is row-classified but no classification was provided (#2411)", field(e, 0));
        case K::ClassifiedColumnRefused:
            return fmt::format(
                "Model '{}' was queried with a column in {} whose classification is above the caller's clearance; query "
                "refused (fail-closed) — raise the caller's clearance, drop the reference, or declare "
                "'allow_query_reference()' on that field (column {})",
                field(e, 0), field(e, 1), field(e, 2));
        case K::UnscopedNodeRefused:
            return fmt::format(
                "Model '{}' requires tenant isolation and node '{}' applies no tenant predicate; destructive operation "
                "refused (fail-closed) — supply '{}' in the workflow inputs, or declare 'allow_unscoped_nodes()' on the "
                "model for a deliberate cross-tenant operation",
                field(e, 0), field(e, 1), field(e, 2));
        case K::DeploymentClassificationLowered:
            return fmt::format(
                "Deployment classification policy would lower '{}.{}' from {} to {}; model registration refused "
                "(fail-closed) — raising a field needs no acknowledgment, but lowering un-protects data the model author "
                "classified higher (or never classified, in which case {} is the #481 fail-closed default). If the "
                "reduction is intended, declare '.acknowledge_lowering()' on that policy entry",
                field(e, 0), field(e, 1), field(e, 2), field(e, 3), field(e, 2));
        case K::DeploymentClassificationUnknownField:
            return fmt::format(
                "Deployment classification policy names a field on model '{}' that the model does not declare; "
                "registration refused (fail-closed) — an entry matching nothing supplies no classification while looking "
                "like it does, so check the name against the model's declaration (field {})",
                field(e, 0), field(e, 1));
        case K::TenantScopedMethodRequired:
            return fmt::format(
                "Model '{}' requires tenant isolation and '{}' applies no tenant predicate; write refused (fail-closed) — "
                "call '{}' with an explicit tenant_id",
                field(e, 0), field(e, 1), field(e, 2));
        case K::TenantScopeUnproven:
            return fmt::format(
                "Source '{}' is multi-tenant but its query does not constrain tenant column '{}'; read refused "
                "(fail-closed)",
                field(e, 0), field(e, 1));
        case K::ReservoirDenied:
            return "Mode-B reservoir isolation denied (caller's trust boundary does not resolve to this reservoir; "
                   "read/write refused, fail-closed)";
        case K::ReservoirRebindRejected:
            return "Mode-B reservoir rebind rejected (engine already bound to a different reservoir; rebinding would "
                   "widen the isolation boundary)";
        case K::ValidationFailed: {
            // The count travels beside the text; an error made without it
            // holds one failure.
            std::size_t n = 1;
            if (e.fields().size() > 1) {
                const std::string& count = field(e, 1);
                std::size_t parsed = 0;
                const auto r = std::from_chars(count.data(), count.data() + count.size(), parsed);
                if (r.ec == std::errc() && r.ptr == count.data() + count.size()) n = parsed;
            }
            return fmt::format("Field validation failed ({} error{})", n, n == 1 ? "" : "s");
        }
        case K::ParameterizedProduct: {
            const auto& f = e.fields();
            if (f.size() <= 1)
                return fmt::format(
                    "Parameterized product '{}' was called without any parameters; the product mode requires "
                    "parameters even if no required names were declared",
                    field(e, 0));
            std::vector<std::string> missing(f.begin() + 1, f.end());
            return fmt::format("Parameterized product '{}' is missing required parameter{}: {}", field(e, 0),
                               missing.size() == 1 ? "" : "s", join(missing, ", "));
        }
        case K::NodeRegistration:
            return fmt::format(
                "Node registration for model '{}' was refused because one of its 11 generated node type names is "
                "already registered. Node types are immutable after registration, so the earlier "
                "factory still serves that type. Register the model into a fresh registry, or resolve the duplicate "
                "model name.",
                field(e, 0));
    }
    return e.to_string();
}

ErrorDiagnosis diagnose_error(const TarnWellError& error, const std::optional<std::string>& connection_url) {
    ErrorContext context;
    context.connection_url = connection_url;
    EnhancedError enhanced = enhance_error(error, context);
    return {error_root_cause(error), std::move(enhanced.original_message),
            enhanced.suggestion ? std::move(*enhanced.suggestion)
                                : std::string("Review the error message and check your TarnWell configuration.")};
}

}  // namespace vantiro::tarnwell
