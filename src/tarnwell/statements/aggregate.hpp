#pragma once
// Grouped questions about a model's rows: the sum of one column per group,
// the count per group, and any mix of COUNT, SUM, AVG, MIN and MAX over any
// grouping columns. Every name is checked against the model (unknown ones
// reported as fingerprints) and the caller's clearance before any text is
// written; output names must be distinct, since rows are keyed by them.
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/statements/filter.hpp"

namespace vantiro::tarnwell {

enum class AggregateOp : std::uint8_t { Count, Sum, Avg, Min, Max };
std::string_view aggregate_op_sql(AggregateOp op) noexcept;

struct AggregateSpec {
    AggregateOp op = AggregateOp::Count;
    std::string field;  // a model field, or "*" for COUNT
    std::optional<std::string> alias;
};

// The alias, else "{op}_{field}" ("count_star" for "*").
std::string aggregate_alias(const AggregateSpec& spec);
// "SUM(x)" with the dialect's numeric result casts and, on native
// PostgreSQL, MIN/MAX of timestamps, JSON and UUIDs as text.
base::Result<std::string, TarnWellError> aggregate_expression(const ModelDefinition& model, AggregateOp op,
                                                              const std::string& field);
std::string numeric_result_cast(const std::string& expression, Dialect dialect, bool as_float);

base::Result<StatementParts, TarnWellError> build_sum_by(const ModelDefinition& model, const std::string& field,
                                                         const std::string& group_by,
                                                         const std::optional<core::Value>& filter);
base::Result<StatementParts, TarnWellError> build_count_by(const ModelDefinition& model, const std::string& group_by,
                                                           const std::optional<core::Value>& filter);
base::Result<StatementParts, TarnWellError> build_aggregate(const ModelDefinition& model,
                                                            const std::vector<AggregateSpec>& specs,
                                                            const std::vector<std::string>& group_by,
                                                            const std::optional<core::Value>& filter);

}  // namespace vantiro::tarnwell
