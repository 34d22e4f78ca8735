#pragma once
// Internal to the runtime: one call of a node's execute raced against the
// node's cancellation token and its deadline.
//
// The call runs as its own operation on the caller's strand, so the race can
// end without waiting for it: a call that ignores cancellation (a Python
// callable busy on another thread) is cancelled best effort and left behind,
// and whatever it yields later is discarded. It owns what it needs (the
// workflow that owns the node, its inputs, its context), so it may outlive
// the run. A call that returns after its deadline counts as timed out even
// when it never yielded, so no time limit depends on the node's cooperation.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/node.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::core {

struct NodeRaceOutcome {
    enum class End { Completed, Cancelled, TimedOut };
    End end = End::Completed;
    std::optional<NodeResult> result;  // Completed only
};

// Throws boost::asio::error::operation_aborted when the race itself is
// cancelled (the run's level loop being dropped); the call is then cancelled
// and left behind as well.
boost::asio::awaitable<NodeRaceOutcome> race_node_call(std::shared_ptr<const Workflow> keep, const Node& node,
                                                       ValueMap inputs, std::shared_ptr<ExecutionContext> ctx,
                                                       async::CancellationToken token,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vantiro::core
