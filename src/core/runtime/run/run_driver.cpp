/*
 * Carries one workflow run from admission to its result. execute_run puts the run on a strand,
 * run_workflow sets up its limits, caller cancellation and event forwarding, and drive_run does
 * the rest: admission, permit, registration, start records, the level loop under its time bound,
 * then terminal bookkeeping. RunSeed hands what run_workflow prepared to drive_run, which builds
 * the RunContext that the level loop works on. The soft-limit watchdog and the event forwarder run
 * beside the run on executors of their own, and are ended through tokens and the closing of the
 * channel.
 */
#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/executor.hpp"
#include "base/async/race.hpp"
#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/time/deadline.hpp"
#include "base/time/time_text.hpp"
#include "core/runtime/run/run_driver.hpp"
#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// Clamped at zero, so a deadline already passed gives an empty wait and not a negative one.
Clock::duration time_left(Clock::time_point deadline) {
    const auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

// The run id read as a UUID: hyphenated, 32 digits, braced or URN; nothing
// for any other text.
std::optional<base::Uuid> parse_uuid_forms(std::string_view text) {
    // Prefix and braces are told by length: 9 + 36 = 45 for a URN, 1 + 36 + 1 = 38 for braces.
    // Both are cut down to the 36-character hyphenated form handled below.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    base::Uuid id;
    if (text.size() == 36) {
        if (base::Uuid::parse(text, id)) return id;
        return std::nullopt;
    }
    if (text.size() != 32) return std::nullopt;
    std::string hyphenated;
    for (std::size_t i = 0; i < 32; ++i) {
        // Hyphens go in before digits 8, 12, 16 and 20, which gives the groups 8-4-4-4-12 and 36
        // characters in all. Whether the characters are valid digits is left to Uuid::parse.
        if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
        hyphenated.push_back(text[i]);
    }
    if (base::Uuid::parse(hyphenated, id)) return id;
    return std::nullopt;
}

// The executor a per-run helper task is spawned on: a strand of its own on
// the current runtime, or the caller's executor outside one.
asio::any_io_executor helper_executor(const asio::any_io_executor& fallback) {
    // A separate strand lets a helper make progress while the run's own strand is busy in a node
    // call.
    if (auto rt = async::current_runtime()) return async::make_task_executor(*rt);
    return fallback;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Fires the soft-limit token once the limit has passed, unless the run ends
// first (`stop`): it never outlives its run by more than a wake-up.
asio::awaitable<void> soft_limit_watchdog(std::chrono::nanoseconds limit, async::CancellationToken soft,
                                          async::CancellationToken stop) {
    const auto duration = std::chrono::duration_cast<Clock::duration>(limit);
    // The race comes back empty when `stop` fires first, and then the soft token stays untouched.
    // No time limit is given to the race itself, since the sleep is the limit.
    auto slept = co_await async::race(sleep_for(duration), stop, std::nullopt);
    if (slept) soft.cancel();
}

// Shared by the forwarder task and run_workflow, which run on different executors. `error` is
// written before `finished` fires and read only after waiting for it, so it needs no lock.
struct ForwarderState {
    async::CancellationToken finished;
    std::optional<std::string> error;  // set when the task ended abnormally
};

// Takes its channel, router and state as shared pointers, because the task is detached and can
// still be running when the frame of run_workflow is gone.
asio::awaitable<void> forward_events(std::shared_ptr<LifecycleChannel> channel,
                                     std::shared_ptr<ExecutionEventRouter> router, base::Uuid correlation,
                                     std::shared_ptr<ForwarderState> state) {
    try {
        // The loop ends when receive yields nothing, which is why the channel has to be closed for
        // this task to finish. An event that fails to route is logged and skipped; only an
        // exception stops the forwarding of later events.
        while (auto event = co_await channel->receive()) {
            auto routed = co_await router->route_with_correlation(std::move(*event), correlation);
            if (!routed) {
                VANTIRO_WARN(kRuntimeTarget, "event_bridge.route_execution_event failed; continuing",
                             diag::display("error", routed.error()));
            }
        }
    } catch (const std::exception& e) {
        state->error = e.what();
    } catch (...) {
        state->error = "unknown exception";
    }
    // Reached on the normal and on the exception path alike; run_workflow waits for this token and
    // would hang if one path left it unfired.
    state->finished.cancel();
}

// Ends the per-run helpers however the run ends (dropped runs included).
struct HelperStop {
    async::CancellationToken watchdog_stop;
    std::shared_ptr<LifecycleChannel> channel;
    ~HelperStop() {
        // On the normal path run_workflow has closed the channel already, so close is then called
        // a second time here. When a run throws or is dropped, this is the call that lets the
        // forwarder's loop end.
        watchdog_stop.cancel();
        if (channel) channel->close();
    }
};

// Reports through references instead of a return value, so drive_run can tell three cases apart:
// `out` empty means the loop never finished, an empty inner optional means success, a filled one
// is the failure. `finished_at` is the loop's own end time, which drive_run compares with the
// bound.
asio::awaitable<void> loop_leg(RunContext& run, std::optional<std::optional<RuntimeFailure>>& out,
                               Clock::time_point& finished_at) {
    auto r = co_await execute_levels(run);
    finished_at = Clock::now();
    out.emplace(std::move(r));
}

TerminalOutcome outcome_of(const std::optional<RuntimeFailure>& failure) {
    if (!failure) return TerminalOutcome::Completed;
    if (failure->kind() == RuntimeFailure::Kind::Timeout) return TerminalOutcome::TimedOut;
    // The cause kept in the failure separates a drain from a request; a cause other than
    // DrainTimeout counts as a request.
    if (const auto* c = failure->get_if<RuntimeFailure::Cancelled>()) {
        return c->cause == CancelCause::DrainTimeout ? TerminalOutcome::CancelledByDrain
                                                     : TerminalOutcome::CancelledByRequest;
    }
    return TerminalOutcome::Failed;
}

// The refusals that come before any wait, in their order.
std::optional<RuntimeFailure> admission_refusal(const RunEnvironment& rt, const Workflow& wf) {
    const RuntimeConfig& cfg = rt.config();
    if (rt.is_draining()) {
        return RuntimeFailure::internal("runtime is draining \u2014 not accepting new workflow executions");
    }
    if (wf.has_cycles() && !cfg.enable_cycles) {
        return RuntimeFailure::internal(
            "workflow contains cycles but RuntimeConfig.enable_cycles is false; set enable_cycles=true in "
            "RuntimeConfig to execute cyclic workflows");
    }
    // The limit is inclusive: with a maximum of 100, a workflow of 100 nodes is admitted and one
    // of 101 is refused.
    if (cfg.max_nodes_per_workflow && wf.node_count() > *cfg.max_nodes_per_workflow) {
        return RuntimeFailure::internal(fmt::format("workflow has {} nodes, exceeding the maximum of {}",
                                                    wf.node_count(), *cfg.max_nodes_per_workflow));
    }
    return std::nullopt;
}

// Built by run_workflow before admission, so that the caller's cancellation callback can share the
// token and the cause from the start. `time_limit` is set whenever `deadline` is, and drive_run
// relies on that when it dereferences it to report a timeout. `lifecycle` is borrowed from the
// channel held by HelperStop.
struct RunSeed {
    std::string run_id;
    async::CancellationToken token;
    std::shared_ptr<std::atomic<std::uint8_t>> cancel_cause = std::make_shared<std::atomic<std::uint8_t>>(0);
    RunSignal signal;
    std::shared_ptr<PauseControl> pause = std::make_shared<PauseControl>();
    std::optional<async::CancellationToken> soft_token;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::nanoseconds> time_limit;
    LifecycleChannel* lifecycle = nullptr;
};

// Holds `inputs` and `seed` by reference; both live in the frame of run_workflow, which awaits
// this call. Returns before the active-run slot is taken leave no metrics and no store records
// behind.
asio::awaitable<ExecuteResult> drive_run(const RunEnvironment& rt, std::shared_ptr<const Workflow> workflow,
                                         const ValueMap& inputs, RunSeed& seed) {
    const RuntimeConfig& cfg = rt.config();
    const Workflow& wf = *workflow;
    // Failures are returned through named locals: GCC 12 mis-destroys
    // temporaries inside co_return operands.
    std::optional<RuntimeFailure> refusal = admission_refusal(rt, wf);
    if (refusal) {
        ExecuteResult refused = base::unexpected(std::move(*refusal));
        co_return refused;
    }
    // Declared at function scope so that the permit is held for the whole run, not just for the
    // block that acquires it.
    async::Semaphore::Permit workflow_permit;
    bool permit_timed_out = false;
    if (auto* sem = rt.workflow_semaphore()) {
        if (seed.deadline) {
            // The race takes a token, and this one is never fired: only the permit or the
            // remaining time ends the wait.
            async::CancellationToken never;
            const auto wait = time_left(*seed.deadline);
            auto got = co_await async::race(sem->acquire(), never, wait);
            if (got) {
                workflow_permit = std::move(*got);
            } else {
                permit_timed_out = true;
            }
        } else {
            workflow_permit = co_await sem->acquire();
        }
    }
    // The second test also covers a run that needed no permit, or got one just as its deadline
    // passed. The reported duration is the call's full limit, not what was left of it.
    if (permit_timed_out || (seed.deadline && *seed.deadline <= Clock::now())) {
        ExecuteResult timed_out = base::unexpected(RuntimeFailure::timeout(*seed.time_limit));
        co_return timed_out;
    }

    auto outputs = std::make_shared<RunOutputs>();
    const std::uint64_t generation = next_run_generation();
    // The insertion fails when the id is already in flight. The guard is made only after it
    // succeeds, so a refused run never releases the slot of the run that holds it.
    if (!rt.active_runs()->insert(seed.run_id, ActiveRun{generation, seed.token, seed.cancel_cause, seed.signal,
                                                          outputs, seed.pause})) {
        ExecuteResult refused = base::unexpected(RuntimeFailure::run_already_active(seed.run_id));
        co_return refused;
    }
    // From here on, leaving in any way frees the slot. The generation ties the removal to this
    // run's entry, even if the same id has since been registered again.
    ActiveRunGuard guard(seed.run_id, generation, rt.active_runs(), rt.metrics());

    const auto start = Clock::now();
    rt.metrics()->record_workflow_start();
    RunContext run(rt, workflow, inputs, seed.run_id, workflow->hash(), seed.token, seed.cancel_cause, seed.signal,
                   seed.pause, outputs);
    run.soft_token = seed.soft_token;
    run.lifecycle = seed.lifecycle;
    // Only the stores record the start instant as text: without one, no time
    // is formatted.
    const std::string started_at =
        rt.execution_store() || rt.history_store() ? base::utc_now_iso8601() : std::string();
    const std::uint64_t node_count = wf.node_count();

    TextMap run_metadata;
    if (const auto& store = rt.execution_store()) {
        // Three results are possible: an error, which is logged and leaves the metadata empty; no
        // earlier record; or a record whose metadata is carried on into this run's marker and its
        // terminal record.
        auto prior = co_await store->get(run.run_id);
        if (!prior) {
            VANTIRO_WARN(kRuntimeTarget,
                         "execution_store.get(start) failed; the Running marker below carries no inherited search "
                         "metadata, and any sticky kill marker on this run_id is not carried forward \u2014 a later "
                         "resume of a pre-kill checkpoint will not be refused",
                         diag::str("run_id", run.run_id), diag::str("operation", "get"),
                         diag::display("error", prior.error()));
        } else if (*prior) {
            run_metadata = std::move((*prior)->metadata);
            // These two entries describe how an earlier run ended, so they must not appear on a
            // record marked Running.
            run_metadata.erase("vantiro_terminal_outcome");
            run_metadata.erase("vantiro_checkpoint_purged");
        }
        // The metadata is copied into the marker, not moved, because the terminal bookkeeping
        // needs it again.
        ExecutionRecord marker{run.run_id,  run.workflow_hash, ExecutionStatus::Running, started_at, std::nullopt,
                               std::nullopt, node_count,        std::nullopt,             run_metadata};
        auto written = co_await store->record(std::move(marker));
        if (!written) {
            VANTIRO_WARN(kRuntimeTarget, "execution_store.record(start) failed; continuing",
                         diag::str("run_id", run.run_id), diag::display("error", written.error()));
        }
    }
    if (const auto& history = rt.history_store()) {
        WorkflowHistoryRecord record;
        record.run_id = run.run_id;
        record.workflow_hash = run.workflow_hash;
        record.status = ExecutionStatus::Running;
        record.started_at = started_at;
        if (const auto* tenant = rt.extension<TenantId>()) record.tenant_id = tenant->value;
        if (const auto* agent = rt.extension<AgentId>()) record.agent_id = agent->value;
        record.node_count = node_count;
        auto written = co_await history->record(std::move(record));
        if (!written) {
            VANTIRO_WARN(kRuntimeTarget, "history_store.record(start) failed; continuing",
                         diag::str("run_id", run.run_id), diag::str("operation", "record"),
                         diag::display("error", written.error()));
        }
    }
    if (cfg.debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "starting workflow execution", diag::str("run_id", run.run_id),
                      diag::uint("node_count", node_count));
    }
    // send already ignores a null channel; testing here as well saves building the event. A failed
    // try_send is dropped without affecting the run.
    if (run.lifecycle) run.send(WorkflowStartedEvent{run.run_id, node_count});

    // The run's time bound: the configured limit against the time left until
    // the call's deadline; ties go to the configured limit.
    std::optional<std::chrono::nanoseconds> configured =
        cfg.max_workflow_duration ? cfg.max_workflow_duration : cfg.workflow_timeout;
    // Stays empty when neither the call nor the configuration sets a limit; the level loop is then
    // awaited without a timer.
    std::optional<Clock::time_point> bound_deadline;
    std::chrono::nanoseconds reported{0};
    // The configured limit counts from here, after the permit wait and the start records, whereas
    // the call's deadline was fixed in run_workflow and has been running through both.
    const auto bound_start = Clock::now();
    if (seed.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(time_left(*seed.deadline));
        // With 30 s configured and 20 s left of a 60 s call limit, the bound is the call's
        // deadline and a timeout reports 60 s. With 20 s configured and 20 s left, the configured
        // limit wins and 20 s is reported.
        if (configured && *configured <= left) {
            bound_deadline = base::saturating_deadline(bound_start, *configured);
            reported = *configured;
        } else {
            bound_deadline = *seed.deadline;
            reported = *seed.time_limit;
        }
    } else if (configured) {
        bound_deadline = base::saturating_deadline(bound_start, *configured);
        reported = *configured;
    }

    std::optional<RuntimeFailure> failure;
    if (!bound_deadline) {
        failure = co_await execute_levels(run);
    } else {
        run.run_deadline = bound_deadline;
        auto ex = co_await asio::this_coro::executor;
        std::optional<std::optional<RuntimeFailure>> loop_result;
        Clock::time_point loop_end{};
        asio::steady_timer timer(ex, *bound_deadline);
        // The first leg to end cancels the other, but the group completes only once both have
        // ended. That keeps `run`, `loop_result` and `loop_end` valid for as long as the loop uses
        // them.
        auto [order, loop_error, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, loop_leg(run, loop_result, loop_end), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        // An exception counts only when the loop ended first. If the timer won, the loop's error
        // is normally just the effect of being cancelled, and the outcome is decided below.
        // Rethrowing skips the terminal bookkeeping, and the guard then reports the run as ended
        // without it.
        if (order[0] == 0 && loop_error) std::rethrow_exception(loop_error);
        // A loop that finished after the bound (a node that never yielded)
        // has overrun it just as much as one still running.
        if (loop_result && loop_end <= *bound_deadline) {
            // The loop's own end time decides, not which leg was seen first. With the bound at 100
            // ms, a loop that ended at 99 ms keeps its result even if the timer was noticed first,
            // and one that ended at 130 ms does not.
            failure = std::move(*loop_result);
        } else if (run.token.is_cancelled()) {
            // A run whose token fired is reported as cancelled, with its recorded cause, even
            // though the bound has passed too.
            failure = run.cancelled_failure();
        } else {
            failure = RuntimeFailure::timeout(reported);
        }
    }

    // Measured from the registration of the run, so the wait for a permit is not included but the
    // start records are.
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const std::uint64_t elapsed_us = to_micros(total);
    const TerminalOutcome outcome = outcome_of(failure);
    if (failure) {
        rt.metrics()->record_workflow_failed(elapsed_us);
    } else {
        rt.metrics()->record_workflow_completed(elapsed_us);
    }
    // Arguments of co_await are named locals throughout: GCC 12 destroys
    // aggregate temporaries of a co_await expression twice.
    const TerminalArgs terminal{started_at, run_metadata, node_count, elapsed_us, failure ? &*failure : nullptr,
                                outcome};
    // `terminal` points into `failure`, so `failure` may be moved into the result only after this
    // has finished.
    co_await record_terminal_transition(run, terminal);
    // Has to follow the bookkeeping: if that is dropped or throws, the guard must still see the
    // run as unrecorded.
    guard.mark_terminal_recorded();

    if (failure) {
        ExecuteResult failed = base::unexpected(std::move(*failure));
        co_return failed;
    }
    ExecutionResult result;
    {
        // The run is over: its outputs move into the result.
        std::lock_guard lock(run.outputs->mutex);
        // The lock is needed because the active-run entry shares these outputs, and other
        // operations can still reach them until the guard is destroyed. The per-node pointers and
        // iterators into the map are cleared with it, so that nothing looks up outputs through
        // this run any more.
        result.results = std::move(run.outputs->map);
        run.outputs->map.clear();
        run.output_of.clear();
        run.output_entry.clear();
    }
    result.metadata.node_durations = collect_durations(run);
    result.run_id = run.run_id;
    result.metadata.total_duration = total;
    result.metadata.nodes_executed = run.nodes_executed.load();
    result.metadata.levels_executed = wf.level_count();
    if (cfg.debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "workflow execution completed", diag::str("run_id", run.run_id),
                      diag::debug("total_duration", total), diag::uint("nodes_executed", result.metadata.nodes_executed));
    }
    if (run.lifecycle) run.send(WorkflowCompletedEvent{run.run_id, total, result.metadata.nodes_executed});
    ExecuteResult completed = std::move(result);
    co_return completed;
}

// Takes `inputs` by value and keeps them in its frame, since the RunContext made further down
// refers to them without a copy.
asio::awaitable<ExecuteResult> run_workflow(const RunEnvironment& rt, std::shared_ptr<const Workflow> workflow, ValueMap inputs,
                                            std::optional<ExecuteOpts> opts) {
    auto ex = co_await asio::this_coro::executor;
    RunSeed seed;
    seed.run_id = base::Uuid::v4().to_string();
    HelperStop helpers;
    async::CancellationToken::Registration caller_cancel;
    if (opts && opts->cancellation) {
        caller_cancel = opts->cancellation->on_cancel([token = seed.token, cause = seed.cancel_cause] {
            std::uint8_t none = kCauseNone;
            // Sets the cause only if none is recorded, so an earlier drain cause is kept. It is
            // stored before the token fires, so code that reacts to the token finds the cause in
            // place.
            cause->compare_exchange_strong(none, kCauseRequest);
            token.cancel();
        });
    }
    if (opts) {
        // A soft limit of zero or less is ignored and starts no watchdog.
        if (opts->soft_time_limit && opts->soft_time_limit->count() > 0) {
            seed.soft_token.emplace();
            asio::co_spawn(helper_executor(ex),
                           soft_limit_watchdog(*opts->soft_time_limit, *seed.soft_token, helpers.watchdog_stop),
                           asio::detached);
        }
        if (opts->time_limit) {
            seed.time_limit = opts->time_limit;
            // Fixed before admission, so time spent waiting for a permit uses up the call's limit.
            seed.deadline = base::deadline_after(*opts->time_limit);
        }
    }
    std::shared_ptr<ForwarderState> forwarder;
    if (const auto& router = rt.event_router()) {
        helpers.channel = std::make_shared<LifecycleChannel>(256);
        seed.lifecycle = helpers.channel.get();
        forwarder = std::make_shared<ForwarderState>();
        // The events normally carry the run id itself as their correlation; a fresh UUID stands in
        // only if the id cannot be read as one.
        auto correlation = parse_uuid_forms(seed.run_id).value_or(base::Uuid::v4());
        asio::co_spawn(helper_executor(ex), forward_events(helpers.channel, router, correlation, forwarder),
                       asio::detached);
    }

    ExecuteResult result = co_await drive_run(rt, std::move(workflow), inputs, seed);

    if (forwarder) {
        // Closing first is what lets the forwarder end; waiting first would never return. The wait
        // keeps the result back until the forwarder has finished, for failed runs as well as
        // successful ones.
        helpers.channel->close();
        co_await async::cancelled(forwarder->finished);
        if (forwarder->error) {
            VANTIRO_WARN(kRuntimeTarget,
                         "DomainEventBus forwarder task did not complete cleanly; some lifecycle events for this run "
                         "may not have been published",
                         diag::str("error", *forwarder->error));
        }
    }
    co_return result;
}

}  // namespace

// A run goes on on a strand of its own whose steps keep to the runtime thread
// that takes them up: a level's end, the next level's start and the node calls
// in between then cost no thread hand-off.
asio::awaitable<ExecuteResult> execute_run(const RunEnvironment& env, std::shared_ptr<const Workflow> workflow,
                                           ValueMap inputs, std::optional<ExecuteOpts> opts) {
    auto here = co_await asio::this_coro::executor;
    auto strand = async::make_continuation_strand(here);
    if (strand == here) {
        // Already on a strand of the run's own (see make_continuation_strand).
        co_return co_await run_workflow(env, std::move(workflow), std::move(inputs), std::move(opts));
    }
    // The caller waits here while the run proceeds on the strand; its result, or an exception it
    // throws, comes back through this await.
    co_return co_await asio::co_spawn(
        strand, run_workflow(env, std::move(workflow), std::move(inputs), std::move(opts)), asio::use_awaitable);
}

}  // namespace vantiro::core
