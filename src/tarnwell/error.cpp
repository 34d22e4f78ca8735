/*
 * Builds the framework's error values and renders them as user text and as a debug form. An error
 * carries a kind plus either a driver error or a list of text fields whose meaning depends on
 * their position; to_string and debug go by the kind to pick them. Both send the driver error and
 * the texts of Migration, DdlFailed and Conflict through the redact functions, so a change to that
 * set has to be made in both.
 */
#include "tarnwell/error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/redact/database_error.hpp"
#include "base/redact/driver_error_redact.hpp"
#include "base/text/quote.hpp"

namespace vantiro::tarnwell {

namespace {

using K = TarnWellErrorKind;

// `first` of the returned pair is the redacted text; the other part is not used here.
std::string redact_values(const std::string& text) { return redact::redact_driver_message_values(text).first; }

// Gives a reference to one shared empty string when the index is past the end, so an error made
// with too few fields still prints, with a gap in its sentence. A reference into `f` lives only as
// long as `f`.
const std::string& field(const std::vector<std::string>& f, std::size_t i) {
    static const std::string empty;
    return i < f.size() ? f[i] : empty;
}

}  // namespace

// Database errors are to be made here: to_string and debug dereference driver_ for this kind
// without testing it, and make and with_fields leave it empty. The field list stays empty, so
// text() gives an empty string.
TarnWellError TarnWellError::database(sql::SqlError error) {
    TarnWellError e(K::Database, {});
    e.driver_ = std::move(error);
    return e;
}

TarnWellError TarnWellError::make(TarnWellErrorKind kind, std::string text) {
    std::vector<std::string> fields;
    // One field is stored even when the text is empty, which is why debug has to tell a variant
    // without fields from one whose text is empty.
    fields.push_back(std::move(text));
    return TarnWellError(kind, std::move(fields));
}

TarnWellError TarnWellError::with_fields(TarnWellErrorKind kind, std::vector<std::string> fields) {
    return TarnWellError(kind, std::move(fields));
}

const std::string& TarnWellError::text() const noexcept { return field(fields_, 0); }

std::string_view tarnwell_error_kind_name(TarnWellErrorKind kind) noexcept {
    // Indexed by the enum's numeric value, so the names must stand in the enum's order and a new
    // kind needs its name at the same place. NotFound, for example, is value 9 and finds names[9].
    static constexpr std::string_view names[] = {
        "Database", "Config", "Migration", "DdlFailed", "SchemaPoisoned", "QueryBuild", "InvalidIdentifier",
        "InvalidFilter", "ModelDefinition", "NotFound", "Conflict", "MissingEnvVar", "TransactionFinished",
        "TransactionBeginFailed", "PoolNotFound", "SharedPoolSerializationBlocked", "PoolConfigError",
        "TenantRequired", "RowClassificationRequired", "ClassifiedColumnRefused", "UnscopedNodeRefused",
        "DeploymentClassificationLowered", "DeploymentClassificationUnknownField", "TenantScopedMethodRequired",
        "TenantScopeUnproven", "ReservoirDenied", "ReservoirRebindRejected", "ValidationFailed",
        "ParameterizedProduct", "NodeRegistration"};
    return names[static_cast<std::size_t>(kind)];
}

std::string TarnWellError::to_string() const {
    const auto& f = fields_;
    // There is no default label, so a compiler can point out a kind that lacks a case. Fields are
    // read by position, in the order the caller gave them to with_fields.
    switch (kind_) {
        case K::Database: return fmt::format("database error: {}", redact::redact_database_error(*driver_));
        case K::Config: return fmt::format("configuration error: {}", text());
        case K::Migration: return fmt::format("migration failed: {}", redact_values(text()));
        case K::DdlFailed: return fmt::format("DDL failed: {}", redact_values(text()));
        case K::SchemaPoisoned:
            return fmt::format("schema poisoned: model '{}' has a failed migration; clear poison or restart with corrected schema",
                               text());
        case K::QueryBuild: return fmt::format("query build error: {}", text());
        case K::InvalidIdentifier: return fmt::format("invalid SQL identifier: {}", text());
        case K::InvalidFilter: return fmt::format("invalid filter operator: {}", text());
        case K::ModelDefinition: return fmt::format("model definition error: {}", text());
        case K::NotFound: return fmt::format("not found: {}", text());
        case K::Conflict: return fmt::format("conflict: {}", redact_values(text()));
        case K::MissingEnvVar: return fmt::format("environment variable {} not set", text());
        case K::TransactionFinished: return "transaction already committed or rolled back";
        case K::TransactionBeginFailed: return fmt::format("failed to begin transaction: {}", text());
        case K::PoolNotFound: return fmt::format("pool not found: {}", text());
        case K::SharedPoolSerializationBlocked:
            return "shared-pool TarnWell instances are runtime-only and cannot be serialized";
        case K::PoolConfigError: return fmt::format("pool configuration error: {}", text());
        case K::TenantRequired:
            return fmt::format("tenant required: model {} is multi-tenant but no tenant_id was provided", text());
        case K::RowClassificationRequired:
            return fmt::format("row classification required: model {} is row-classified but no classification was provided",
                               text());
        case K::ClassifiedColumnRefused:
            return fmt::format(
                "classified column refused: model {} has a column referenced in {} whose classification is above the "
                "caller's clearance (column {}). Remedies, narrowest first: raise the caller's clearance; or, if the field "
                "is genuinely public, declare `.classification(DataClassification::Public)` on it (this also fixes what "
                "`read()` returns); or drop the reference. Only as a deliberate analytics exemption, declare "
                "`allow_query_reference()` on that field — it permits GROUP BY, which discloses the column's distinct "
                "value set and frequency histogram",
                field(f, 0), field(f, 1), field(f, 2));
        case K::UnscopedNodeRefused:
            return fmt::format(
                "unscoped node refused: `{}` applies no tenant predicate and model {} is multi-tenant; supply `{}` in the "
                "WORKFLOW inputs, or declare `allow_unscoped_nodes()` on the model for a deliberate cross-tenant operation",
                field(f, 1), field(f, 0), field(f, 2));
        // Field 2, the level before the change, is printed twice: as the starting level and again
        // in the remark on columns never classified.
        case K::DeploymentClassificationLowered:
            return fmt::format(
                "deployment classification refused: policy entry for {}.{} would lower its effective classification from "
                "{} to {}. Raising needs no acknowledgment; lowering un-protects data the model author classified higher "
                "(or never classified at all, in which case {} is the #481 fail-closed default). If the reduction is "
                "intended, declare `.acknowledge_lowering()` on that policy entry",
                field(f, 0), field(f, 1), field(f, 2), field(f, 3), field(f, 2));
        // The field name comes first in the sentence but second in the list, which keeps the order
        // model, then field.
        case K::DeploymentClassificationUnknownField:
            return fmt::format(
                "deployment classification refused: policy names field {} on model {}, which has no such field. A policy "
                "entry that matches nothing silently supplies no classification — check the field name against the "
                "model's declaration",
                field(f, 1), field(f, 0));
        // The fields are the model, the method called and the method to call instead;
        // scoped_method_required in express.cpp fills them in that order.
        case K::TenantScopedMethodRequired:
            return fmt::format(
                "tenant required: `{}` applies no tenant predicate and model {} is multi-tenant; call `{}` with an "
                "explicit tenant_id",
                field(f, 1), field(f, 0), field(f, 2));
        case K::TenantScopeUnproven:
            return fmt::format(
                "tenant scope unproven: source '{}' is multi-tenant but its executed query does not constrain column "
                "'{}'; refusing to return rows",
                field(f, 0), field(f, 1));
        // Says nothing about what was denied, and ignores any field the error carries.
        case K::ReservoirDenied: return "access denied";
        case K::ReservoirRebindRejected:
            return "reservoir rebind rejected: engine already bound to a different reservoir (rebinding widens the "
                   "isolation boundary)";
        case K::ValidationFailed: return text();
        case K::ParameterizedProduct: {
            // Field 0 is the product and the rest are parameter names: {p, a, b} gives "a, b" for
            // p. With the product alone, or no field at all, the placeholder text takes the list's
            // place.
            std::string missing;
            for (std::size_t i = 1; i < f.size(); ++i) {
                if (i > 1) missing += ", ";
                missing += f[i];
            }
            if (f.size() <= 1) missing = "<no parameters supplied>";
            return fmt::format("product '{}' is Parameterized; missing required parameters: {}", field(f, 0), missing);
        }
        case K::NodeRegistration:
            return fmt::format("node registration failed for model '{}': node type '{}' is already registered", field(f, 0),
                               field(f, 1));
    }
    // Reached only by a kind outside the enum.
    return text();
}

std::string TarnWellError::debug() const {
    std::string out(tarnwell_error_kind_name(kind_));
    if (kind_ == K::Database) {
        out += '(';
        out += redact::redact_database_error_debug(*driver_);
        out += ')';
        return out;
    }
    // make stores an empty field for kinds without fields, so these four show the bare name.
    // Another kind with an empty text, such as Config, keeps its parentheses.
    if (fields_.empty() || (fields_.size() == 1 && fields_[0].empty() &&
                            (kind_ == K::TransactionFinished || kind_ == K::ReservoirDenied ||
                             kind_ == K::SharedPoolSerializationBlocked || kind_ == K::ReservoirRebindRejected))) {
        return out;
    }
    out += '(';
    // A validation failure's count of errors is bookkeeping, not part of its form.
    const std::size_t shown = kind_ == K::ValidationFailed ? std::min<std::size_t>(fields_.size(), 1) : fields_.size();
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        // The same three kinds that to_string redacts. Their text is field 0; further fields would
        // be shown as they are.
        const bool redacted = kind_ == K::Migration || kind_ == K::DdlFailed || kind_ == K::Conflict;
        base::append_debug_quoted(out, redacted && i == 0 ? redact_values(fields_[i]) : fields_[i]);
    }
    out += ')';
    return out;
}

}  // namespace vantiro::tarnwell
