#pragma once
// The statements that change rows of a model: insert (and insert-ignore),
// update by filter, and delete by key, by filter or by keys with the
// restore of a soft-deleted row. A model with a soft-delete column never
// loses rows here: its deletes set that column to the current time. The
// tenant column and the row-classification column are never re-assigned
// by an update patch. Every value is bound; every name is a model field,
// validated and quoted; unknown keys are reported only as fingerprints.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "tarnwell/statements/filter.hpp"

namespace vantiro::tarnwell {

// StatementParts plus the cast hint of each value (same length as values).
struct WriteStatement {
    std::string sql;
    std::vector<core::Value> values;
    std::vector<std::optional<CastHint>> cast_hints;
};

base::Result<WriteStatement, TarnWellError> build_insert(const ModelDefinition& model, const core::ValueMap& record);
// build_insert in its two halves: the columns the insert writes (in statement
// order) with their placeholders, values and hints, all checked; then the
// statement's text, which depends on the model and the columns alone, so a
// caller may keep it for the next record of the same shape.
struct InsertShape {
    std::vector<std::string> columns;
    std::vector<std::string_view> placeholders;  // static texts
    std::vector<core::Value> values;
    std::vector<std::optional<CastHint>> cast_hints;
};
base::Result<InsertShape, TarnWellError> insert_shape(const ModelDefinition& model, const core::ValueMap& record);
base::Result<std::string, TarnWellError> insert_text(const ModelDefinition& model, const InsertShape& shape);
// The insert that skips a row whose key (or a unique value) already exists.
base::Result<WriteStatement, TarnWellError> build_insert_ignore(const ModelDefinition& model,
                                                                const core::ValueMap& record);
// MySQL: INSERT IGNORE INTO; others: the statement + " ON CONFLICT DO NOTHING".
std::string apply_insert_ignore(Dialect dialect, std::string sql);

struct VectorLiteralError {
    enum class Kind : std::uint8_t { NonFiniteElement, NotBracketed, InvalidElement } kind;
    // The trimmed literal (NotBracketed), the trimmed element (InvalidElement)
    // or "NaN" / "inf" / "-inf" (NonFiniteElement).
    std::string text;
    std::size_t index = 0;  // NonFiniteElement
    std::string to_string() const;
};
// The numbers of "[1, 2.5, -3]"; "[]" is the empty vector. Elements must be
// finite numbers.
base::Result<std::vector<double>, VectorLiteralError> parse_vector_literal(std::string_view text);
// The numbers of a stored vector literal (what parse_vector_literal reads).
inline base::Result<std::vector<double>, VectorLiteralError> decode_vector_literal(std::string_view text) {
    return parse_vector_literal(text);
}
// "[1,2.5,-3]": each number in its shortest round-trip plain decimal form,
// no spaces. A NaN or infinite element refuses the whole list, so every
// stored literal reads back.
base::Result<std::string, VectorLiteralError> format_vector_literal(std::span<const double> numbers);

// The errors of comparing embedding vectors.
struct VectorQueryError {
    enum class Kind : std::uint8_t { Storage, Malformed, CrossSpace, DimensionMismatch, ZeroMagnitude, LiteralDecode } kind;
    std::optional<TarnWellError> storage;          // Storage
    std::string text;                              // Malformed; the embedding of ZeroMagnitude / LiteralDecode
    std::string query_space, candidate_space;      // CrossSpace
    std::string candidate;                         // CrossSpace, DimensionMismatch
    std::size_t query_dims = 0, candidate_dims = 0;  // DimensionMismatch
    std::optional<VectorLiteralError> literal;     // LiteralDecode
    std::string to_string() const;
};
// Checks a Vector field's value (a literal text or an array of finite floats).
base::Result<base::Unit, TarnWellError> check_vector_value(std::string_view field_name, const FieldType& field_type,
                                                           const core::Value& value);
// The current UTC time, RFC 3339 with "+00:00" and a 3/6/9-digit fraction when not zero.
core::Value current_timestamp_value();
// On a multi-tenant model with a tenant: writes it under the tenant column
// (replacing the record's own) and returns that column.
std::optional<std::string> inject_tenant_id(const ModelDefinition& model, core::ValueMap& record,
                                            const std::optional<std::string>& tenant);

// One multi-row INSERT; every item agrees on supplying the key; a field an
// item leaves out is written as NULL. `skip_column` is not written.
base::Result<WriteStatement, TarnWellError> build_bulk_insert(const ModelDefinition& model,
                                                              const std::vector<core::Value>& items,
                                                              const std::optional<std::string>& skip_column);

// INSERT ... with the dialect's conflict clause on the primary key. A
// multi-tenant model needs a guard (the tenant column): a row of another
// tenant with the same key is then never overwritten. Tenant, guard and
// classification columns are never re-assigned by the conflict clause. The
// update sets only the fields the record names; a NOT NULL field it leaves
// out is inserted with its default or zero value, as a create would.
base::Result<WriteStatement, TarnWellError> build_upsert(const ModelDefinition& model, const core::ValueMap& record,
                                                         const std::optional<std::string>& guard,
                                                         const std::optional<std::string>& skip_column);
// "ON CONFLICT(pk) DO UPDATE SET ... [WHERE t.g = excluded.g]" or
// "ON DUPLICATE KEY UPDATE ..." (raw names in; validated and quoted here).
base::Result<std::string, TarnWellError> build_conflict_clause(Dialect dialect, std::string_view table,
                                                               std::string_view primary_key,
                                                               const std::vector<std::string>& update_columns,
                                                               const std::optional<std::string>& guard);
base::Result<std::optional<std::string>, TarnWellError> check_upsert_tenant_consistency(
    const ModelDefinition& model, const std::optional<std::string>& merged_column);
// The record's fields an upsert may change in an existing row (neither the
// confirmed tenant column, the tenant column nor the classification column).
core::ValueMap upsert_updatable_fields(const ModelDefinition& model, const core::ValueMap& record,
                                       const std::optional<std::string>& confirmed_tenant_column);
// The quoted names, in order; the first invalid one fails.
base::Result<std::vector<std::string>, TarnWellError> quote_update_columns(const std::vector<std::string>& columns,
                                                                           Dialect dialect);
// "c = excluded.c" per quoted column.
std::vector<std::string> conflict_update_items_excluded(const std::vector<std::string>& quoted);
// "c = VALUES(c)", or with a quoted guard g "c = IF(g = VALUES(g), VALUES(c), c)".
std::vector<std::string> conflict_update_items_values(const std::vector<std::string>& quoted,
                                                      const std::optional<std::string>& quoted_guard);

// UPDATE ... SET patch WHERE filter; tenant, guard and classification keys stripped.
base::Result<WriteStatement, TarnWellError> build_update(const ModelDefinition& model, const core::Value& filter,
                                                         const core::Value& patch,
                                                         const std::optional<std::string>& guard);
// Proves the WHERE column and the stripped column agree; the tenant column
// of a multi-tenant model.
base::Result<std::optional<std::string>, TarnWellError> check_update_tenant_consistency(
    const ModelDefinition& model, const std::optional<std::string>& where_column);

// The key adapted to the key column's type: "42" for an Integer key becomes
// 42 (a strict signed 64-bit decimal, else QueryBuild), 42 for a Text key
// "42"; an integer for a Uuid key is refused; everything else unchanged.
base::Result<core::Value, TarnWellError> coerce_primary_key_value(const ModelDefinition& model, const core::Value& key);

// The statement and whether it is a soft delete.
base::Result<std::pair<StatementParts, bool>, TarnWellError> build_delete(const ModelDefinition& model,
                                                                          const core::Value& key);
base::Result<StatementParts, TarnWellError> build_delete_by_filter(const ModelDefinition& model,
                                                                   const core::Value& filter);
base::Result<StatementParts, TarnWellError> build_bulk_delete(const ModelDefinition& model,
                                                              const std::vector<core::Value>& keys);
base::Result<StatementParts, TarnWellError> build_restore(const ModelDefinition& model, const core::Value& key);

}  // namespace vantiro::tarnwell
