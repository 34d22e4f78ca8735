/*
 * Defines how a model and its field types behave: checking a definition, adding its managed
 * columns, and producing the SQL fragments that queries are built from. A model is filled in by
 * its builder methods and then checked by validate, which stops at the first problem. Type
 * decisions go through base_kind, which sees through provenance wrappers. In native PostgreSQL
 * mode, timestamps, JSON and UUIDs travel as text: placeholders cast them on the way in, and the
 * select list casts them back on the way out.
 */
#include "tarnwell/model/model.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace vantiro::tarnwell {

namespace {

using K = TarnWellErrorKind;

base::Unexpected<TarnWellError> model_error(std::string text) {
    return base::unexpected(TarnWellError::make(K::ModelDefinition, std::move(text)));
}

constexpr std::string_view kIdentRule = "(must match [a-zA-Z_][a-zA-Z0-9_]*)";

}  // namespace

FieldType FieldType::provenance(FieldType inner) {
    FieldType t(FieldKind::Provenance);
    // The inner type is held by a shared pointer to const, so copies of a wrapped type share it
    // and none can change it.
    t.inner_ = std::make_shared<const FieldType>(std::move(inner));
    return t;
}

FieldType FieldType::vector(std::uint32_t dimension) {
    FieldType t(FieldKind::Vector);
    t.dimension_ = dimension;
    return t;
}

// Unwraps any depth of provenance, so a Provenance around a Provenance around Integer reports
// Integer. A wrapper without an inner type reports Provenance itself.
FieldKind FieldType::base_kind() const noexcept {
    const FieldType* t = this;
    while (t->kind_ == FieldKind::Provenance && t->inner_) t = t->inner_.get();
    return t->kind_;
}

// Nested types are written from the outside in, for example Provenance(Vector(3)).
std::string FieldType::debug() const {
    if (kind_ == FieldKind::Provenance && inner_) return fmt::format("Provenance({})", inner_->debug());
    if (kind_ == FieldKind::Vector) return fmt::format("Vector({})", dimension_);
    return std::string(field_kind_name(kind_));
}

bool operator==(const FieldType& a, const FieldType& b) noexcept {
    if (a.kind_ != b.kind_ || a.dimension_ != b.dimension_) return false;
    // Unless both sides have an inner type, they are equal only when neither has one. Otherwise
    // the inner types are compared by content, so two separately built wrappers can be equal.
    if (!a.inner_ || !b.inner_) return !a.inner_ && !b.inner_;
    return *a.inner_ == *b.inner_;
}

std::string_view field_kind_name(FieldKind kind) noexcept {
    // Indexed by the enumerator's value, so the names must stay in the order in which FieldKind
    // declares its kinds. A new kind needs its name here at the matching place.
    static constexpr std::string_view names[] = {"Integer", "Float", "Text",   "Boolean", "Timestamp",
                                                 "Json",    "Uuid",  "Provenance", "Vector", "BitString"};
    return names[static_cast<std::size_t>(kind)];
}

// The native flag matters only for PostgreSQL, and there only for Timestamp, Json and Uuid.
// Wrapped types take the column type of what they wrap, so Provenance around Boolean is INTEGER on
// SQLite. The native choices must stay in step with pg_cast_suffix_for_field_type and
// is_text_cast_kind, or values would be bound or read in the wrong form.
std::string_view sql_type_name(const FieldType& type, Dialect dialect, bool native_pg_types) noexcept {
    const FieldKind k = type.base_kind();
    switch (dialect) {
    case Dialect::Sqlite:
        if (k == FieldKind::Integer || k == FieldKind::Boolean) return "INTEGER";
        return k == FieldKind::Float ? "REAL" : "TEXT";
    case Dialect::Postgres:
        switch (k) {
        case FieldKind::Integer: return "BIGINT";
        case FieldKind::Float: return "DOUBLE PRECISION";
        case FieldKind::Boolean: return "BOOLEAN";
        case FieldKind::Timestamp: return native_pg_types ? "TIMESTAMPTZ" : "TEXT";
        case FieldKind::Json: return native_pg_types ? "JSONB" : "TEXT";
        case FieldKind::Uuid: return native_pg_types ? "UUID" : "TEXT";
        default: return "TEXT";
        }
    case Dialect::MySql:
        switch (k) {
        case FieldKind::Integer: return "BIGINT";
        case FieldKind::Float: return "DOUBLE";
        case FieldKind::Boolean: return "TINYINT(1)";
        case FieldKind::Timestamp: return "DATETIME";
        case FieldKind::Json:
        case FieldKind::Vector: return "JSON";
        case FieldKind::Uuid: return "CHAR(36)";
        default: return "TEXT";
        }
    }
    return "TEXT";
}

// The checks build on one another: names come first, then the key and soft-delete counts, then the
// tenant and row classification columns, and foreign keys last. A malformed model, table or field
// name is reported by its fingerprint instead of its text.
base::Result<base::Unit, TarnWellError> ModelDefinition::validate() const {
    if (!is_valid_sql_identifier(name))
        return model_error(fmt::format("invalid model name ({}) {}", identifier_fingerprint(name), kIdentRule));
    if (!is_valid_sql_identifier(table_name))
        return model_error(fmt::format("invalid table name ({}) {}", identifier_fingerprint(table_name), kIdentRule));
    if (fields.empty()) return model_error("model has no fields");
    for (const auto& f : fields) {
        if (!is_valid_sql_identifier(f.name))
            return model_error(fmt::format("invalid field name ({}) {}", identifier_fingerprint(f.name), kIdentRule));
    }
    const FieldDef* key = nullptr;
    std::size_t keys = 0, soft = 0;
    for (const auto& f : fields) {
        if (f.is_primary_key) {
            // Remembers the first key field. Once the count checks below have passed it is the
            // only one and cannot be null, which the later uses of key rely on.
            if (!key) key = &f;
            ++keys;
        }
        if (f.is_soft_delete) ++soft;
    }
    if (keys == 0) return model_error("model must have a primary key field");
    if (keys > 1) return model_error("model must have exactly one primary key");
    if (soft > 1) return model_error("model must have at most one soft-delete column");
    const std::string model_q = base::debug_quoted(name);
    const std::string tenant = tenant_column_name();
    if (is_multi_tenant) {
        const std::string c = base::debug_quoted(tenant);
        // The tenant column may be the default name, so a multi-tenant model that names no column
        // must still declare a tenant_id field.
        if (!find_field(tenant))
            return model_error(fmt::format("model {} declares tenant column {} but has no such field; declare it with "
                                           ".field({}, ...) or correct the name passed to .multi_tenant_on()",
                                           model_q, c, c));
        if (key->name == tenant)
            return model_error(fmt::format("model {} names its primary key {} as the tenant column; the tenant "
                                           "discriminator must be a separate field, or every row is its own tenant",
                                           model_q, c));
    }
    if (is_row_classified) {
        const std::string col = row_classification_column_name();
        const std::string r = base::debug_quoted(col);
        const FieldDef* f = find_field(col);
        if (!f)
            return model_error(fmt::format("model {} declares row classification column {} but has no such field; "
                                           "declare it with .field({}, FieldType::Integer) or correct the name passed "
                                           "to .row_classified_on()",
                                           model_q, r, r));
        if (key->name == col)
            return model_error(fmt::format("model {} names its primary key {} as the row classification column; the "
                                           "classification level must be a separate field, or every row is its own "
                                           "classification",
                                           model_q, r));
        // This looks at the outer kind, not at base_kind, so an Integer wrapped in Provenance is
        // refused as well.
        if (f->field_type.kind() != FieldKind::Integer)
            return model_error(fmt::format(
                "model {} declares row classification column {} as {}; it must be FieldType::Integer because it stores "
                "a sensitivity RANK (0..=5) compared with `<=`, and a non-integer column orders those levels wrongly",
                model_q, r, f->field_type.debug()));
        if (is_multi_tenant && col == tenant)
            return model_error(fmt::format(
                "model {} names {} as BOTH its tenant column and its row classification column; they must be separate "
                "fields, or the classification merge overwrites the tenant id and the row escapes its tenant scope",
                model_q, r));
    }
    // Only the form of the referenced names is checked here; whether such a table or column exists
    // is not looked at.
    for (const auto& f : fields) {
        if (!f.references) continue;
        if (!is_valid_sql_identifier(f.references->table))
            return model_error(fmt::format("invalid foreign key table name: {} in field {} {}",
                                           base::debug_quoted(f.references->table), base::debug_quoted(f.name), kIdentRule));
        if (!is_valid_sql_identifier(f.references->column))
            return model_error(fmt::format("invalid foreign key column name: {} in field {} {}",
                                           base::debug_quoted(f.references->column), base::debug_quoted(f.name), kIdentRule));
    }
    return base::Unit{};
}

ModelDefinition& ModelDefinition::soft_delete(bool enabled) {
    // Passing false does not remove a soft-delete column that is already there. With one already
    // marked, the call changes nothing, which keeps the limit of one that validate enforces.
    if (!enabled || soft_delete_column()) return *this;
    for (auto& f : fields) {
        // A field the model already declares under this name is adopted instead of duplicated and
        // keeps its declared type. It must become nullable and not required, since a row that is
        // not deleted has no deletion time.
        if (f.name == "deleted_at") {
            f.is_soft_delete = true;
            f.is_nullable = true;
            f.is_required = false;
            return *this;
        }
    }
    FieldDef f("deleted_at", FieldKind::Timestamp);
    f.is_soft_delete = true;
    fields.push_back(std::move(f));
    return *this;
}

// Calling this twice adds nothing the second time, because each column is looked up by name first.
// A field already declared under either name keeps its type and nullability and is only marked as
// managed.
ModelDefinition& ModelDefinition::with_timestamps() {
    has_auto_timestamps = true;
    for (const char* column : {"created_at", "updated_at"}) {
        bool found = false;
        for (auto& f : fields) {
            if (f.name == column) {
                f.is_auto_managed = true;
                found = true;
            }
        }
        if (!found) {
            FieldDef f(column, FieldKind::Timestamp);
            f.is_auto_managed = true;
            f.is_nullable = false;
            fields.push_back(std::move(f));
        }
    }
    return *this;
}

// Returns the first field whose name matches exactly, or nullptr. The pointer refers into the
// fields vector, so adding a field, as soft_delete and with_timestamps may do, can leave it
// dangling.
const FieldDef* ModelDefinition::find_field(std::string_view column) const noexcept {
    for (const auto& f : fields)
        if (f.name == column) return &f;
    return nullptr;
}

std::vector<std::string> ModelDefinition::field_names() const {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.name);
    return out;
}

// Leaves out the key, the managed timestamps and the soft-delete marker. The pointers refer into
// fields, so they hold only while that vector is not changed.
std::vector<const FieldDef*> ModelDefinition::writable_fields() const {
    std::vector<const FieldDef*> out;
    out.reserve(fields.size());
    for (const auto& f : fields)
        if (!f.is_primary_key && !f.is_auto_managed && !f.is_soft_delete) out.push_back(&f);
    return out;
}

std::string ModelDefinition::primary_key_column() const {
    for (const auto& f : fields)
        if (f.is_primary_key) return f.name;
    // Reached only by a model with no key field, which validate rejects.
    return "id";
}

std::optional<std::string> ModelDefinition::soft_delete_column() const {
    for (const auto& f : fields)
        if (f.is_soft_delete) return f.name;
    return std::nullopt;
}

// The effective level wins over the declared one, and the built-in default applies only when
// neither is set. An undeclared ordinary field therefore counts as HighlyConfidential, while an
// undeclared key, managed or soft-delete column counts as Public.
DataClassification FieldDef::classification_in_force() const noexcept {
    if (effective_classification) return *effective_classification;
    if (classification) return *classification;
    if (is_primary_key || is_auto_managed || is_soft_delete) return DataClassification::Public;
    return DataClassification::HighlyConfidential;
}

// True exactly when classification_in_force would reach its last return, so the two conditions
// must be changed together.
bool FieldDef::falls_to_default_classification() const noexcept {
    return !effective_classification && !classification && !is_primary_key && !is_auto_managed && !is_soft_delete;
}

// A single ordinary field without a level makes this false, because it counts as
// HighlyConfidential. A model with no fields gives true.
bool ModelDefinition::all_fields_public() const noexcept {
    for (const auto& f : fields)
        if (f.classification_in_force() != DataClassification::Public) return false;
    return true;
}

std::string ModelDefinition::tenant_column_name() const { return tenant_column.value_or("tenant_id"); }

std::string ModelDefinition::row_classification_column_name() const {
    return row_classification_column.value_or("classification_level");
}

// The type mode is ignored outside PostgreSQL, and an unset mode counts as not native.
bool ModelDefinition::is_native() const noexcept {
    return dialect == Dialect::Postgres && pg_type_mode && *pg_type_mode == "native";
}

// A column the model does not know gets a plain placeholder instead of an error.
std::string_view ModelDefinition::typed_placeholder(std::string_view column) const noexcept {
    const FieldDef* f = find_field(column);
    return f ? pg_cast_suffix_for_field_type(f->field_type) : "?";
}

// Returns the whole placeholder, not just a suffix. These kinds are bound as text, as cast_hint
// tells the binder, and PostgreSQL does not turn a text parameter into such a column type by
// itself, so the cast is written into the statement.
std::string_view ModelDefinition::pg_cast_suffix_for_field_type(const FieldType& type) const noexcept {
    if (!is_native()) return "?";
    switch (type.base_kind()) {
    case FieldKind::Timestamp: return "?::TIMESTAMPTZ";
    case FieldKind::Json: return "?::JSONB";
    case FieldKind::Uuid: return "?::UUID";
    default: return "?";
    }
}

std::optional<CastHint> ModelDefinition::cast_hint(std::string_view column) const noexcept {
    const FieldDef* f = find_field(column);
    // No hint is given for a column the model does not declare, which differs from the Text hint
    // that declared kinds without a case of their own receive.
    if (!f) return std::nullopt;
    switch (f->field_type.base_kind()) {
    case FieldKind::Integer: return CastHint::Int8;
    case FieldKind::Float: return CastHint::Float8;
    case FieldKind::Boolean: return CastHint::Bool;
    // MySQL's DATETIME takes no offset: the value is rewritten when bound.
    case FieldKind::Timestamp: return dialect == Dialect::MySql ? CastHint::Timestamp : CastHint::Text;
    default: return CastHint::Text;
    }
}

base::Result<std::string, TarnWellError> ModelDefinition::quote(std::string_view column) const {
    return quote_sql_identifier(column, dialect);
}

base::Result<std::string, TarnWellError> ModelDefinition::quoted_table() const {
    return quote_sql_identifier(table_name, dialect);
}

namespace {
// These are the kinds whose native PostgreSQL column is not text. An unknown column counts as
// needing no cast.
bool is_text_cast_kind(const FieldDef* f) {
    if (!f) return false;
    const FieldKind k = f->field_type.base_kind();
    return k == FieldKind::Timestamp || k == FieldKind::Json || k == FieldKind::Uuid;
}
}  // namespace

// In native mode a created_at timestamp is selected as "created_at"::text AS "created_at". The
// alias keeps the result column under its own name, so rows are read the same way in either mode.
base::Result<std::string, TarnWellError> ModelDefinition::resolve_column(std::string_view column) const {
    auto q = quote(column);
    if (!q) return q;
    if (is_native() && is_text_cast_kind(find_field(column))) return fmt::format("{}::text AS {}", *q, *q);
    return q;
}

// Lists the fields in declaration order, joined by commas. The first name that cannot be quoted
// fails the whole list, and a model without fields gives empty text.
base::Result<std::string, TarnWellError> ModelDefinition::select_list() const {
    std::string out;
    for (const auto& f : fields) {
        auto c = resolve_column(f.name);
        if (!c) return c;
        if (!out.empty()) out += ", ";
        out += *c;
    }
    return out;
}

// PostgreSQL resolves a bare name in ORDER BY to the select list's alias first, which here is the
// text cast, and would sort by text. Qualifying it as "events"."created_at" reaches the stored
// column and its own ordering.
base::Result<std::string, TarnWellError> ModelDefinition::order_column(std::string_view column) const {
    auto q = quote(column);
    if (!q) return q;
    if (is_native() && is_text_cast_kind(find_field(column))) {
        auto t = quote_sql_identifier(table_name, Dialect::Postgres);
        if (!t) return t;
        return fmt::format("{}.{}", *t, *q);
    }
    return q;
}

// Only a row-classified model insists on a level; any other model accepts a call with or without
// one. The error carries the model's name as its text.
base::Result<base::Unit, TarnWellError> ModelDefinition::require_row_classification(
    std::optional<DataClassification> row_classification) const {
    if (is_row_classified && !row_classification)
        return base::unexpected(TarnWellError::make(TarnWellErrorKind::RowClassificationRequired, name));
    return base::Unit{};
}

// The match is exact and case-sensitive, so Distilled with a capital is Unrecognized, as is empty
// text.
AnchorOrigin parse_anchor_origin(std::string_view text) noexcept {
    if (text == "distilled") return AnchorOrigin::Distilled;
    if (text == "hand-authored") return AnchorOrigin::HandAuthored;
    return AnchorOrigin::Unrecognized;
}

// Order and duplicates are kept, so each result lines up with the name at the same index. One
// invalid name fails the whole call and no partial list is returned.
base::Result<std::vector<std::string>, TarnWellError> quote_identifier_list(const std::vector<std::string>& names,
                                                                            Dialect dialect) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        auto q = quote_sql_identifier(n, dialect);
        if (!q) return base::unexpected(std::move(q).error());
        out.push_back(std::move(*q));
    }
    return out;
}

}  // namespace vantiro::tarnwell
