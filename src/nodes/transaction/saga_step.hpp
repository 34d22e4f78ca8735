#pragma once
// The saga step's body, shared with the coordinator that compensates steps.
#include <cstdint>
#include <optional>
#include <string_view>

#include "nodes/common/node_helpers.hpp"
#include "nodes/transaction/transaction_inputs.hpp"

namespace vantiro::nodes::transaction {

// The configured step time-out: an Integer "timeout_seconds", else 30.
std::int64_t step_timeout_seconds(const ValueMap& config);

// The step's four outputs; no result (or a Null one) shows as an empty Object.
ValueMap saga_step_output(const std::optional<Value>& step_result, std::string_view step_status,
                          bool compensation_available, std::int64_t execution_time_ms);

// One execution of a saga step.
NodeOutcome<ValueMap> run_saga_step(const SagaStepInput& input);

}  // namespace vantiro::nodes::transaction
