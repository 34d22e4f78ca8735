#pragma once
// One execution of one node in a run, from its admission to its bookkeeping.
//
// Made by the worker that runs the job, once it holds the job's node permit,
// and used on the run's strand only. The steps run in order; a step that
// returns false has ended the execution, and failure() then says how. The
// steps that may wait are apart from the ones that never do, so that an
// execution that needs no wait runs without any operation of the runtime's:
// the worker awaits only the ones it needs. A call without a time limit is
// made by the worker itself, in place (see node_crew.cpp), and handed back
// through settle().
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

class NodeExecution {
public:
    // `ctx` is the worker's context, filled for the run (fill_run_context).
    NodeExecution(RunContext& run, NodeJob& job, JobSlot& slot, ExecutionContext& ctx) noexcept;
    NodeExecution(const NodeExecution&) = delete;
    NodeExecution& operator=(const NodeExecution&) = delete;

    // Token check and start announcement.
    bool admit();
    // Whether the start is recorded (history store attached), and recording it.
    bool records_start() const noexcept;
    boost::asio::awaitable<void> record_start();
    // The node's context, its start instant and its idempotency key (a
    // strategy that needs a tenant and finds none is refused with a warning:
    // the node then runs uncached).
    void prepare();
    // Whether a cached result is looked up (a key and an idempotency store),
    // and looking it up: true when the cached outputs answered the
    // execution, which has then ended, bookkeeping done. A failed lookup
    // counts as a miss.
    bool looks_up() const noexcept;
    boost::asio::awaitable<bool> answer_from_cache();
    // The strict input check (after the cache: a cached result is used even
    // for a node whose inputs it would refuse).
    bool check_inputs();
    // Whether the call has a time limit: it then runs as its own operation,
    // raced against its deadline (call_timed); otherwise the worker makes it.
    bool timed() const noexcept { return job_.timeout.has_value(); }
    boost::asio::awaitable<void> call_timed();
    // The call made in place, to be awaited by the worker; nothing when the
    // node's token already fired (the execution has then ended).
    std::optional<NodeTask> start_call();
    // After a call made in place has returned: a cancellation that fired
    // meanwhile wins; the call's exception is rethrown.
    void settle(std::optional<NodeResult> result, std::exception_ptr error);
    // The completion bookkeeping (success or failure); the recorded form
    // waits for the history store and the per-node checkpoint.
    bool completion_waits() const noexcept;
    void complete();
    boost::asio::awaitable<void> complete_recorded();

    const std::optional<RuntimeFailure>& failure() const noexcept { return failure_; }
    std::optional<RuntimeFailure> take_failure() noexcept { return std::move(failure_); }

    // The failure bookkeeping of a job whose call was left behind.
    static boost::asio::awaitable<void> finish_left_behind(RunContext& run, const NodeJob& job, const JobSlot& slot,
                                                           const RuntimeFailure& failure);

private:
    std::chrono::nanoseconds elapsed() const;
    void take_error_result();
    boost::asio::awaitable<void> cache_result(const ValueMap& output);

    RunContext& run_;
    NodeJob& job_;
    JobSlot& slot_;
    ExecutionContext& ctx_;
    const WorkflowNode& node_;
    std::optional<NodeResult> result_;
    std::optional<std::string> idempotency_key_;
    std::optional<RuntimeFailure> failure_;
};

}  // namespace vantiro::core
