#pragma once
// The write event the express API sends after a successful create, update,
// upsert, delete, restore or bulk operation: best effort, never delaying or
// failing the write. Without a bus nothing is sent.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json_value.hpp"
#include "core/events/domain_event_bus.hpp"

namespace vantiro::tarnwell {

// "tarnwell.{model}.{operation}" on the topic {model} by actor "tarnwell",
// published by a detached task on the awaiting coroutine's executor; a
// failed publish is one warning and the event is lost. Returns at once.
boost::asio::awaitable<void> publish_write_event(std::shared_ptr<core::DomainEventBus> bus, std::string model_name,
                                                 std::string operation, base::json::JsonValue payload);

}  // namespace vantiro::tarnwell
