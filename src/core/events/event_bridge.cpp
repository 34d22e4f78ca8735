// Lifecycle events of runs as domain events.
#include "core/events/event_bridge.hpp"

namespace vantiro::core {
namespace asio = boost::asio;
namespace json = base::json;

namespace {

json::JsonValue text(std::string s) { return json::JsonValue::string(std::move(s)); }
json::JsonValue count(std::uint64_t n) { return json::JsonValue::number(json::Number::from_u64(n)); }
// Whole milliseconds, cut and not rounded: 1'999'999 ns gives 1. Zero and negative durations give
// 0, and testing the sign before the cast keeps a negative count from wrapping to a huge number.
json::JsonValue millis(std::chrono::nanoseconds d) {
    return count(d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u);
}

struct Converted {
    const char* name;
    json::JsonValue::Object payload;  // in key order
};

// Picks the branch by type at compile time. The last branch takes whatever alternative is left, so
// a new event type would land there and either fail to compile or go out as "workflow.completed";
// give it its own branch. List fields in key order.
Converted convert(const ExecutionEvent& event) {
    return std::visit(
        [](const auto& e) -> Converted {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, WorkflowStartedEvent>) {
                return {"workflow.started", {{"node_count", count(e.node_count)}, {"run_id", text(e.run_id)}}};
            } else if constexpr (std::is_same_v<E, NodeStartedEvent>) {
                return {"node.started", {{"node_id", text(e.node_id)}, {"type_name", text(e.type_name)}}};
            } else if constexpr (std::is_same_v<E, NodeCompletedEvent>) {
                return {"node.completed",
                        {{"duration_ms", millis(e.duration)},
                         {"node_id", text(e.node_id)},
                         {"type_name", text(e.type_name)}}};
            } else if constexpr (std::is_same_v<E, NodeFailedEvent>) {
                return {"node.failed",
                        {{"error", text(e.error)}, {"node_id", text(e.node_id)}, {"type_name", text(e.type_name)}}};
            } else {
                return {"workflow.completed",
                        {{"duration_ms", millis(e.duration)},
                         {"nodes_executed", count(e.nodes_executed)},
                         {"run_id", text(e.run_id)}}};
            }
        },
        event);
}

}  // namespace

base::Result<DomainEvent, std::string> lifecycle_domain_event(const ExecutionEvent& event,
                                                              std::optional<base::Uuid> correlation_id) {
    Converted converted = convert(event);
    // The same name serves as event type and topic, so a subscriber chooses a kind of lifecycle
    // event by its topic.
    auto made = DomainEvent::create(converted.name, converted.name, "vantiro-runtime",
                                    json::JsonValue::object(std::move(converted.payload)));
    // Without a given id the event keeps its own id as correlation id, as set by create.
    if (made && correlation_id) made->correlation_id = *correlation_id;
    return made;
}

// `bus` and `event` are held by reference, so both must live until the awaited operation
// completes.
asio::awaitable<base::Result<base::Unit, EventBusError>> route_execution_event(
    DomainEventBus& bus, const ExecutionEvent& event, std::optional<base::Uuid> correlation_id) {
    auto made = lifecycle_domain_event(event, correlation_id);
    // If the event can't be built, the bus is not called and the cause is reported as a publish
    // failure.
    if (!made) co_return base::unexpected(EventBusError::publish_failed(std::move(made).error()));
    co_return co_await bus.publish(std::move(*made));
}

// Takes the event by value, so it lives in this coroutine's frame and the reference passed on
// stays valid across suspension.
asio::awaitable<base::Result<base::Unit, EventBusError>> EventBridge::route_with_correlation(
    ExecutionEvent event, base::Uuid correlation_id) {
    co_return co_await core::route_execution_event(*bus_, event, correlation_id);
}

asio::awaitable<base::Result<base::Unit, EventBusError>> EventBridge::route_execution_event(
    const ExecutionEvent& event) {
    // The `core::` prefix is needed: unqualified, the name would find this member function instead
    // of the free one. Here the caller must keep `event` alive until completion.
    co_return co_await core::route_execution_event(*bus_, event, std::nullopt);
}

}  // namespace vantiro::core
