/*
 * Shapes what goes into and comes out of a statement: conditions become a filter object, the
 * tenant test is spliced into finished SQL, and result rows are decoded and masked.
 * `field_column_to_value` is the shared decoder, with the generic one behind it for cells that do
 * not fit the field's type. A list of rows is decoded and masked through a plan made once from the
 * first row's columns, while rows with other columns are handled singly. Masking depends on the
 * calling thread's clearance, so it must run on the thread that carries the caller's.
 */
#include "tarnwell/statements/express_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwell/classification/masking.hpp"
#include "tarnwell/statements/try.hpp"
#include "tarnwell/value_binding.hpp"

namespace vantiro::tarnwell {

namespace {

// Indexed by the enumerator's number, so the order here must follow the declaration of
// FilterOpKind. A new operator needs an entry in this table and in `op_name`, or the lookup reads
// past the end.
std::string_view op_key(FilterOpKind k) {
    static constexpr std::string_view keys[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$like", "$in", "$null"};
    return keys[static_cast<std::size_t>(k)];
}

std::string_view op_name(FilterOpKind k) {
    static constexpr std::string_view names[] = {"Eq", "Ne", "Gt", "Gte", "Lt", "Lte", "Like", "In", "IsNull"};
    return names[static_cast<std::size_t>(k)];
}

}  // namespace

base::Result<core::Value, TarnWellError> conditions_to_filter(const std::vector<FilterCondition>& conditions) {
    core::ValueMap filter;
    for (const auto& c : conditions) {
        const FilterOpKind k = c.op.kind;
        // An empty list for In is refused here too. IsNull is exempt because its operand is the
        // flag in the operator itself.
        if (c.values.empty() && k != FilterOpKind::IsNull)
            return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::InvalidFilter,
                fmt::format("filter condition on column ({}) uses operator {} but carries no value; a value-less "
                            "condition would be silently dropped from the query",
                            identifier_fingerprint(c.column), op_name(k))));
        core::Value operand;
        // In takes the whole list; the other value operators read only the first value.
        if (k == FilterOpKind::In) operand = core::Value(core::ValueArray(c.values.begin(), c.values.end()));
        else if (k == FilterOpKind::IsNull) operand = core::Value(c.op.is_null);
        else operand = c.values.front();
        // Points into the filter, so the merge below edits the stored entry in place. For `age`,
        // Gte 18 stores {"$gte": 18}, and a following Lt 65 turns it into {"$gte": 18, "$lt": 65}.
        core::Value* existing = filter.find(c.column);
        if (!existing) {
            if (k == FilterOpKind::Eq) filter.insert_or_assign(c.column, std::move(operand));
            else filter.insert_or_assign(c.column, core::Value(core::ValueMap{{op_key(k), std::move(operand)}}));
            continue;
        }
        // A second condition on the column: both become operator keys of one object.
        if (!existing->is_object()) *existing = core::Value(core::ValueMap{{"$eq", *existing}});
        // A bare value has been wrapped as $eq by now, so the repeat test also catches a second
        // Eq: Eq 1 leaves {"$eq": 1}, and Eq 2 then finds that key taken.
        core::ValueMap& ops = existing->as_object();
        if (ops.contains(op_key(k)))
            return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::InvalidFilter,
                fmt::format("filter conditions on column ({}) repeat operator {}; one column holds one condition per "
                            "operator",
                            identifier_fingerprint(c.column), op_name(k))));
        ops.insert_or_assign(op_key(k), std::move(operand));
    }
    return core::Value(std::move(filter));
}

// Works on the text alone, without parsing it: keywords are matched in upper case with a single
// space on each side, as in "SELECT a FROM t WHERE b = ?". The SQL passed in must be written that
// way.
base::Result<std::string, TarnWellError> inject_express_tenant_predicate(const std::string& sql,
                                                                         const ModelDefinition& model) {
    const std::string column = model.tenant_column_name();
    TW_TRY(quoted, model.quote(column));
    const std::string test = fmt::format("{} = {}", quoted, model.typed_placeholder(column));
    constexpr std::string_view where = " WHERE ";
    if (const auto at = sql.find(where); at != std::string::npos) {
        std::string out = sql;
        out.insert(at + where.size(), test + " AND ");
        return out;
    }
    // npos is the largest size_t and also what a failed find returns, so min leaves the earliest
    // clause present, or npos when there is none. "SELECT a FROM t ORDER BY a LIMIT 5" is cut
    // before ORDER BY, and the test goes between t and ORDER BY.
    std::size_t cut = std::string::npos;
    for (std::string_view clause : {" GROUP BY ", " ORDER BY ", " LIMIT "}) cut = std::min(cut, sql.find(clause));
    if (cut == std::string::npos) return fmt::format("{} WHERE {}", sql, test);
    // The tail keeps the clause's leading space, so none is added after the test.
    return fmt::format("{} WHERE {}{}", sql.substr(0, cut), test, sql.substr(cut));
}

namespace {

// Whether field_column_to_value gives a text column's text as it is.
bool decodes_as_text(const FieldDef& field) {
    // Must agree with the switch in `field_column_to_value`: a kind listed there with its own
    // conversion belongs here as false, or `decode_read_records` would mask the raw text instead
    // of the decoded value.
    switch (field.field_type.base_kind()) {
    case FieldKind::Integer:
    case FieldKind::Float:
    case FieldKind::Boolean: return false;
    default: return true;
    }
}

}  // namespace

// Drivers do not all return a field's type as such, so near types are converted: a bool in an
// Integer field becomes 1 or 0, an integer 3 in a Float field becomes 3.0, and a non-zero integer
// in a Boolean field becomes true. A cell that fits none of its field's cases leaves the switch
// and goes to the generic decoder.
core::Value field_column_to_value(const sql::Row& row, std::size_t index, const FieldDef& field) {
    auto at = row.at(index);
    if (!at) return core::Value();
    const sql::SqlValue& v = **at;
    switch (field.field_type.base_kind()) {
    case FieldKind::Integer:
        if (const auto* i = std::get_if<std::int64_t>(&v)) return core::Value(*i);
        if (const auto* b = std::get_if<bool>(&v)) return core::Value(std::int64_t{*b ? 1 : 0});
        break;
    case FieldKind::Float:
        if (const auto* d = std::get_if<double>(&v)) return core::Value(*d);
        if (const auto* i = std::get_if<std::int64_t>(&v)) return core::Value(static_cast<double>(*i));
        break;
    case FieldKind::Boolean:
        if (const auto* b = std::get_if<bool>(&v)) return core::Value(*b);
        if (const auto* i = std::get_if<std::int64_t>(&v)) return core::Value(*i != 0);
        break;
    default:
        if (const auto* s = std::get_if<std::string>(&v)) return core::Value(std::string_view(*s));
        break;
    }
    return any_row_column_to_value(row, index);
}

// Columns without a model field are kept and decoded generically. When a name occurs twice, the
// later column overwrites the earlier one.
core::ValueMap decode_record_row(const sql::Row& row, const ModelDefinition& model) {
    core::ValueMap out;
    out.reserve(row.size());
    const auto& names = row.columns().names;
    const auto& keys = row_column_keys(row);
    for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
        const FieldDef* f = model.find_field(names[i]);
        out.insert_or_assign(keys[i], f ? field_column_to_value(row, i, *f) : any_row_column_to_value(row, i));
    }
    return out;
}

std::vector<core::ValueMap> decode_read_records(const std::vector<sql::Row>& rows, const ModelDefinition& model) {
    std::vector<core::ValueMap> out;
    out.reserve(rows.size());
    // The plan below is made from the first row, so an empty list has to leave here.
    if (rows.empty()) return out;
    // What each column's value is made from, resolved once per list.
    enum class Make : std::uint8_t {
        Decode,        // the column decoded by its field (or generically)
        Fixed,         // one mask whatever the column holds: `fixed`, never decoded
        MaskText,      // the mask of the column's text, when it holds one; else DecodeMasked
        DecodeMasked,  // the mask of the decoded value
    };
    struct Column {
        std::size_t index;
        core::SharedText key;
        const FieldDef* field;
        Make make = Make::Decode;
        MaskingStrategy mask = MaskingStrategy::None;
        const core::Value* fixed = nullptr;  // the masking's own text, for Make::Fixed
    };
    const sql::Columns& columns = rows.front().columns();
    std::vector<Column> plan;
    plan.reserve(columns.names.size());
    for (std::size_t i = 0; i < columns.names.size(); ++i)
        plan.push_back({i, core::SharedText(columns.names[i]), model.find_field(columns.names[i])});
    // Columns in key order, so every record is built by appending; of a name
    // given twice the later column wins, as in a map filled column by column.
    std::stable_sort(plan.begin(), plan.end(), [](const Column& a, const Column& b) { return a.key.view() < b.key.view(); });
    // Walking backwards, unique meets the last column of each name first and keeps that one; the
    // stable sort has left equal names in column order. Columns id, name, id sort to id(0), id(2),
    // name(1); the reverse pass keeps name(1) and id(2) at the back, and `kept.base()` marks where
    // they start, so the erase drops the leftover in front.
    const auto kept = std::unique(plan.rbegin(), plan.rend(), [](const Column& a, const Column& b) { return a.key == b.key; });
    plan.erase(plan.begin(), kept.base());
    const DataClassification clearance = current_caller_clearance();
    // At HighlyConfidential clearance, or when the model has only Public fields, no masking is set
    // up and every column stays at Decode.
    const bool masked = clearance != DataClassification::HighlyConfidential && !model.all_fields_public();
    // Outlives the rows' walk: the fixed masks are its texts.
    std::optional<RecordMasking> masking;
    if (masked) {
        masking.emplace(model.name, model.fields, static_cast<unsigned>(clearance) + 1);
        for (auto& column : plan) {
            const auto mask = masking->strategy_for(column.key.view());
            if (!mask) continue;
            column.mask = *mask;
            // Null when the mask depends on the value; the column's text or decoded value is then
            // needed for each row.
            column.fixed = masking->fixed_mask(*mask);
            if (column.fixed) column.make = Make::Fixed;
            else column.make = column.field && decodes_as_text(*column.field) ? Make::MaskText : Make::DecodeMasked;
        }
    }
    auto decode = [&](const sql::Row& row, const Column& column) {
        return column.field ? field_column_to_value(row, column.index, *column.field)
                            : any_row_column_to_value(row, column.index);
    };
    for (const auto& row : rows) {
        // Compared by address, not by names: the plan's positions hold only for the column set
        // they were taken from. The single-row route ends in the same kind of record, with its
        // fields resolved again for that row.
        if (&row.columns() != &columns) {  // not one result's rows: each row on its own
            out.push_back(masked ? classify_read_record(model, decode_record_row(row, model)) : decode_record_row(row, model));
            continue;
        }
        core::ValueMap record;
        record.reserve(plan.size());
        for (const auto& column : plan) {
            // A short row leaves the column out of its record, as `decode_record_row` does. The
            // check also lets the MaskText case dereference `row.at` without testing it.
            if (column.index >= row.size()) continue;
            switch (column.make) {
            case Make::Decode: record.insert_or_assign(column.key, decode(row, column)); break;
            case Make::Fixed: record.insert_or_assign(column.key, *column.fixed); break;
            case Make::MaskText:
                // A cell without text, such as a NULL, falls through and is masked from its
                // decoded value.
                if (const auto* text = std::get_if<std::string>(*row.at(column.index))) {
                    record.insert_or_assign(column.key, apply_text_masking(*text, column.mask));
                    break;
                }
                [[fallthrough]];
            case Make::DecodeMasked:
                record.insert_or_assign(column.key, apply_masking(decode(row, column), column.mask));
                break;
            }
        }
        out.push_back(std::move(record));
    }
    return out;
}

// Hints go by position because an aggregate's output name need not be a field: a column `total`
// with the hint `amount` is decoded by the field `amount` but still keyed `total`. A position
// without a hint, or whose hint names no field, is decoded generically.
core::ValueMap decode_aggregate_row(const sql::Row& row, const ModelDefinition& model,
                                    const std::vector<std::string>& column_hints) {
    core::ValueMap out;
    const auto& names = row.columns().names;
    for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
        const FieldDef* f = i < column_hints.size() ? model.find_field(column_hints[i]) : nullptr;
        out.insert_or_assign(std::string_view(names[i]), f ? field_column_to_value(row, i, *f) : any_row_column_to_value(row, i));
    }
    return out;
}

core::ValueMap mask_aggregate_row(std::span<const FieldDef> fields, core::ValueMap record,
                                  const std::vector<std::pair<std::string, std::string>>& aliases) {
    const DataClassification clearance = current_caller_clearance();
    auto find = [&](std::string_view name) -> const FieldDef* {
        for (const auto& f : fields)
            if (f.name == name) return &f;
        return nullptr;
    };
    auto masked = [&](const FieldDef& f, core::Value& value) {
        // A value classified at or below the clearance is left as it is; only higher ones are
        // masked.
        if (f.classification_in_force() <= clearance) return;
        value = apply_masking(value, f.masking.value_or(MaskingStrategy::Redact));
    };
    for (auto entry : record) {
        const std::string_view key = entry.first.view();
        // Field names are tried before aliases, so an output named like a field is treated as a
        // grouping key and the alias list is not consulted for it.
        if (const FieldDef* f = find(key)) {
            if (!f->allows_query_reference) masked(*f, entry.second);
            continue;
        }
        // The first alias with this output name decides. If its source is no model field, as with
        // the `*` of a row count, the value stays unmasked.
        for (const auto& [output, source] : aliases) {
            if (output != key) continue;
            if (const FieldDef* f = find(source)) masked(*f, entry.second);
            break;
        }
    }
    return record;
}

core::ValueMap classify_read_record(const ModelDefinition& model, core::ValueMap record) {
    if (model.all_fields_public()) return record;
    return apply_read_classification(model.name, model.fields, std::move(record));
}

void classify_read_records(const ModelDefinition& model, std::span<core::ValueMap> records) {
    if (!model.all_fields_public()) apply_read_classification(model.name, model.fields, records);
}

// A key the model does not know is counted, not named. With a Public `city`, a classified `salary`
// and an unknown `foo` in the patch, the result is ["city"] and 2.
std::pair<std::vector<std::string>, std::size_t> split_changed_fields(const ModelDefinition& model,
                                                                      const core::ValueMap& patch) {
    std::vector<std::string> disclosed;
    std::size_t classified = 0;
    for (const auto& [key, value] : patch) {
        const FieldDef* f = model.find_field(key.view());
        if (f && f->classification_in_force() == DataClassification::Public) disclosed.emplace_back(key.view());
        else ++classified;
    }
    return {std::move(disclosed), classified};
}

}  // namespace vantiro::tarnwell
