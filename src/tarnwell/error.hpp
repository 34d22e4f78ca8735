#pragma once
// TarnWellError: the one error type of the database framework. Its text form
// (`to_string`) is what users read; driver errors appear in it only redacted
// (row values, paths and connection credentials taken out), and names a
// caller supplied only as fingerprints.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sql/error.hpp"

namespace vantiro::tarnwell {

enum class TarnWellErrorKind : std::uint8_t {
    Database,
    Config,
    Migration,
    DdlFailed,
    SchemaPoisoned,
    QueryBuild,
    InvalidIdentifier,
    InvalidFilter,
    ModelDefinition,
    NotFound,
    Conflict,
    MissingEnvVar,
    TransactionFinished,
    TransactionBeginFailed,
    PoolNotFound,
    SharedPoolSerializationBlocked,
    PoolConfigError,
    TenantRequired,
    RowClassificationRequired,
    ClassifiedColumnRefused,
    UnscopedNodeRefused,
    DeploymentClassificationLowered,
    DeploymentClassificationUnknownField,
    TenantScopedMethodRequired,
    TenantScopeUnproven,
    ReservoirDenied,
    ReservoirRebindRejected,
    ValidationFailed,
    ParameterizedProduct,
    NodeRegistration,
};

class TarnWellError {
public:
    // Database: the driver error (kept whole for callers that look at its
    // kind or code; shown only redacted).
    static TarnWellError database(sql::SqlError error);
    // The variants with one text (Config, Migration, QueryBuild,
    // InvalidIdentifier, InvalidFilter, ModelDefinition, NotFound, Conflict,
    // TransactionBeginFailed, PoolConfigError, SchemaPoisoned, MissingEnvVar,
    // PoolNotFound, TenantRequired, RowClassificationRequired) and the
    // variants without fields.
    static TarnWellError make(TarnWellErrorKind kind, std::string text = {});
    // The variants with several fields, in the order of their declaration.
    static TarnWellError with_fields(TarnWellErrorKind kind, std::vector<std::string> fields);
    static TarnWellError config(std::string text) { return make(TarnWellErrorKind::Config, std::move(text)); }
    static TarnWellError query_build(std::string text) { return make(TarnWellErrorKind::QueryBuild, std::move(text)); }

    TarnWellErrorKind kind() const noexcept { return kind_; }
    // The first text field ("" for variants without one).
    const std::string& text() const noexcept;
    const std::vector<std::string>& fields() const noexcept { return fields_; }
    const std::optional<sql::SqlError>& driver_error() const noexcept { return driver_; }

    // The display text (see the table of the variants in error.cpp).
    std::string to_string() const;
    // Variant name and fields; driver-derived text redacted as in to_string.
    std::string debug() const;

private:
    TarnWellError(TarnWellErrorKind kind, std::vector<std::string> fields) : kind_(kind), fields_(std::move(fields)) {}
    TarnWellErrorKind kind_;
    std::vector<std::string> fields_;
    std::optional<sql::SqlError> driver_;
};

std::string_view tarnwell_error_kind_name(TarnWellErrorKind kind) noexcept;

}  // namespace vantiro::tarnwell
