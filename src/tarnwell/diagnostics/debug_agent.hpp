#pragma once
// What an operation on a model would send, without sending it: the SQL
// statement with its parameters shown in a display form, and a dry run that
// checks the data against the model and collects every problem it finds.
// Nothing touches the database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/registry.hpp"

namespace vantiro::tarnwell {

struct OperationExplanation {
    std::optional<std::uint64_t> estimated_rows;
    // "?" placeholders, as the builders write them for the model's dialect.
    std::string sql;
    std::vector<std::string> params;
};

struct DryRunReport {
    std::string sql;
    std::vector<std::string> params;
    std::vector<std::string> warnings;
    bool valid = true;
};

// A parameter as an explanation shows it: NULL, plain numbers and booleans,
// 'text', <n bytes>, [n items], {n keys}.
std::string explain_param_text(const core::Value& value);

// `operation` is one of "insert"/"create", "select"/"read", "update" and
// "delete" (exact case). The key of a read, update or delete is the data's
// entry under the primary-key column.
base::Result<OperationExplanation, TarnWellError> explain_operation(const ModelRegistry& models,
                                                                    std::string_view model_name,
                                                                    const core::ValueMap& data,
                                                                    std::string_view operation,
                                                                    const std::optional<std::string>& tenant);
// Fails only for a model that is not registered; every other problem is a warning.
base::Result<DryRunReport, TarnWellError> dry_run_operation(const ModelRegistry& models, std::string_view model_name,
                                                            const core::ValueMap& data, std::string_view operation,
                                                            const std::optional<std::string>& tenant);

}  // namespace vantiro::tarnwell
