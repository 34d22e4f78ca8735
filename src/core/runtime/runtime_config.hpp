#pragma once
// The settings of a workflow runtime and the options of one run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/async/cancellation_token.hpp"

namespace vantiro::core {

// How the level loop treats a connected node that lacks a required input.
enum class ConditionalExecution : std::uint8_t {
    SkipBranches,  // "skip": the node (and the branch it would feed) is skipped
    EvaluateAll,   // "evaluate_all": every node runs with what it received
};

// When checkpoints are written during a run.
enum class CheckpointPolicy : std::uint8_t { Never, PerLevel, PerNode };

// How node executions derive idempotency keys.
struct IdempotencyKeyStrategy {
    enum class Kind : std::uint8_t { None, ExecutionScoped, InputScoped, FromInput };
    Kind kind = Kind::None;
    std::string input_key;  // FromInput only: the input field that carries the key
    friend bool operator==(const IdempotencyKeyStrategy&, const IdempotencyKeyStrategy&) = default;
};

// "none", "execution_scoped", "input_scoped", "from_input".
std::string_view idempotency_strategy_kind(const IdempotencyKeyStrategy& strategy) noexcept;

// The largest number of permits an asynchronous semaphore is given.
inline constexpr std::size_t kMaxSemaphorePermits = 2305843009213693951ull;

// Logical processors as the operating system reports them; 4 when it reports 0.
std::size_t default_max_concurrent_nodes() noexcept;

struct RuntimeConfig {
    bool debug = false;
    // At most this many node executions of all runs of the runtime at once.
    // 0 means automatic (default_max_concurrent_nodes()), never "no permits".
    std::size_t max_concurrent_nodes = default_max_concurrent_nodes();
    bool enable_cycles = false;
    ConditionalExecution conditional_execution = ConditionalExecution::SkipBranches;
    std::optional<std::chrono::nanoseconds> node_timeout;
    // Per-node overrides of node_timeout; an entry without a duration falls
    // back to node_timeout.
    std::map<std::string, std::optional<std::chrono::nanoseconds>, std::less<>> node_timeouts;
    std::optional<std::chrono::nanoseconds> workflow_timeout;
    // Replaces workflow_timeout when set.
    std::optional<std::chrono::nanoseconds> max_workflow_duration;
    std::optional<std::size_t> max_nodes_per_workflow;
    // Runs of this runtime holding a workflow permit at once; 0 counts as
    // absent (a limit without permits would hold every run forever).
    std::optional<std::size_t> max_concurrent_workflows;
    IdempotencyKeyStrategy idempotency_strategy;
    std::set<std::string, std::less<>> idempotency_exempt_types;
    CheckpointPolicy checkpoint_policy = CheckpointPolicy::Never;
    bool reject_unknown_inputs = true;
    bool purge_cancelled_checkpoints = true;
    bool redact_dead_letter_outputs = true;
};

// Per-call options of Runtime::execute_with_opts.
struct ExecuteOpts {
    // After this long the run's soft-limit token fires; zero counts as absent.
    std::optional<std::chrono::nanoseconds> soft_time_limit;
    // Hard limit of the whole run, counted from the call.
    std::optional<std::chrono::nanoseconds> time_limit;
    // The caller's cancellation: cancelling it cancels the run as
    // Runtime::cancel does (cause: request).
    std::optional<async::CancellationToken> cancellation;
};

}  // namespace vantiro::core
