#pragma once
// Internal to the runtime: the shared state of one run and the operations of
// the run machinery (driver, level loop, node execution, terminal
// bookkeeping, active-run registry). Pulls in Asio; not for wider use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/channel.hpp"
#include "core/runtime/events.hpp"
#include "core/runtime/run_signal.hpp"
#include "core/runtime/runtime.hpp"

namespace vantiro::core {

inline constexpr std::string_view kRuntimeTarget = "vantiro_core::runtime";

// cancel_cause values.
inline constexpr std::uint8_t kCauseNone = 0;
inline constexpr std::uint8_t kCauseRequest = 1;
inline constexpr std::uint8_t kCauseDrain = 2;

using Clock = std::chrono::steady_clock;
using DurationMap = std::map<std::string, std::chrono::nanoseconds, std::less<>>;

struct RunOutputs {
    std::mutex mutex;
    NodeOutputs map;
};

struct PauseControl {
    std::atomic<bool> paused{false};
    std::atomic<std::int64_t> paused_level{-1};
};

struct RunHistoryAccumulator {
    std::mutex mutex;
    std::vector<NodeHistoryRecord> records;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

using LifecycleChannel = async::Channel<ExecutionEvent>;

// One in-flight run as other operations reach it by its id.
struct ActiveRun {
    std::uint64_t generation = 0;
    async::CancellationToken token;
    std::shared_ptr<std::atomic<std::uint8_t>> cancel_cause;
    RunSignal signal;
    std::shared_ptr<RunOutputs> outputs;
    std::shared_ptr<PauseControl> pause;
};

// Run id to its in-flight run, sharded; each shard has its own lock.
class ActiveRuns {
public:
    // False (and the entry dropped) when the id is already in flight.
    bool insert(const std::string& run_id, ActiveRun entry);
    // Removes the entry only when it still belongs to `generation`.
    void remove(const std::string& run_id, std::uint64_t generation);
    std::optional<ActiveRun> find(std::string_view run_id) const;
    std::vector<ActiveRun> snapshot() const;
    std::size_t size() const;

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, ActiveRun> map;
    };
    Shard& shard(std::string_view run_id) const;
    mutable Shard shards_[kShards];
};

// The next value of the process-wide run generation counter.
std::uint64_t next_run_generation() noexcept;

// Releases the run's active-run slot when the driver ends in any way, and
// reports a run that ended without its terminal transition.
class ActiveRunGuard {
public:
    ActiveRunGuard(std::string run_id, std::uint64_t generation, std::shared_ptr<ActiveRuns> runs,
                   std::shared_ptr<RuntimeMetrics> metrics)
        : run_id_(std::move(run_id)), generation_(generation), runs_(std::move(runs)), metrics_(std::move(metrics)) {}
    ActiveRunGuard(const ActiveRunGuard&) = delete;
    ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;
    ~ActiveRunGuard();
    void mark_terminal_recorded() noexcept { terminal_recorded_ = true; }

private:
    std::string run_id_;
    std::uint64_t generation_;
    std::shared_ptr<ActiveRuns> runs_;
    std::shared_ptr<RuntimeMetrics> metrics_;
    bool terminal_recorded_ = false;
};

// Everything one run's level loop and node executions share. Lives in the
// driver's frame for the whole run; nothing that may outlive the run (an
// abandoned node operation) refers to it.
struct RunContext {
    RunContext(Runtime& rt, std::shared_ptr<const Workflow> wf, const ValueMap& in, std::string id, std::string hash,
               async::CancellationToken run_token, std::shared_ptr<std::atomic<std::uint8_t>> cause, RunSignal sig,
               std::shared_ptr<PauseControl> pause_control, std::shared_ptr<RunOutputs> outs)
        : runtime(rt), workflow(std::move(wf)), inputs(in), run_id(std::move(id)), workflow_hash(std::move(hash)),
          token(std::move(run_token)), cancel_cause(std::move(cause)), signal(std::move(sig)),
          pause(std::move(pause_control)), outputs(std::move(outs)) {}

    Runtime& runtime;
    std::shared_ptr<const Workflow> workflow;
    const ValueMap& inputs;
    std::string run_id;
    std::string workflow_hash;
    async::CancellationToken token;
    std::shared_ptr<std::atomic<std::uint8_t>> cancel_cause;
    RunSignal signal;
    std::shared_ptr<PauseControl> pause;
    std::shared_ptr<RunOutputs> outputs;
    std::mutex durations_mutex;
    DurationMap durations;
    std::atomic<std::uint64_t> nodes_executed{0};
    RunHistoryAccumulator history;
    std::optional<async::CancellationToken> soft_token;
    LifecycleChannel* lifecycle = nullptr;  // null without an event bus
    // The instant at which the run's time bound expires, when it has one.
    std::optional<Clock::time_point> run_deadline;

    void send(ExecutionEvent event) const {
        if (lifecycle != nullptr) (void)lifecycle->try_send(std::move(event));
    }
    // The failure of a run whose token fired.
    RuntimeFailure cancelled_failure() const;
};

// The level loop: every level in order; nothing (success) or the failure
// that ends the run.
boost::asio::awaitable<std::optional<RuntimeFailure>> execute_levels(RunContext& run);

// One runnable node of a level, as the level loop hands it over.
struct NodeJob {
    NodeIndex index = 0;
    std::uint64_t level = 0;
    ValueMap inputs;
    std::optional<std::chrono::nanoseconds> timeout;
    std::vector<std::string_view> connected_inputs;  // sorted; views into the workflow
    bool is_entry = false;
};

boost::asio::awaitable<std::optional<RuntimeFailure>> execute_node(RunContext& run, NodeJob job);

struct TerminalArgs {
    std::string started_at;
    TextMap run_metadata;
    std::uint64_t node_count = 0;
    std::uint64_t elapsed_us = 0;
    const RuntimeFailure* failure = nullptr;
    TerminalOutcome outcome = TerminalOutcome::Completed;
};

// The terminal bookkeeping; never fails the run.
boost::asio::awaitable<void> record_terminal_transition(RunContext& run, const TerminalArgs& args);

// Microseconds of a duration, 0 when negative.
inline std::uint64_t to_micros(Clock::duration d) noexcept {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace vantiro::core
