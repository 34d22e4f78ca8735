#pragma once
// Steps the express API takes around the statement builders: a caller's
// condition list as a filter object, the tenant test put into a finished
// statement, result rows decoded by the model's field types, and the split
// of an update's changed fields into those a change event may name and a
// count of the classified rest.
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sql/row.hpp"
#include "tarnwell/statements/filter.hpp"

namespace vantiro::tarnwell {

// The filter object of the conditions (Eq as the value itself, the others as
// operator objects). Value-less conditions (other than IsNull) are refused;
// several conditions on one column are merged into one operator object, and
// the same operator twice on one column is refused.
base::Result<core::Value, TarnWellError> conditions_to_filter(const std::vector<FilterCondition>& conditions);

// The tenant test ("tenant = ?") as the first WHERE term, or a new WHERE
// before GROUP BY / ORDER BY / LIMIT, or at the end; its placeholder comes
// before every other one of the WHERE body and what follows it.
base::Result<std::string, TarnWellError> inject_express_tenant_predicate(const std::string& sql,
                                                                         const ModelDefinition& model);

// An aggregate row masked for the calling thread's clearance: a grouping
// key is shown in clear when its field allows query reference, an aggregate
// under an alias (output name, source field) is masked by its source field
// even then. Strategy as the field's (Redact when it has none; None keeps
// the value).
core::ValueMap mask_aggregate_row(std::span<const FieldDef> fields, core::ValueMap record,
                                  const std::vector<std::pair<std::string, std::string>>& aliases);
// A decoded record masked for the calling thread's clearance; returned as
// it is when every field of the model is Public.
core::ValueMap classify_read_record(const ModelDefinition& model, core::ValueMap record);
// The same for a list's records in place, the fields to mask resolved once.
void classify_read_records(const ModelDefinition& model, std::span<core::ValueMap> records);

// One column by the type of `field`, falling back on the generic decoder.
core::Value field_column_to_value(const sql::Row& row, std::size_t index, const FieldDef& field);
// The row keyed by column name, each column typed by the field of its name.
core::ValueMap decode_record_row(const sql::Row& row, const ModelDefinition& model);
// A list's rows decoded as decode_record_row does and masked for the calling
// thread's clearance as classify_read_records does, in one walk: the columns'
// fields, key order and masking are resolved once, a column masked to a fixed
// text is never decoded, and a masked text is masked from the column itself.
std::vector<core::ValueMap> decode_read_records(const std::vector<sql::Row>& rows, const ModelDefinition& model);
// The row keyed by column name, each column typed by the field its position's hint names.
core::ValueMap decode_aggregate_row(const sql::Row& row, const ModelDefinition& model,
                                    const std::vector<std::string>& column_hints);

// The patch keys of Public fields (disclosed) and the count of all others.
std::pair<std::vector<std::string>, std::size_t> split_changed_fields(const ModelDefinition& model,
                                                                      const core::ValueMap& patch);

}  // namespace vantiro::tarnwell
