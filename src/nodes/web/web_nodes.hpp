#pragma once
// The live-connection members of the HTTP family: WebScrapingNode (fetch
// and select), WebhookNode (one inbound request) and WebSocketNode (one
// WebSocket action per execution).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_web_scraping_factory();
std::unique_ptr<core::NodeFactory> make_webhook_factory();
std::unique_ptr<core::NodeFactory> make_websocket_factory();

void register_web_scraping(core::NodeRegistry& registry);
void register_webhook(core::NodeRegistry& registry);
void register_websocket(core::NodeRegistry& registry);

namespace web {
// The standard reason phrase of an HTTP status code, or "<unknown status
// code>".
std::string_view status_reason(long status);
// A time limit in milliseconds as a duration (whole seconds and the rest in
// nanoseconds), saturating at the largest the clock can count.
std::chrono::nanoseconds duration_of_ms(std::uint64_t ms);
}  // namespace web

}  // namespace vantiro::nodes
