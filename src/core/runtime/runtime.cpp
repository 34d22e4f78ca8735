/*
 * Builds the Runtime and carries out its control operations on runs in flight. Starting a run only
 * forwards to execute_run with the shared RunEnvironment; cancel, pause, resume, signal and
 * paused_level look the run up by id in the active-run registry and act on the state it shares
 * with its driver. Draining sets a flag, waits for the registry to empty, then cancels what is
 * left. The recorded cancel cause is later turned into the run's failure.
 */
#include "core/runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "base/time/deadline.hpp"
#include "core/runtime/run/run_context.hpp"
#include "core/runtime/run/run_driver.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {

namespace asio = boost::asio;

// These names are also stored in execution metadata, so changing one affects readers of existing
// records. The switch has no default, and the return after it covers values outside the
// enumeration.
std::string_view terminal_outcome_name(TerminalOutcome outcome) noexcept {
    switch (outcome) {
    case TerminalOutcome::Completed: return "completed";
    case TerminalOutcome::Failed: return "failed";
    case TerminalOutcome::TimedOut: return "timed_out";
    case TerminalOutcome::CancelledByRequest: return "cancelled_by_request";
    case TerminalOutcome::CancelledByDrain: return "cancelled_by_drain";
    }
    return "failed";
}


namespace {
// A node semaphore always has permits: 0 (as a caller passing "automatic"
// may) resolves to the processor count rather than a runtime where every run
// waits forever.
std::size_t resolve_node_permits(std::size_t requested) {
    // The upper bound applies to the automatic value too: a request of kMaxSemaphorePermits + 1
    // yields kMaxSemaphorePermits.
    const std::size_t n = requested == 0 ? default_max_concurrent_nodes() : requested;
    return std::min(n, kMaxSemaphorePermits);
}
}  // namespace

// The constructor is private, which std::make_shared could not call, hence the explicit new.
std::shared_ptr<Runtime> Runtime::create(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry) {
    return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(registry)));
}

// Members are initialized in declaration order: config_ must precede node_permits_, which reads
// it, and node_permits_ must precede the semaphore sized from it.
Runtime::Runtime(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      node_permits_(resolve_node_permits(config_.max_concurrent_nodes)),
      node_semaphore_(std::make_unique<async::Semaphore>(node_permits_)),
      resources_(std::make_shared<ResourceRegistry>(ResourceRegistry::kDefaultMaxEntries)),
      metrics_(std::make_shared<RuntimeMetrics>()),
      extensions_(std::make_shared<const Extensions>()),
      active_runs_(std::make_shared<ActiveRuns>()),
      draining_(std::make_shared<std::atomic<bool>>(false)) {
    // Writes the resolved number back, so config() reports the permits in force rather than 0.
    config_.max_concurrent_nodes = node_permits_;
    // Zero becomes absent, so no semaphore is made and workflows are unbounded instead of blocked
    // forever.
    if (config_.max_concurrent_workflows == std::optional<std::size_t>(0)) config_.max_concurrent_workflows.reset();
    if (config_.max_concurrent_workflows) {
        workflow_semaphore_ =
            std::make_unique<async::Semaphore>(std::min(*config_.max_concurrent_workflows, kMaxSemaphorePermits));
    }
    // Must come after the workflow semaphore is made, because its raw pointer is captured here.
    // The environment also keeps references to this Runtime and its active_runs_ member, so
    // neither may move or be replaced.
    run_environment_ =
        std::make_unique<RunEnvironment>(*this, *node_semaphore_, workflow_semaphore_.get(), active_runs_);
}

// Not a coroutine itself: it hands back the awaitable of execute_run, with nullopt standing for no
// options.
asio::awaitable<ExecuteResult> Runtime::execute(std::shared_ptr<const Workflow> workflow, ValueMap inputs) {
    return execute_run(*run_environment_, std::move(workflow), std::move(inputs), std::nullopt);
}

asio::awaitable<ExecuteResult> Runtime::execute_with_opts(std::shared_ptr<const Workflow> workflow, ValueMap inputs,
                                                          ExecuteOpts opts) {
    return execute_run(*run_environment_, std::move(workflow), std::move(inputs), std::move(opts));
}

Runtime::~Runtime() {
    // Outside an asynchronous runtime the check is skipped altogether, even with resources still
    // registered.
    if (!async::inside_runtime()) return;
    const std::size_t remaining = resources_->count();
    if (remaining == 0) return;
    VANTIRO_EVENT_FMT(diag::Level::Error, kRuntimeTarget,
                      "Runtime dropped without calling shutdown() \u2014 {} resource(s) may leak. Call "
                      "`runtime.shutdown().await` before dropping.",
                      (remaining), diag::uint("remaining_resources", remaining));
}

bool Runtime::cancel(std::string_view run_id) {
    auto run = active_runs_->find(run_id);
    if (!run) return false;
    std::uint8_t none = kCauseNone;
    // Succeeds only while no cause is set, so a drain cause already stored stays. The cause is
    // written before the token fires because cancelled_failure() reads it once the run sees the
    // cancellation.
    run->cancel_cause->compare_exchange_strong(none, kCauseRequest);
    run->token.cancel();
    return true;
}

void Runtime::begin_drain() noexcept { draining_->store(true); }
bool Runtime::is_draining() const noexcept { return draining_->load(); }

asio::awaitable<std::size_t> Runtime::drain(std::chrono::nanoseconds timeout) {
    begin_drain();
    // Fixed once, so repeated waits share one budget: with a timeout of 5 s and a wake-up after 2
    // s, the next wait gets at most 3 s.
    const auto deadline = base::deadline_after(timeout);
    async::CancellationToken never;
    while (active_runs_->size() != 0) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The token never fires, so only an emptied registry or the timeout ends the race. Its
        // result is ignored because the loop checks the size and the clock again.
        auto emptied = async::race(active_runs_->emptied().wait(), never, deadline - now);
        (void)co_await std::move(emptied);
    }
    std::size_t cancelled = 0;
    // Works on a copy of the registry, so runs can remove themselves meanwhile. The count is of
    // runs in that copy.
    for (auto& run : active_runs_->snapshot()) {
        run.cancel_cause->store(kCauseDrain);
        run.token.cancel();
        ++cancelled;
    }
    while (active_runs_->size() != 0) co_await active_runs_->emptied().wait();
    co_return cancelled;
}

bool Runtime::pause(std::string_view run_id) {
    auto run = active_runs_->find(run_id);
    if (!run) return false;
    // The registry entry is a copy, but its pause control is shared with the driver, so the change
    // reaches the run.
    run->pause->pause();
    return true;
}

bool Runtime::resume(std::string_view run_id) {
    auto run = active_runs_->find(run_id);
    if (!run) return false;
    run->pause->resume();
    return true;
}

std::optional<std::uint64_t> Runtime::paused_level(std::string_view run_id) const {
    auto run = active_runs_->find(run_id);
    if (!run) return std::nullopt;
    const std::int64_t level = run->pause->paused_level.load();
    // Negative means not waiting (the initial value is -1); level 0 is a real level and is
    // returned as 0.
    if (level < 0) return std::nullopt;
    return static_cast<std::uint64_t>(level);
}

bool Runtime::signal(std::string_view run_id, std::uint8_t code) {
    auto run = active_runs_->find(run_id);
    if (!run) return false;
    run->signal.send(code);
    return true;
}

std::size_t Runtime::active_run_count() const { return active_runs_->size(); }

asio::awaitable<void> Runtime::write_checkpoint_best_effort(WorkflowCheckpoint checkpoint) {
    if (!checkpoint_store_) co_return;
    // Both ids are copied first because the checkpoint is moved into save() and the warning still
    // needs them.
    std::string checkpoint_id = checkpoint.checkpoint_id;
    std::string run_id = checkpoint.run_id;
    auto saved = co_await checkpoint_store_->save(std::move(checkpoint));
    if (!saved) {
        VANTIRO_WARN(kRuntimeTarget, "failed to write workflow checkpoint (best-effort, continuing)",
                     diag::str("checkpoint_id", checkpoint_id), diag::str("run_id", run_id),
                     diag::display("error", saved.error()));
    }
}

RuntimeFailure RunContext::cancelled_failure() const {
    // Any cause other than drain, including none recorded, is reported as Requested.
    return RuntimeFailure::cancelled(cancel_cause->load() == kCauseDrain ? CancelCause::DrainTimeout
                                                                         : CancelCause::Requested);
}

}  // namespace vantiro::core
