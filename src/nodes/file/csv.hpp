#pragma once
// The CSV reader and writer of the node library (one-byte delimiter, double
// quotes, records ended by CR, LF or CR LF; blank lines skipped).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

using FieldMapping = std::vector<std::pair<std::string, std::string>>;

// An Array of row Objects; every cell a String; keys from the header row or
// "column_{i}".
NodeOutcome<Value> parse_csv_rows(std::string_view text, char delimiter, bool has_headers);
NodeOutcome<std::string> write_csv_rows(const ValueArray& rows, const std::vector<std::string>& columns,
                                        char delimiter, bool has_headers);
NodeOutcome<Value> apply_field_mapping(const Value& data, const FieldMapping& mapping);
NodeOutcome<ValueMap> build_rows_output(Value data);

}  // namespace vantiro::nodes
