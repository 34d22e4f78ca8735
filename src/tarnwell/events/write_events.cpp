/*
 * Builds a domain event for a write and hands it to a detached task, so the caller waits neither
 * for the publish nor for its outcome.
 */
#include "tarnwell/events/write_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

namespace {
constexpr const char* kTarget = "vantiro_tarnwell::express";
}

boost::asio::awaitable<void> publish_write_event(std::shared_ptr<core::DomainEventBus> bus, std::string model_name,
                                                 std::string operation, base::json::JsonValue payload) {
    if (!bus) co_return;
    auto event = core::DomainEvent::create(fmt::format("tarnwell.{}.{}", model_name, operation), model_name, "tarnwell",
                                           std::move(payload));
    if (!event) {
        // No random bytes or no clock: the event cannot be made; the write stands.
        VANTIRO_WARN(kTarget, "failed to create tarnwell write event", diag::str("error", event.error()));
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // The lambda owns the bus and the event, because this coroutine's frame may be gone by the
    // time the task runs; co_spawn keeps the lambda alive until its coroutine ends.
    boost::asio::co_spawn(
        executor,
        [bus = std::move(bus), e = std::move(*event)]() mutable -> boost::asio::awaitable<void> {
            // The result is looked at only to log a failure; there is no caller left to return it
            // to.
            auto r = co_await bus->publish(std::move(e));
            if (!r) VANTIRO_EVENT_FMT(diag::Level::Warn, kTarget, "failed to publish tarnwell write event: {}",
                                      (r.error().to_string()));
        },
        boost::asio::detached);
}

}  // namespace vantiro::tarnwell
