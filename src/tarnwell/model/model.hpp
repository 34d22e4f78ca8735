#pragma once
// Model definitions of the database framework: a model names its table and
// its fields (with their column types, flags, defaults, references and data
// classifications), and may be multi-tenant or row-classified. `validate` is
// the one structural check a definition passes before the engine accepts it;
// the other members derive the SQL pieces every statement builder shares
// (quoted names, select expressions, typed placeholders, cast hints), each
// validating the names it quotes. Plain values; no member touches a
// connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/classification.hpp"
#include "tarnwell/sql_text.hpp"
#include "tarnwell/validation/validation_layer.hpp"

namespace vantiro::tarnwell {

enum class FieldKind : std::uint8_t { Integer, Float, Text, Boolean, Timestamp, Json, Uuid, Provenance, Vector, BitString };

// A column type; Provenance wraps another type, Vector carries a dimension.
class FieldType {
public:
    FieldType(FieldKind kind = FieldKind::Text) : kind_(kind) {}  // NOLINT: the plain kinds convert
    static FieldType provenance(FieldType inner);
    static FieldType vector(std::uint32_t dimension);

    FieldKind kind() const noexcept { return kind_; }
    // The wrapped type of a Provenance (nullptr otherwise).
    const FieldType* inner() const noexcept { return inner_.get(); }
    std::uint32_t dimension() const noexcept { return dimension_; }
    // The kind under every Provenance wrapper.
    FieldKind base_kind() const noexcept;
    // One Provenance layer removed (the type itself when not wrapped).
    const FieldType& strip_one() const noexcept { return inner_ ? *inner_ : *this; }
    // "Integer", "Provenance(Integer)", "Vector(3)".
    std::string debug() const;

    friend bool operator==(const FieldType& a, const FieldType& b) noexcept;

private:
    FieldKind kind_;
    std::shared_ptr<const FieldType> inner_;
    std::uint32_t dimension_ = 0;
};

std::string_view field_kind_name(FieldKind kind) noexcept;

// The column type of a field in CREATE TABLE (Provenance unwrapped);
// `native_pg_types` picks TIMESTAMPTZ / JSONB / UUID over TEXT on PostgreSQL.
std::string_view sql_type_name(const FieldType& type, Dialect dialect, bool native_pg_types) noexcept;

struct ForeignKey {
    std::string table;
    std::string column;
};

struct FieldDef {
    std::string name;
    FieldType field_type;
    std::optional<core::Value> default_value;
    std::optional<ForeignKey> references;
    bool is_primary_key = false;
    bool is_nullable = true;
    bool is_required = false;
    bool is_unique = false;
    bool is_indexed = false;
    bool is_soft_delete = false;
    // The created_at / updated_at columns of automatic timestamps.
    bool is_auto_managed = false;
    // Classified, yet deliberately usable in GROUP BY, ORDER BY and range filters.
    bool allows_query_reference = false;
    std::optional<DataClassification> classification;
    // Set by registration from the deployment policy.
    std::optional<DataClassification> effective_classification;
    // How a read masks the value for a caller below its classification
    // (none: Redact).
    std::optional<MaskingStrategy> masking;

    // The effective classification, else the declared one, else Public for
    // the key, the automatic timestamps and the soft-delete marker and
    // HighlyConfidential for everything else (unclassified fails closed).
    DataClassification classification_in_force() const noexcept;
    // True when neither the effective nor the declared classification is set
    // and the field falls to the HighlyConfidential default.
    bool falls_to_default_classification() const noexcept;

    FieldDef() = default;
    FieldDef(std::string n, FieldType t) : name(std::move(n)), field_type(std::move(t)) {}
};

struct ModelDefinition {
    std::string name;
    std::string table_name;
    std::vector<FieldDef> fields;
    // Copied from the engine before building statements.
    Dialect dialect = Dialect::Sqlite;
    // "native" or "any_compat"; none: the engine's default.
    std::optional<std::string> pg_type_mode;
    bool has_auto_timestamps = false;
    bool is_multi_tenant = false;
    std::optional<std::string> tenant_column;
    bool is_row_classified = false;
    std::optional<std::string> row_classification_column;
    std::vector<std::vector<std::string>> unique_constraints;
    bool allow_unscoped_nodes = false;
    // Declared rules, copied into the engine's validation layer at registration.
    std::vector<std::pair<std::string, FieldRule>> field_rules;
    std::vector<CrossFieldRule> cross_field_rules;

    ModelDefinition() = default;
    ModelDefinition(std::string model_name, std::string table) : name(std::move(model_name)), table_name(std::move(table)) {}

    // The structural check; the first failure as a ModelDefinition error
    // (names failing the identifier rule only as fingerprints).
    base::Result<base::Unit, TarnWellError> validate() const;

    // With `enabled`: keeps an existing soft-delete marker, else marks a
    // "deleted_at" field (nullable, not required), else appends a nullable
    // Timestamp "deleted_at". Without: nothing changes.
    ModelDefinition& soft_delete(bool enabled);
    // Marks existing created_at / updated_at fields auto-managed or appends them.
    ModelDefinition& with_timestamps();

    const FieldDef* find_field(std::string_view column) const noexcept;
    // Every field's classification in force is Public.
    bool all_fields_public() const noexcept;
    std::vector<std::string> field_names() const;
    // Neither key, nor auto-managed, nor the soft-delete marker; in order.
    std::vector<const FieldDef*> writable_fields() const;
    // The first key field's name, "id" when none is marked.
    std::string primary_key_column() const;
    std::optional<std::string> soft_delete_column() const;
    // "tenant_id" unless named (meaningful only when multi-tenant).
    std::string tenant_column_name() const;
    std::string row_classification_column_name() const;
    // PostgreSQL in "native" type mode.
    bool is_native() const noexcept;

    // "?", or on a native PostgreSQL model "?::TIMESTAMPTZ" / "?::JSONB" /
    // "?::UUID" for a Timestamp / Json / Uuid field.
    std::string_view typed_placeholder(std::string_view column) const noexcept;
    // Int8, Float8, Bool or Text by the field's type; none for a non-field.
    std::optional<CastHint> cast_hint(std::string_view column) const noexcept;

    base::Result<std::string, TarnWellError> quote(std::string_view column) const;
    base::Result<std::string, TarnWellError> quoted_table() const;
    // Every field's select expression joined by ", " (native PostgreSQL
    // timestamps, JSON and UUIDs as "x::text AS x").
    base::Result<std::string, TarnWellError> select_list() const;
    // One column as written into a SELECT list.
    base::Result<std::string, TarnWellError> resolve_column(std::string_view column) const;
    // One column as written after ORDER BY and GROUP BY: table-qualified
    // when its native PostgreSQL type sits behind a text alias.
    base::Result<std::string, TarnWellError> order_column(std::string_view column) const;
    base::Result<std::string, TarnWellError> resolve_column_and_type(std::string_view column) const {
        return order_column(column);
    }
    // The placeholder of a value of `type` ("?::UUID" ... on native PostgreSQL).
    std::string_view pg_cast_suffix_for_field_type(const FieldType& type) const noexcept;
    // RowClassificationRequired for a row-classified model written without one.
    base::Result<base::Unit, TarnWellError> require_row_classification(
        std::optional<DataClassification> row_classification) const;
};

enum class AnchorOrigin : std::uint8_t { Distilled, HandAuthored, Unrecognized };
// "distilled" / "hand-authored", exact; anything else is unrecognized.
AnchorOrigin parse_anchor_origin(std::string_view text) noexcept;

// Each name checked and quoted for the dialect, in order; the first invalid
// one fails and nothing is returned.
base::Result<std::vector<std::string>, TarnWellError> quote_identifier_list(const std::vector<std::string>& names,
                                                                            Dialect dialect);

}  // namespace vantiro::tarnwell
