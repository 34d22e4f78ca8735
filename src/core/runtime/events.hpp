#pragma once
// Lifecycle events of a run, and the contract through which the runtime hands
// them to an attached event bus.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/hash/hash.hpp"
#include "base/result.hpp"
#include "core/errors/event_bus_error.hpp"

namespace vantiro::core {

struct WorkflowStartedEvent {
    std::string run_id;
    std::uint64_t node_count = 0;
};
struct NodeStartedEvent {
    std::string node_id;
    std::string type_name;
};
struct NodeCompletedEvent {
    std::string node_id;
    std::string type_name;
    std::chrono::nanoseconds duration{0};
};
struct NodeFailedEvent {
    std::string node_id;
    std::string type_name;
    std::string error;
};
struct WorkflowCompletedEvent {
    std::string run_id;
    std::chrono::nanoseconds duration{0};
    std::uint64_t nodes_executed = 0;
};

using ExecutionEvent =
    std::variant<WorkflowStartedEvent, NodeStartedEvent, NodeCompletedEvent, NodeFailedEvent, WorkflowCompletedEvent>;

// The event bus as the runtime reaches it: one event at a time, in order,
// under the run's correlation id.
class ExecutionEventRouter {
public:
    virtual ~ExecutionEventRouter() = default;
    virtual boost::asio::awaitable<base::Result<base::Unit, EventBusError>> route_with_correlation(
        ExecutionEvent event, base::Uuid correlation_id) = 0;
};

}  // namespace vantiro::core
