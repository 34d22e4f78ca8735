#pragma once
// Internal to the runtime: the shared state of one run and the operations of
// the run machinery (driver, level loop, node execution, terminal
// bookkeeping, active-run registry). Pulls in Asio; not for wider use.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/channel.hpp"
#include "base/async/event.hpp"
#include "base/async/semaphore.hpp"
#include "base/sharded_map.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/run_signal.hpp"
#include "core/runtime/events.hpp"
#include "core/runtime/run/run_environment.hpp"
#include "core/runtime/runtime.hpp"

namespace vantiro::core {

inline constexpr std::string_view kRuntimeTarget = "vantiro_core::runtime";

// cancel_cause values.
inline constexpr std::uint8_t kCauseNone = 0;
inline constexpr std::uint8_t kCauseRequest = 1;
inline constexpr std::uint8_t kCauseDrain = 2;

using Clock = std::chrono::steady_clock;

struct RunOutputs {
    std::mutex mutex;
    NodeOutputs map;
};

// Holds a run before its next level while it is paused.
class PauseControl {
public:
    PauseControl() { resumed_.set(); }
    void pause() {
        std::lock_guard lock(mutex_);
        paused_.store(true);
        resumed_.reset();
    }
    void resume() {
        std::lock_guard lock(mutex_);
        paused_.store(false);
        resumed_.set();
    }
    bool paused() const noexcept { return paused_.load(); }
    // Returns once the run is not paused.
    boost::asio::awaitable<void> wait_resumed() { return resumed_.wait(); }
    // The level at which the run waits while paused, -1 when it does not.
    std::atomic<std::int64_t> paused_level{-1};

private:
    std::mutex mutex_;  // orders pause and resume
    std::atomic<bool> paused_{false};
    async::Event resumed_;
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

// Run id to its in-flight run.
class ActiveRuns {
public:
    ActiveRuns() { emptied_.set(); }
    // False (and the entry dropped) when the id is already in flight.
    bool insert(const std::string& run_id, ActiveRun entry);
    // Removes the entry only when it still belongs to `generation`.
    void remove(const std::string& run_id, std::uint64_t generation);
    std::optional<ActiveRun> find(std::string_view run_id) const { return runs_.get(run_id); }
    std::vector<ActiveRun> snapshot() const;
    std::size_t size() const { return runs_.size(); }
    // Set while no run is in flight.
    async::Event& emptied() noexcept { return emptied_; }

private:
    // One more (+1) or one fewer (-1) run in flight.
    void count(int change);
    base::ShardedMap<ActiveRun> runs_;
    std::mutex count_mutex_;
    std::int64_t in_flight_ = 0;  // may dip below 0 while a removal overtakes its insertion's count
    async::Event emptied_;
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

class NodeCrew;

// Everything one run's level loop and node executions share. Lives in the
// driver's frame for the whole run; nothing that may outlive the run (an
// abandoned node operation) refers to it.
struct RunContext {
    RunContext(const RunEnvironment& rt, std::shared_ptr<const Workflow> wf, const ValueMap& in, std::string id, std::string hash,
               async::CancellationToken run_token, std::shared_ptr<std::atomic<std::uint8_t>> cause, RunSignal sig,
               std::shared_ptr<PauseControl> pause_control, std::shared_ptr<RunOutputs> outs)
        : env(rt), workflow(std::move(wf)), inputs(in), run_id(std::move(id)), workflow_hash(std::move(hash)),
          token(std::move(run_token)), cancel_cause(std::move(cause)), signal(std::move(sig)),
          pause(std::move(pause_control)), outputs(std::move(outs)) {
        durations.resize(workflow->node_count());
        output_of.resize(workflow->node_count());
        output_entry.resize(workflow->node_count());
        stored_ranks.resize((workflow->node_count() + 63) / 64);
    }

    const RunEnvironment& env;
    std::shared_ptr<const Workflow> workflow;
    const ValueMap& inputs;
    std::string run_id;
    std::string workflow_hash;
    async::CancellationToken token;
    std::shared_ptr<std::atomic<std::uint8_t>> cancel_cause;
    RunSignal signal;
    std::shared_ptr<PauseControl> pause;
    std::shared_ptr<RunOutputs> outputs;
    // Per node index: the duration of its execution in this run (nothing for
    // a node that did not complete). Each node writes only its own entry.
    std::vector<std::optional<std::chrono::nanoseconds>> durations;
    // Per node index: its entry in the outputs map, or null; written and read
    // under the outputs lock (map entries never move).
    std::vector<const ValueMap*> output_of;
    // Per node index: its entry in the outputs map once it has one (valid
    // where output_of is set); lets an entry be placed without a search.
    std::vector<NodeOutputs::iterator> output_entry;
    // Bit r of word r / 64 is set when the node of id rank r (its place in
    // node id order) has its entry in the outputs map; under the outputs
    // lock. The entry after a new one is then found in a few words.
    std::vector<std::uint64_t> stored_ranks;
    void mark_stored(std::size_t rank) noexcept { stored_ranks[rank / 64] |= std::uint64_t{1} << (rank % 64); }
    // The lowest stored rank above `rank`, or nothing.
    std::optional<std::size_t> next_stored(std::size_t rank) const noexcept {
        std::size_t word = (rank + 1) / 64;
        if (word >= stored_ranks.size()) return std::nullopt;
        std::uint64_t bits = stored_ranks[word] & (~std::uint64_t{0} << ((rank + 1) % 64));
        while (bits == 0) {
            if (++word == stored_ranks.size()) return std::nullopt;
            bits = stored_ranks[word];
        }
        return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    std::atomic<std::uint64_t> nodes_executed{0};
    RunHistoryAccumulator history;
    std::optional<async::CancellationToken> soft_token;
    LifecycleChannel* lifecycle = nullptr;  // null without an event bus
    // The instant at which the run's time bound expires, when it has one.
    std::optional<Clock::time_point> run_deadline;
    // The workers that run the node executions of the run (node_crew.cpp);
    // set by the level loop for its duration.
    std::shared_ptr<NodeCrew> crew;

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
    bool is_entry = false;
};

// The input map of a node in the run (see assemble_node_inputs), upstream
// outputs found by node index; the caller holds the outputs lock.
ValueMap assemble_run_node_inputs(const RunContext& run, NodeIndex node_index);

// The durations of the run's completed nodes, in node id order.
std::vector<NodeDuration> collect_durations(const RunContext& run);

// What one job of a level keeps outside the frame of the worker that runs it,
// so that whoever finishes a job whose call was left behind can do its
// bookkeeping (the crew keeps the job's node permit).
struct JobSlot {
    std::string started_at;  // history attached only
    Clock::time_point start{};
};

// Fills what every node of the run sees alike into `ctx`.
void fill_run_context(ExecutionContext& ctx, const RunContext& run);

// The failure of a job whose run (or node) token fired.
RuntimeFailure node_cancellation_failure(const RunContext& run, const std::string& node_id);

// Starts the jobs of one level on the run's workers (made on `ex` for the
// first level), which run them inline until each one waits; `jobs` is left
// empty (its storage is reused across levels). True when every job has
// already ended.
bool start_level_jobs(RunContext& run, std::vector<NodeJob>& jobs, const boost::asio::any_io_executor& ex);
// Waits until every job of the level has ended. When the wait is cancelled
// (the loop is dropped), the calls under way are left behind, the other jobs
// are cancelled and awaited, and operation_aborted is thrown.
boost::asio::awaitable<void> wait_level_jobs(RunContext& run);
// Once the level has ended: its first failure in list order, or nothing.
// Rethrows the first exception of a job (in list order) instead.
std::optional<RuntimeFailure> level_failure(RunContext& run);
// Ends the run's workers once the level loop is over (idle ones end at once).
void close_node_crew(RunContext& run);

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
