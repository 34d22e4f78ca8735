#pragma once
// The control-flow family of built-in node types: SwitchNode, MergeNode,
// LoopNode, ConditionalNode, WaitNode, ParallelNode, ErrorHandlerNode and
// RetryNode.
//
// These nodes only compute values (a branch name, a chosen value, a back-off
// delay) or wait; none of them starts, skips or repeats another node. What
// happens downstream is decided by the connections reading their outputs.
//
// Each type's decision logic is exposed as plain functions so that it can be
// checked without driving an execution; the nodes' execute operations are
// thin wrappers around them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/node_api/node_error.hpp"
#include "core/node_api/node.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/value.hpp"

namespace vantiro::core {

namespace nodes {
inline constexpr std::string_view kControlFlowCategory = "control_flow";
}  // namespace nodes

// Registers the eight types in the order above, each with a new factory;
// stops at the first refused registration and returns its error (the types
// after it are then not registered).
base::Result<base::Unit, DuplicateNodeType> register_control_flow_nodes(NodeRegistry& registry);

// Factories. The Wait and Parallel factories carry the defaults that `create`
// uses when the configuration does not say: the registered ones carry 1000 ms
// and no branches.
std::unique_ptr<NodeFactory> make_switch_node_factory();
std::unique_ptr<NodeFactory> make_merge_node_factory();
std::unique_ptr<NodeFactory> make_loop_node_factory();
std::unique_ptr<NodeFactory> make_conditional_node_factory();
std::unique_ptr<NodeFactory> make_wait_node_factory(std::int64_t default_delay_ms = 1000);
std::unique_ptr<NodeFactory> make_parallel_node_factory(std::vector<std::string> default_branches = {});
std::unique_ptr<NodeFactory> make_error_handler_node_factory();
std::unique_ptr<NodeFactory> make_retry_node_factory();

namespace nodes {

// ---- SwitchNode ------------------------------------------------------------

struct SwitchConfig {
    ValueMap cases;                             // case key -> value reported as `matched`
    std::optional<std::string> default_branch;  // reported when no case matches
};
// `cases` must be an Object when present; `default_branch` counts only when
// it is a String.
base::Result<SwitchConfig, NodeError> read_switch_config(const ValueMap& config);
// The text a condition is looked up by: a String's own text, else the
// value's display form (Integer 2 -> "2", Float 1.0 -> "1.0", Null -> "null").
std::string switch_key(const Value& condition);
// The `matched` value for a condition: the case's value, else the default
// branch name, else ExecutionFailed.
base::Result<Value, NodeError> switch_match(const SwitchConfig& config, const Value& condition);

// ---- ConditionalNode -------------------------------------------------------

// Null, false, 0, 0.0 (and -0.0) and empty texts, bytes, arrays and objects
// are falsy; everything else, NaN and the String "false" included, is truthy.
bool is_truthy(const Value& value);

// ---- MergeNode -------------------------------------------------------------

// Every non-Null entry of `inputs`, under its own key.
ValueMap merge_non_null(ValueMap inputs);

// ---- LoopNode --------------------------------------------------------------

inline constexpr std::int64_t kDefaultMaxIterations = 100;
// `results` (the first items up to the limit) and `count`.
base::Result<ValueMap, NodeError> loop_outputs(const ValueMap& inputs);

// ---- ParallelNode ----------------------------------------------------------

// The configured branch names, or `defaults` when `branches` is absent.
base::Result<std::vector<std::string>, NodeError> read_parallel_branches(const ValueMap& config,
                                                                          const std::vector<std::string>& defaults);
// One copy of `data` per distinct branch name.
ValueMap fork_to_branches(const Value& data, const std::vector<std::string>& branches);

// ---- ErrorHandlerNode ------------------------------------------------------

// `result` (data unless absent or Null, else the fallback, else Null) and
// `error` (always Null).
ValueMap error_handler_outputs(const ValueMap& inputs);

// ---- Delays of WaitNode and RetryNode --------------------------------------

// The longest delay the nodes wait or report: the largest whole number of
// milliseconds the runtime's clock can add to "now" (about 292 years). Longer
// delays are cut to it, so a delay always fits the timer and an Integer.
inline constexpr std::uint64_t kMaxDelayMs = 9'223'372'036'854ULL;

// A configured or given millisecond count as a delay: negative counts wait
// nothing, counts beyond kMaxDelayMs are cut to it.
std::uint64_t clamp_delay_ms(std::int64_t ms);
// A computed delay in milliseconds as a whole count, truncated toward zero:
// NaN and values below 1 give 0, +inf and values beyond kMaxDelayMs give
// kMaxDelayMs.
std::uint64_t saturate_delay_ms(double ms);

// ---- WaitNode --------------------------------------------------------------

// The configured delay: `duration_ms` when it is an Integer, else the
// factory's default.
std::uint64_t read_wait_delay(const ValueMap& config, std::int64_t default_delay_ms);
// The delay of one execution: input `duration_ms` when it is an Integer, else
// the configured delay.
std::uint64_t wait_delay_ms(const ValueMap& inputs, std::uint64_t configured_ms);

// ---- RetryNode -------------------------------------------------------------

struct RetrySettings {
    std::uint64_t max_retries = 3;
    std::uint64_t initial_delay_ms = 100;
    double backoff_multiplier = 2.0;
};
// `max_retries` and `initial_delay_ms` when Integers (negative ones read as
// 0), `backoff_multiplier` when a Float; anything else takes the default.
RetrySettings read_retry_settings(const ValueMap& config);
// The attempt number of an execution: input `attempt` when it is an Integer,
// raised to 0 when negative and cut to the 32-bit range; otherwise 0.
std::uint32_t retry_attempt(const ValueMap& inputs);
// The back-off before attempt `attempt`: 0 for attempt 0, else
// initial_delay_ms * backoff_multiplier^(attempt - 1), saturated.
std::uint64_t retry_backoff_ms(const RetrySettings& settings, std::uint32_t attempt);

// What one execution does: wait `delay_ms`, then output `data` with the
// attempt numbers.
struct RetryPlan {
    Value data;
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
};
base::Result<RetryPlan, NodeError> plan_retry(const RetrySettings& settings, ValueMap inputs);
// `result`, `attempts`, `retry` and `delay_ms` of a finished plan.
ValueMap retry_outputs(RetryPlan plan);

}  // namespace nodes
}  // namespace vantiro::core
