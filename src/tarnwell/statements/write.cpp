/*
 * Builds the SQL text, bound values and cast hints for inserts, updates, upserts, deletes and
 * restores, and prepares vectors, timestamps and primary keys for binding. Nothing is executed
 * here. Record keys are checked first; then placeholders, values and, where a statement has them,
 * cast hints are appended in step, because they are matched by position. Tenant columns are
 * protected from both sides: updates drop them from the SET list, upserts compare them in the
 * conflict clause, and the two consistency checks confirm that the column the caller used is the
 * one the model names.
 */
#include "tarnwell/statements/write.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diag/event.hpp"
#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "base/time/date_time.hpp"
#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

namespace {

// Log target of the debug events that build_update emits when it drops a patch key.
constexpr const char* kQueryTarget = "vantiro_tarnwell::query";

base::Unexpected<TarnWellError> query_build(std::string text) {
    return base::unexpected(TarnWellError::query_build(std::move(text)));
}

// Returns a view into the argument, so the result is valid only as long as the text behind it.
// Text of nothing but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Declared ahead because zero_value needs it for timestamps on MySQL.
core::Value timestamp_now(Dialect dialect);

// Fills a non-nullable field that has neither a supplied value nor a default, for insert_shape and
// build_upsert. The result has to be something the column type accepts, so on a native model a
// UUID becomes the all-zero UUID and a timestamp becomes the current time, where other models take
// an empty text.
core::Value zero_value(const ModelDefinition& model, const FieldType& type) {
    switch (type.base_kind()) {
    case FieldKind::Integer: return core::Value(std::int64_t{0});
    case FieldKind::Float: return core::Value(0.0);
    case FieldKind::Boolean: return core::Value(false);
    // MySQL's DATETIME, like a native TIMESTAMPTZ, refuses an empty text.
    case FieldKind::Timestamp:
        if (model.dialect == Dialect::MySql) return timestamp_now(Dialect::MySql);
        return model.is_native() ? current_timestamp_value() : core::Value("");
    case FieldKind::Json: return core::Value("{}");
    case FieldKind::Uuid:
        return model.is_native() ? core::Value("00000000-0000-0000-0000-000000000000") : core::Value("");
    case FieldKind::Vector: return core::Value("[]");
    default: return core::Value("");
    }
}

// The time the framework writes itself into created_at, updated_at and a
// soft-delete marker. MySQL's DATETIME refuses RFC 3339 text with an offset,
// so there the same UTC instant goes as "YYYY-MM-DD HH:MM:SS.ffffff".
core::Value timestamp_now(Dialect dialect) {
    if (dialect != Dialect::MySql) return current_timestamp_value();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    base::DateTime t;
    // Whole seconds and the remainder are stored apart: 1,700,000,000,123,456 microseconds give
    // secs 1,700,000,000 and nanos 123,456,000. A clock at or before the epoch leaves the default
    // DateTime.
    if (us > 0) {
        t.secs = us / 1'000'000;
        t.nanos = static_cast<std::uint32_t>(us % 1'000'000) * 1000;
    }
    std::string text = t.to_rfc3339();
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    if (const auto tpos = text.find('T'); tpos != std::string::npos) text[tpos] = ' ';
    return core::Value(text);
}

// The placeholder of a timestamp the framework writes itself: always cast on
// PostgreSQL, whatever the type mode.
std::string_view timestamp_placeholder(Dialect dialect) {
    return dialect == Dialect::Postgres ? "?::TIMESTAMPTZ" : "?";
}

// Does not consider tenant or row-classification columns; callers that must treat those apart
// compare them by name.
bool is_writable(const FieldDef& f) { return !f.is_primary_key && !f.is_auto_managed && !f.is_soft_delete; }

std::string not_writable(std::string_view key) {
    return fmt::format("column '{}' is not writable (primary key, auto-managed, or soft-delete)", key);
}

// "UPDATE t SET soft = now[, updated_at = now]" for the soft deletes.
base::Result<StatementParts, TarnWellError> soft_delete_head(const ModelDefinition& model, std::string_view soft) {
    TW_TRY(soft_q, model.quote(soft));
    TW_TRY(table, model.quoted_table());
    const auto ph = timestamp_placeholder(model.dialect);
    StatementParts out{fmt::format("UPDATE {} SET {} = {}", table, soft_q, ph), {timestamp_now(model.dialect)}};
    if (model.has_auto_timestamps) {
        TW_TRY(updated, model.quote("updated_at"));
        out.sql += fmt::format(", {} = {}", updated, ph);
        out.values.push_back(timestamp_now(model.dialect));
    }
    return out;
}

// The record key check shared by the inserts and the upsert.
base::Result<base::Unit, TarnWellError> check_record_keys(const ModelDefinition& model, const core::ValueMap& record,
                                                          std::string_view operation,
                                                          const std::optional<std::string>& skip_column) {
    const std::string key_column = model.primary_key_column();
    const std::string tenant_column = model.tenant_column_name();
    for (const auto& [key, value] : record) {
        const std::string_view k = key.view();
        // These keys skip the field lookup because other code deals with them. The primary key in
        // particular would fail is_writable, yet a record may supply it.
        if (k == key_column || (model.is_multi_tenant && k == tenant_column) || (skip_column && k == *skip_column))
            continue;
        const FieldDef* f = model.find_field(k);
        if (!f) return query_build(fmt::format("unknown column in {} fields ({})", operation, identifier_fingerprint(k)));
        if (!is_writable(*f)) return query_build(not_writable(k));
    }
    return base::Unit{};
}

// The field list for bulk inserts and upserts. A field named by skip gets no column, so a value
// the record holds under that name is not bound.
std::vector<const FieldDef*> writable_less(const ModelDefinition& model, const std::optional<std::string>& skip) {
    std::vector<const FieldDef*> out;
    for (const FieldDef* f : model.writable_fields())
        if (!skip || f->name != *skip) out.push_back(f);
    return out;
}

// A null key counts as not supplied, so the statement leaves the column out and the database can
// generate it.
bool supplies_key(const core::ValueMap& record, const std::string& key_column) {
    const auto* v = record.find(key_column);
    return v && !v->is_null();
}

// An absent guard passes. Whether a model needs one is decided by the callers.
base::Result<base::Unit, TarnWellError> check_guard(const ModelDefinition& model, const std::optional<std::string>& guard) {
    if (guard && (!is_valid_sql_identifier(*guard) || guard->size() > 63))
        return query_build(fmt::format(
            "tenant guard column for model {} is not a valid SQL identifier of at most 63 bytes (got {} bytes, must match "
            "[a-zA-Z_][a-zA-Z0-9_]*). It is interpolated as an identifier, so it is rejected rather than escaped.",
            model.name, guard->size()));
    return base::Unit{};
}

}  // namespace

// What text holds depends on the kind: the whole trimmed literal for NotBracketed, the single
// element for InvalidElement, and NaN, inf or -inf for NonFiniteElement, the only kind whose
// message uses index.
std::string VectorLiteralError::to_string() const {
    switch (kind) {
    case Kind::NonFiniteElement:
        return fmt::format("vector element at index {} is non-finite ({}); vectors require finite values", index, text);
    case Kind::NotBracketed:
        return fmt::format("vector literal must be bracketed as `[..]`, got {}", base::debug_quoted(text));
    case Kind::InvalidElement: return fmt::format("vector literal element {} is not a finite number", base::debug_quoted(text));
    }
    return text;
}

// The kind selects which members are read. Storage and LiteralDecode wrap another error and print
// an empty text for it when none is attached.
std::string VectorQueryError::to_string() const {
    switch (kind) {
    case Kind::Storage: return storage ? storage->to_string() : std::string();
    case Kind::Malformed: return "vector query is malformed: " + text;
    case Kind::CrossSpace:
        return fmt::format("cross-space comparison rejected: query vector is in space `{}` but candidate embedding `{}` "
                           "is in space `{}`; comparing vectors from different embedding spaces is meaningless",
                           query_space, candidate, candidate_space);
    case Kind::DimensionMismatch:
        return fmt::format("vector dimension mismatch: query vector has {} dimensions but candidate embedding `{}` has "
                           "{}; cannot compute similarity",
                           query_dims, candidate, candidate_dims);
    case Kind::ZeroMagnitude:
        return fmt::format("embedding `{}` has zero magnitude; cosine similarity is undefined for a zero vector", text);
    case Kind::LiteralDecode:
        return fmt::format("embedding `{}`: vector literal decode failed: {}", text,
                           literal ? literal->to_string() : std::string());
    }
    return text;
}

// Splits at commas and trims around the elements, so " [1, 2.5] " gives 1 and 2.5. "[]" and "[ ]"
// give an empty vector, not an error. No dimension is checked here.
base::Result<std::vector<double>, VectorLiteralError> parse_vector_literal(std::string_view text) {
    using Kind = VectorLiteralError::Kind;
    const std::string_view t = trim(text);
    // The length test matters for a lone character, which would be both front and back of the
    // text.
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return base::unexpected(VectorLiteralError{Kind::NotBracketed, std::string(t)});
    const std::string_view inside = trim(t.substr(1, t.size() - 2));
    std::vector<double> out;
    if (inside.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const auto comma = inside.find(',', start);
        const std::string_view piece = trim(inside.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                                 : comma - start));
        double d = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), d);
        // from_chars may stop early or accept "inf" and "nan", so the whole piece must be consumed
        // and the number finite. "1x" fails on the end pointer, and the empty piece after the
        // comma in "[1,]" fails as well. A leading "+" is refused too, because from_chars does not
        // take one.
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || !std::isfinite(d))
            return base::unexpected(VectorLiteralError{Kind::InvalidElement, std::string(piece)});
        out.push_back(d);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Writes "[1,2.5]" style text without spaces, which parse_vector_literal reads back. An empty span
// gives "[]". The first non-finite number ends the work with its index, so no partial text is
// returned.
base::Result<std::string, VectorLiteralError> format_vector_literal(std::span<const double> numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const double v = numbers[i];
        if (!std::isfinite(v))
            return base::unexpected(VectorLiteralError{VectorLiteralError::Kind::NonFiniteElement,
                                                       std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf", i});
        if (i > 0) out += ',';
        base::append_plain_float(out, v);
    }
    out += ']';
    return out;
}

// Does nothing for fields of other kinds, so callers can run it on every value they bind. A string
// is parsed in full as a literal and the parsed numbers are dropped, because the original value is
// what gets bound. In an array, float elements are tested for being finite.
base::Result<base::Unit, TarnWellError> check_vector_value(std::string_view field_name, const FieldType& field_type,
                                                           const core::Value& value) {
    if (field_type.strip_one().kind() != FieldKind::Vector) return base::Unit{};
    if (value.is_string()) {
        if (auto ok = parse_vector_literal(value.as_string()); !ok)
            return query_build(fmt::format("invalid vector value for field '{}': {}", field_name, ok.error().to_string()));
    } else if (value.is_array()) {
        const auto& items = value.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].is_float() && !std::isfinite(items[i].as_float()))
                return query_build(
                    fmt::format("invalid vector value for field '{}': element at index {} is non-finite", field_name, i));
        }
    }
    return base::Unit{};
}

core::Value current_timestamp_value() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // A clock before 1970 is written as the epoch rather than as a negative time.
    base::DateTime t;
    if (ns > 0) {
        t.secs = ns / 1'000'000'000;
        t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    }
    // The trailing "Z" is rewritten as "+00:00", which names the same UTC offset in numeric form.
    std::string text = t.to_rfc3339();
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return core::Value(text);
}

// Overwrites a tenant value that the record already holds, so the caller's context decides and not
// the payload. The returned column name says that the tenant was merged; it is empty without a
// tenant or on a model that is not multi-tenant, and the record is then unchanged.
std::optional<std::string> inject_tenant_id(const ModelDefinition& model, core::ValueMap& record,
                                            const std::optional<std::string>& tenant) {
    if (!tenant || !model.is_multi_tenant) return std::nullopt;
    std::string column = model.tenant_column_name();
    record.insert_or_assign(column, core::Value(*tenant));
    return column;
}

// Produces four lists of equal length, in the order primary key, writable fields, timestamps.
// Keeping the shape apart from its text lets insert_text render the SQL from the columns and
// placeholders without touching the values.
base::Result<InsertShape, TarnWellError> insert_shape(const ModelDefinition& model, const core::ValueMap& record) {
    TW_TRY_UNIT(check_record_keys(model, record, "insert", std::nullopt));
    const std::string key_column = model.primary_key_column();
    InsertShape out;
    // At most every field and the two timestamps: no vector grows on the way.
    const std::size_t most = model.fields.size() + (model.has_auto_timestamps ? 2 : 0);
    out.columns.reserve(most);
    out.placeholders.reserve(most);
    out.values.reserve(most);
    out.cast_hints.reserve(most);
    auto add = [&](std::string_view column, std::string_view ph, core::Value v, std::optional<CastHint> hint) {
        out.columns.emplace_back(column);
        out.placeholders.push_back(ph);
        out.values.push_back(std::move(v));
        out.cast_hints.push_back(hint);
    };
    // With a null or missing key the column is left out, so the database's own default for it
    // applies.
    if (const auto* key = record.find(key_column); key && !key->is_null())
        add(key_column, model.typed_placeholder(key_column), *key, model.cast_hint(key_column));
    for (const FieldDef* f : model.writable_fields()) {
        const auto ph = model.typed_placeholder(f->name);
        const auto hint = model.cast_hint(f->name);
        // A field present with null is bound as null: neither the required test nor the default is
        // consulted, since both deal only with a missing key. For a missing key the order is
        // required, then default, then zero value.
        if (const auto* v = record.find(f->name)) {
            TW_TRY_UNIT(check_vector_value(f->name, f->field_type, *v));
            add(f->name, ph, *v, hint);
        } else if (f->is_required) {
            return query_build(fmt::format("missing required field: {}", f->name));
        } else if (f->default_value) {
            // The default comes from the model and not from the record, but it is bound the same
            // way and so has to pass the same vector check.
            TW_TRY_UNIT(check_vector_value(f->name, f->field_type, *f->default_value));
            add(f->name, ph, *f->default_value, hint);
        } else if (!f->is_nullable) {
            add(f->name, ph, zero_value(model, f->field_type), hint);
        }
    }
    if (model.has_auto_timestamps) {
        // The loop order fixes the column order, created_at and then updated_at. Each takes its
        // own clock reading, so the two can differ slightly.
        for (const char* column : {"created_at", "updated_at"})
            add(column, timestamp_placeholder(model.dialect), timestamp_now(model.dialect), CastHint::Text);
    }
    return out;
}

// Reads the columns and placeholders only. Two records that fill the same columns give the same
// text, whatever their values are.
base::Result<std::string, TarnWellError> insert_text(const ModelDefinition& model, const InsertShape& shape) {
    std::vector<std::string> columns;
    columns.reserve(shape.columns.size());
    for (const auto& column : shape.columns) {
        TW_TRY(q, model.quote(column));
        columns.push_back(std::move(q));
    }
    TW_TRY(table, model.quoted_table());
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(columns, ", "),
                       fmt::join(shape.placeholders, ", "));
}

// The SQL is rendered before the values and hints are moved out of the shape.
base::Result<WriteStatement, TarnWellError> build_insert(const ModelDefinition& model, const core::ValueMap& record) {
    TW_TRY(shape, insert_shape(model, record));
    TW_TRY(sql, insert_text(model, shape));
    return WriteStatement{std::move(sql), std::move(shape.values), std::move(shape.cast_hints)};
}

// PostgreSQL and SQLite take the clause at the end, while MySQL needs the word inside the
// statement head, so its text is rewritten.
std::string apply_insert_ignore(Dialect dialect, std::string sql) {
    if (dialect != Dialect::MySql) return sql + " ON CONFLICT DO NOTHING";
    constexpr std::string_view from = "INSERT INTO", to = "INSERT IGNORE INTO";
    std::string out;
    std::size_t pos = 0;
    // Copies the text between matches and puts the new words in place of each match. "INSERT INTO
    // t (a)" has a match at 0, so the result is "INSERT IGNORE INTO" followed by the rest from
    // position 11. A text without a match comes back unchanged.
    while (true) {
        const auto hit = sql.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(sql, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(sql, pos, std::string::npos);
    return out;
}

// Adds no placeholders, so the values and cast hints of the plain insert stay valid as they are.
base::Result<WriteStatement, TarnWellError> build_insert_ignore(const ModelDefinition& model,
                                                                const core::ValueMap& record) {
    TW_TRY(stmt, build_insert(model, record));
    stmt.sql = apply_insert_ignore(model.dialect, std::move(stmt.sql));
    return stmt;
}

// Values follow the text: the SET items in patch key order, then updated_at, then the filter's
// values. A patch of {"name": "x"} with the filter {"id": 7} binds "x", the update time when the
// model keeps one, and 7.
base::Result<WriteStatement, TarnWellError> build_update(const ModelDefinition& model, const core::Value& filter,
                                                         const core::Value& patch,
                                                         const std::optional<std::string>& guard) {
    if (!patch.is_object()) return query_build("update fields must be an object");
    if (patch.as_object().empty()) return query_build("no fields provided to update");
    TW_TRY_UNIT(check_guard(model, guard));
    const std::string tenant_column = model.tenant_column_name();
    const std::string class_column = model.row_classification_column_name();
    WriteStatement out;
    std::vector<std::string> items;
    for (const auto& [key, value] : patch.as_object()) {
        const std::string_view k = key.view();
        // Stripping comes before the field lookup, so a tenant column that is not a declared field
        // is dropped quietly instead of being refused as unknown. Either name is enough: the
        // caller's guard or the model's own tenant column.
        if ((guard && k == *guard) || (model.is_multi_tenant && k == tenant_column)) {
            VANTIRO_DEBUG(kQueryTarget, "update patch key stripped as tenant-identity column", diag::str("model", model.name),
                          diag::str("column", k));
            continue;
        }
        // An update leaves the row's classification as it is, so the key is dropped with a log
        // event and the rest of the patch still applies.
        if (model.is_row_classified && k == class_column) {
            VANTIRO_DEBUG(kQueryTarget, "update patch key stripped as row-classification column",
                          diag::str("model", model.name), diag::str("column", k));
            continue;
        }
        const FieldDef* f = model.find_field(k);
        if (!f) return query_build(fmt::format("unknown column in update fields ({})", identifier_fingerprint(k)));
        if (!is_writable(*f)) return query_build(not_writable(k));
        TW_TRY_UNIT(check_vector_value(f->name, f->field_type, value));
        TW_TRY(q, model.quote(k));
        items.push_back(fmt::format("{} = {}", q, model.typed_placeholder(k)));
        out.values.push_back(value);
        out.cast_hints.push_back(model.cast_hint(k));
    }
    // Has to stand before updated_at is added. Otherwise a patch of nothing but stripped keys
    // would still yield a statement, one that changes only the update time.
    if (items.empty())
        return query_build(
            "no updatable fields provided: the patch named only tenant-identity or row-classification columns, neither "
            "of which an update may re-assign");
    if (model.has_auto_timestamps) {
        TW_TRY(q, model.quote("updated_at"));
        items.push_back(fmt::format("{} = {}", q, timestamp_placeholder(model.dialect)));
        out.values.push_back(timestamp_now(model.dialect));
        out.cast_hints.push_back(CastHint::Text);
    }
    TW_TRY(conditions, parse_filter(filter, model));
    // No soft-delete column is passed, so the WHERE holds the filter's conditions and nothing
    // else.
    TW_TRY(where, build_where_from_conditions(conditions, std::nullopt, model.dialect, model));
    TW_TRY(table, model.quoted_table());
    out.sql = fmt::format("UPDATE {} SET {}", table, fmt::join(items, ", "));
    if (where) {
        out.sql += " WHERE " + where->sql;
        for (auto& v : where->values) {
            out.values.push_back(std::move(v));
            // Filter values carry no cast hint. The empty entry keeps cast_hints as long as
            // values, so positions still agree.
            out.cast_hints.emplace_back();
        }
    }
    return out;
}

// Compares the tenant column that confines the WHERE with the one build_update strips from the SET
// list. They must be the same column, or both must be absent. With the model on "tenant_id",
// passing "tenant_id" returns it; passing "org_id" or nothing is an error, and so is any column on
// a model that is not multi-tenant.
base::Result<std::optional<std::string>, TarnWellError> check_update_tenant_consistency(
    const ModelDefinition& model, const std::optional<std::string>& where_column) {
    const std::string m = base::debug_quoted(model.name);
    if (model.is_multi_tenant) {
        const std::string t = model.tenant_column_name();
        if (where_column && *where_column == t) return std::optional<std::string>(t);
        if (where_column) {
            const std::string w = base::debug_quoted(*where_column);
            return query_build(fmt::format(
                "update predicate/strip disagreement on model {}: the WHERE clause confines this statement to {} but the "
                "SET-list strip protects {} — the patch could re-assign {}, moving the written rows out of the scope "
                "that selected them",
                m, w, base::debug_quoted(t), w));
        }
        return query_build(fmt::format(
            "update predicate/strip disagreement on model {}: the SET-list strip protects {} but NO tenant conjunct "
            "confines the statement — the patch would apply to every row in the table, not only the caller's",
            m, base::debug_quoted(t)));
    }
    if (where_column) {
        const std::string w = base::debug_quoted(*where_column);
        return query_build(fmt::format(
            "update predicate/strip disagreement on model {}: the WHERE clause confines this statement to {} but NOTHING "
            "is stripped from the SET list — a caller-supplied patch could re-assign {} and hand the row to another "
            "tenant",
            m, w, w));
    }
    return std::optional<std::string>{};
}

// The flag in the result is true for a soft delete, which is an UPDATE, and false for a real
// DELETE. With auto timestamps the soft form binds the deletion time, the update time and the key,
// in that order.
base::Result<std::pair<StatementParts, bool>, TarnWellError> build_delete(const ModelDefinition& model,
                                                                          const core::Value& key) {
    const std::string key_column = model.primary_key_column();
    TW_TRY(key_q, model.quote(key_column));
    const auto key_ph = model.typed_placeholder(key_column);
    if (auto soft = model.soft_delete_column()) {
        TW_TRY(head, soft_delete_head(model, *soft));
        TW_TRY(soft_q, model.quote(*soft));
        // The IS NULL test makes a second delete match no row, so the first deletion time is kept.
        head.sql += fmt::format(" WHERE {} = {} AND {} IS NULL", key_q, key_ph, soft_q);
        head.values.push_back(key);
        return std::pair{std::move(head), true};
    }
    TW_TRY(table, model.quoted_table());
    return std::pair{StatementParts{fmt::format("DELETE FROM {} WHERE {} = {}", table, key_q, key_ph), {key}}, false};
}

base::Result<StatementParts, TarnWellError> build_delete_by_filter(const ModelDefinition& model,
                                                                   const core::Value& filter) {
    TW_TRY(conditions, parse_filter(filter, model));
    // The soft-delete column is held back on purpose. Its test would count as a condition, and an
    // empty filter would then get past the check below and match every live row.
    TW_TRY(where, build_where_from_conditions(conditions, std::nullopt, model.dialect, model));
    if (!where) return query_build("filter-based delete requires at least one condition");
    if (auto soft = model.soft_delete_column()) {
        TW_TRY(head, soft_delete_head(model, *soft));
        TW_TRY(soft_q, model.quote(*soft));
        head.sql += fmt::format(" WHERE {} AND {} IS NULL", where->sql, soft_q);
        // The head's timestamps are already in the list, and their placeholders stand in SET,
        // ahead of the WHERE that these values belong to.
        for (auto& v : where->values) head.values.push_back(std::move(v));
        return head;
    }
    TW_TRY(table, model.quoted_table());
    return StatementParts{fmt::format("DELETE FROM {} WHERE {}", table, where->sql), std::move(where->values)};
}

// One placeholder is written per key, so three ids give "IN (?, ?, ?)". A repeated id changes
// nothing, because IN tests membership.
base::Result<StatementParts, TarnWellError> build_bulk_delete(const ModelDefinition& model,
                                                              const std::vector<core::Value>& keys) {
    if (keys.empty()) return query_build("bulk delete requires at least one id");
    const std::string key_column = model.primary_key_column();
    TW_TRY(key_q, model.quote(key_column));
    std::string list;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) list += ", ";
        list += model.typed_placeholder(key_column);
    }
    if (auto soft = model.soft_delete_column()) {
        TW_TRY(head, soft_delete_head(model, *soft));
        TW_TRY(soft_q, model.quote(*soft));
        head.sql += fmt::format(" WHERE {} IN ({}) AND {} IS NULL", key_q, list, soft_q);
        head.values.insert(head.values.end(), keys.begin(), keys.end());
        return head;
    }
    TW_TRY(table, model.quoted_table());
    return StatementParts{fmt::format("DELETE FROM {} WHERE {} IN ({})", table, key_q, list), keys};
}

// The reverse of a soft delete: the marker is set to NULL by literal text, so it takes no bound
// value. The values are the update time, if the model keeps one, and then the key.
base::Result<StatementParts, TarnWellError> build_restore(const ModelDefinition& model, const core::Value& key) {
    const auto soft = model.soft_delete_column();
    if (!soft) return query_build("restore requires a soft-delete column; model has none");
    const std::string key_column = model.primary_key_column();
    TW_TRY(key_q, model.quote(key_column));
    TW_TRY(soft_q, model.quote(*soft));
    TW_TRY(table, model.quoted_table());
    StatementParts out{fmt::format("UPDATE {} SET {} = NULL", table, soft_q), {}};
    if (model.has_auto_timestamps) {
        TW_TRY(updated, model.quote("updated_at"));
        out.sql += fmt::format(", {} = {}", updated, timestamp_placeholder(model.dialect));
        out.values.push_back(timestamp_now(model.dialect));
    }
    // The IS NOT NULL test limits the restore to deleted rows; on a live row nothing matches and
    // updated_at stays as it was.
    out.sql += fmt::format(" WHERE {} = {} AND {} IS NOT NULL", key_q, model.typed_placeholder(key_column), soft_q);
    out.values.push_back(key);
    return out;
}

// Works in two passes. The first checks the items' keys and settles whether the key column is
// present; the second builds the rows against one fixed column list.
base::Result<WriteStatement, TarnWellError> build_bulk_insert(const ModelDefinition& model,
                                                              const std::vector<core::Value>& items,
                                                              const std::optional<std::string>& skip_column) {
    if (items.empty()) return query_build("bulk insert requires at least one item");
    const auto writable = writable_less(model, skip_column);
    const std::string key_column = model.primary_key_column();
    bool with_key = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_object()) return query_build("bulk insert items must be objects");
        TW_TRY_UNIT(check_record_keys(model, items[i].as_object(), "bulk insert", skip_column));
        const bool supplies = supplies_key(items[i].as_object(), key_column);
        // Item 0 decides for the whole batch. With items {"id": 1} and {"id": null} the second
        // counts as omitting the key, so the batch is refused and the error names item 1.
        if (i == 0) with_key = supplies;
        else if (supplies != with_key)
            return query_build(fmt::format(
                "bulk insert batch disagrees on the primary key: item 0 {} `{}`, item {} {}. A multi-row INSERT carries "
                "one column list for every row, so a mixed batch would either drop the keys that were supplied or send "
                "NULL into a database-generated one. Split the batch by whether it supplies `{}`.",
                with_key ? "supplies" : "omits", key_column, i, supplies ? "supplies it" : "omits it", key_column));
    }
    // The order here, key, writable fields, timestamps, must match the order in which the row loop
    // fills entries, because VALUES assigns by position.
    std::vector<std::string> columns;
    if (with_key) {
        TW_TRY(q, model.quote(key_column));
        columns.push_back(std::move(q));
    }
    for (const FieldDef* f : writable) {
        TW_TRY(q, model.quote(f->name));
        columns.push_back(std::move(q));
    }
    if (model.has_auto_timestamps) {
        for (const char* c : {"created_at", "updated_at"}) {
            TW_TRY(q, model.quote(c));
            columns.push_back(std::move(q));
        }
    }
    WriteStatement out;
    std::vector<std::string> rows;
    for (const auto& item : items) {
        const auto& record = item.as_object();
        std::vector<std::string> entries;
        // Adds a placeholder with its value and hint to the current row. Values of all rows go
        // into one flat list, row after row, the way the placeholders read in the text.
        auto bind = [&](std::string_view ph, const core::Value& v, std::optional<CastHint> hint) {
            entries.emplace_back(ph);
            out.values.push_back(v);
            out.cast_hints.push_back(hint);
        };
        // The lookup cannot come back null here: the first pass has shown that every item supplies
        // a key when with_key is set.
        if (with_key) bind(model.typed_placeholder(key_column), *record.find(key_column), model.cast_hint(key_column));
        for (const FieldDef* f : writable) {
            if (const auto* v = record.find(f->name)) {
                TW_TRY_UNIT(check_vector_value(f->name, f->field_type, *v));
                bind(model.typed_placeholder(f->name), *v, model.cast_hint(f->name));
            } else if (f->is_required) {
                return query_build(fmt::format("missing required field: {}", f->name));
            } else {
                // The literal holds the column's place in the row without a bound value. For
                // optional fields a and b and no timestamps, {a: 1, b: 2} and {a: 3} give "(?, ?),
                // (?, NULL)" with the values 1, 2, 3, so the value count is not rows times
                // columns.
                entries.emplace_back("NULL");
            }
        }
        if (model.has_auto_timestamps) {
            for (int i = 0; i < 2; ++i) bind(timestamp_placeholder(model.dialect), timestamp_now(model.dialect), CastHint::Text);
        }
        rows.push_back(fmt::format("({})", fmt::join(entries, ", ")));
    }
    TW_TRY(table, model.quoted_table());
    out.sql = fmt::format("INSERT INTO {} ({}) VALUES {}", table, fmt::join(columns, ", "), fmt::join(rows, ", "));
    return out;
}

// Copies the record without the columns that identify the tenant or the row's classification. The
// confirmed column is tested apart from the model's own, so it is dropped even on a model that is
// not multi-tenant.
core::ValueMap upsert_updatable_fields(const ModelDefinition& model, const core::ValueMap& record,
                                       const std::optional<std::string>& confirmed_tenant_column) {
    core::ValueMap out;
    const std::string tenant = model.tenant_column_name();
    const std::string cls = model.row_classification_column_name();
    for (const auto& [key, value] : record) {
        const std::string_view k = key.view();
        if (confirmed_tenant_column && k == *confirmed_tenant_column) continue;
        if (model.is_multi_tenant && k == tenant) continue;
        if (model.is_row_classified && k == cls) continue;
        out.insert_or_assign(key, value);
    }
    return out;
}

base::Result<std::vector<std::string>, TarnWellError> quote_update_columns(const std::vector<std::string>& columns,
                                                                           Dialect dialect) {
    return quote_identifier_list(columns, dialect);
}

// Expects names that are already quoted, since they go straight into the text. In PostgreSQL and
// SQLite, excluded is the row the INSERT proposed, so "name" = excluded."name" takes over the new
// value.
std::vector<std::string> conflict_update_items_excluded(const std::vector<std::string>& quoted) {
    std::vector<std::string> out;
    for (const auto& c : quoted) out.push_back(fmt::format("{0} = excluded.{0}", c));
    return out;
}

// MySQL has no WHERE on this clause, so the guard moves into each assignment: when the stored and
// the proposed guard values differ, the column is set to itself and the row stays as it was. A
// null on either side makes the comparison not true and also keeps the old value.
std::vector<std::string> conflict_update_items_values(const std::vector<std::string>& quoted,
                                                      const std::optional<std::string>& quoted_guard) {
    std::vector<std::string> out;
    for (const auto& c : quoted) {
        // MySQL evaluates assignments from left to right, so the guard column must not be among
        // the updated ones, or later comparisons would see its new value. build_upsert removes it
        // beforehand.
        if (quoted_guard) out.push_back(fmt::format("{0} = IF({1} = VALUES({1}), VALUES({0}), {0})", c, *quoted_guard));
        else out.push_back(fmt::format("{0} = VALUES({0})", c));
    }
    return out;
}

// Takes plain names, checks them and quotes them itself. The clause has no placeholders, so it can
// follow the VALUES list without adding to the bound values.
base::Result<std::string, TarnWellError> build_conflict_clause(Dialect dialect, std::string_view table,
                                                               std::string_view primary_key,
                                                               const std::vector<std::string>& update_columns,
                                                               const std::optional<std::string>& guard) {
    // Names the argument at fault, which the plain quoting error further down could not do.
    auto check = [](std::string_view argument, std::string_view name) -> base::Result<base::Unit, TarnWellError> {
        if (auto ok = validate_sql_identifier(name); !ok)
            return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::InvalidIdentifier,
                fmt::format("upsert conflict clause argument `{}` is not usable as a SQL identifier: {}", argument,
                            ok.error().to_string())));
        return base::Unit{};
    };
    TW_TRY_UNIT(check("table", table));
    TW_TRY_UNIT(check("pk", primary_key));
    for (const auto& c : update_columns) TW_TRY_UNIT(check("update_columns", c));
    if (guard) TW_TRY_UNIT(check("tenant_column", *guard));
    TW_TRY(t, quote_sql_identifier(table, dialect));
    TW_TRY(p, quote_sql_identifier(primary_key, dialect));
    TW_TRY(cols, quote_update_columns(update_columns, dialect));
    std::optional<std::string> g;
    if (guard) {
        TW_TRY(q, quote_sql_identifier(*guard, dialect));
        g = std::move(q);
    }
    if (dialect == Dialect::MySql) {
        // MySQL's clause needs at least one assignment, so the key is set to itself, which changes
        // nothing.
        if (cols.empty()) return fmt::format("ON DUPLICATE KEY UPDATE {0} = {0}", p);
        return fmt::format("ON DUPLICATE KEY UPDATE {}", fmt::join(conflict_update_items_values(cols, g), ", "));
    }
    // With nothing to update, the guard can be left out: the existing row is not touched,
    // whichever tenant it belongs to.
    if (cols.empty()) return fmt::format("ON CONFLICT({}) DO NOTHING", p);
    std::string out =
        fmt::format("ON CONFLICT({}) DO UPDATE SET {}", p, fmt::join(conflict_update_items_excluded(cols), ", "));
    // The table name in front of the column selects the stored row, as opposed to the proposed one
    // in excluded. If the guards differ, the conflict is passed over without an error and the row
    // stays unchanged, so a caller can tell only by the number of affected rows.
    if (g) out += fmt::format(" WHERE {}.{} = excluded.{}", t, *g, *g);
    return out;
}

// Keeps two lists: the columns to insert and, in updates, those to overwrite on a conflict. Only
// fields the record supplies, and updated_at, enter the second list, so a partial record leaves
// the other fields of an existing row alone.
base::Result<WriteStatement, TarnWellError> build_upsert(const ModelDefinition& model, const core::ValueMap& record,
                                                         const std::optional<std::string>& guard,
                                                         const std::optional<std::string>& skip_column) {
    if (model.is_multi_tenant && !guard)
        return query_build(fmt::format(
            "multi_tenant model {} upserted with no conflict guard: build_upsert requires the calling surface to pass "
            "the tenant column its INSERT carries. Refusing to emit an unguarded ON CONFLICT DO UPDATE, which would let "
            "an `id` collision overwrite or re-own another tenant's row.",
            model.name));
    TW_TRY_UNIT(check_guard(model, guard));
    const auto writable = writable_less(model, skip_column);
    TW_TRY_UNIT(check_record_keys(model, record, "upsert", skip_column));
    const std::string key_column = model.primary_key_column();
    std::vector<std::string> columns, placeholders, updates;
    WriteStatement out;
    // Quoting can fail, so this returns a Result and its callers pass the error on. Nothing is
    // appended when it does, because the quoting comes first.
    auto add = [&](std::string_view column, std::string_view ph, const core::Value& v,
                   std::optional<CastHint> hint) -> base::Result<base::Unit, TarnWellError> {
        TW_TRY(q, model.quote(column));
        columns.push_back(std::move(q));
        placeholders.emplace_back(ph);
        out.values.push_back(v);
        out.cast_hints.push_back(hint);
        return base::Unit{};
    };
    // Without a key the column is left out and the database assigns one, so the statement then
    // acts as a plain insert as far as the key is concerned.
    if (supplies_key(record, key_column))
        TW_TRY_UNIT(add(key_column, model.typed_placeholder(key_column), *record.find(key_column),
                        model.cast_hint(key_column)));
    for (const FieldDef* f : writable) {
        if (const auto* v = record.find(f->name)) {
            TW_TRY_UNIT(check_vector_value(f->name, f->field_type, *v));
            TW_TRY_UNIT(add(f->name, model.typed_placeholder(f->name), *v, model.cast_hint(f->name)));
            updates.push_back(f->name);
        } else if (f->is_required) {
            return query_build(fmt::format("missing required field: {}", f->name));
        } else if (!f->is_nullable) {
            // The servers check NOT NULL on the proposed row before the
            // conflict is found, so leaving such a field out would make every
            // upsert of a partial record fail, even of an existing row. The
            // inserted row gets what a create writes; the update does not
            // touch the field.
            const core::Value fill = f->default_value ? *f->default_value : zero_value(model, f->field_type);
            TW_TRY_UNIT(check_vector_value(f->name, f->field_type, fill));
            TW_TRY_UNIT(add(f->name, model.typed_placeholder(f->name), fill, model.cast_hint(f->name)));
        }
    }
    if (model.has_auto_timestamps) {
        for (const char* c : {"created_at", "updated_at"})
            TW_TRY_UNIT(add(c, timestamp_placeholder(model.dialect), timestamp_now(model.dialect), CastHint::Text));
        // created_at is inserted but never listed here, so a conflict keeps the original creation
        // time.
        updates.emplace_back("updated_at");
    }
    const std::string tenant = model.tenant_column_name();
    const std::string cls = model.row_classification_column_name();
    // The tenant and row-classification columns stay in the INSERT but leave the update list, so a
    // conflict cannot move a row to another tenant or change its classification. The clause is
    // built afterwards and relies on this.
    std::erase_if(updates, [&](const std::string& c) {
        return (guard && c == *guard) || (model.is_multi_tenant && c == tenant) || (model.is_row_classified && c == cls);
    });
    // The clause gets the unquoted table and column names, because it does its own quoting.
    TW_TRY(conflict, build_conflict_clause(model.dialect, model.table_name, key_column, updates, guard));
    TW_TRY(table, model.quoted_table());
    out.sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) {}", table, fmt::join(columns, ", "),
                          fmt::join(placeholders, ", "), conflict);
    return out;
}

// Compares the column the tenant was merged under, as returned by inject_tenant_id, with the
// model's tenant column. Equal names return that name for use as the guard; no column on a model
// without tenants returns an empty optional. The other three combinations are errors.
base::Result<std::optional<std::string>, TarnWellError> check_upsert_tenant_consistency(
    const ModelDefinition& model, const std::optional<std::string>& merged_column) {
    const std::string m = base::debug_quoted(model.name);
    if (model.is_multi_tenant) {
        const std::string t = model.tenant_column_name();
        if (merged_column && *merged_column == t) return std::optional<std::string>(t);
        if (merged_column)
            return query_build(fmt::format(
                "upsert guard/merge disagreement on model {}: the row carries the tenant under {}, but the conflict "
                "guard names {} — the ON CONFLICT clause would guard a column the INSERT does not authoritatively carry",
                m, base::debug_quoted(*merged_column), base::debug_quoted(t)));
        return query_build(fmt::format(
            "upsert guard/merge disagreement on model {}: the conflict guard names {} but nothing was merged under it — "
            "the ON CONFLICT clause would guard a column the INSERT does not carry at all",
            m, base::debug_quoted(t)));
    }
    if (merged_column)
        return query_build(fmt::format(
            "upsert guard/merge disagreement on model {}: the row carries a tenant under {} but there is NO conflict "
            "guard — a same-primary-key upsert from another tenant would overwrite this row",
            m, base::debug_quoted(*merged_column)));
    return std::optional<std::string>{};
}

// Adjusts the key to the field's kind, so that an id given as text can match an integer column and
// the other way round. A null key, or a key column that is no declared field, comes back
// unchanged.
base::Result<core::Value, TarnWellError> coerce_primary_key_value(const ModelDefinition& model, const core::Value& key) {
    const std::string column = model.primary_key_column();
    const FieldDef* f = model.find_field(column);
    if (!f || key.is_null()) return key;
    switch (f->field_type.strip_one().kind()) {
    case FieldKind::Uuid:
        // An integer cannot be turned into a UUID in a meaningful way. Strings go through without
        // a check of their form.
        if (key.is_int())
            return query_build(fmt::format("primary key '{}' is Uuid and cannot accept an integer id (model: '{}')", column,
                                           model.name));
        return key;
    case FieldKind::Text:
        // The number 42 becomes the text "42", since the column compares as text.
        if (key.is_int()) return core::Value(std::to_string(key.as_int()));
        return key;
    case FieldKind::Integer: {
        if (!key.is_string()) return key;
        std::string_view t = key.as_string();
        std::string_view digits = t;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        // Requires at least one digit and nothing but digits after a single optional sign, so "",
        // "-", "+-5" and " 42" are all refused.
        bool ok = !digits.empty();
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        std::int64_t value = 0;
        if (ok) {
            // from_chars takes no "+"; the sign was checked above.
            const std::string_view parse = t.front() == '+' ? t.substr(1) : t;
            const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
            // Catches numbers beyond 64 bits: "9223372036854775808" is all digits, but from_chars
            // reports it as out of range.
            ok = ec == std::errc() && end == parse.data() + parse.size();
        }
        if (!ok)
            return query_build(fmt::format(
                "primary key '{}' expects Integer but received string '{}' which cannot be parsed as i64 (model: '{}')",
                column, t, model.name));
        return core::Value(value);
    }
    default: return key;
    }
}

}  // namespace vantiro::tarnwell
