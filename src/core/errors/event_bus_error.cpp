/*
 * Builds each event bus error through a named factory and renders it as one line of text. A
 * factory wraps its arguments in the matching case struct, and the return statement turns that
 * struct into an EventBusError through the constructors inherited from CaseError. to_string later
 * visits the stored case with one lambda per case type, so a case added to the header also needs
 * its lambda here.
 */
#include "core/errors/event_bus_error.hpp"

#include <fmt/format.h>

#include "base/text/number_text.hpp"

namespace vantiro::core {

EventBusError EventBusError::publish_failed(std::string message) { return PublishFailed{std::move(message)}; }
EventBusError EventBusError::subscribe_failed(std::string message) { return SubscribeFailed{std::move(message)}; }
EventBusError EventBusError::subscription_not_found(base::Uuid subscription_id) {
    return SubscriptionNotFound{subscription_id};
}
EventBusError EventBusError::shutdown() { return Shutdown{}; }
// Both arguments have the same type, so a swap would compile; the count comes first.
// backpressure(256, 256) reads "bounded buffer full (256/256)".
EventBusError EventBusError::backpressure(std::uint64_t in_flight, std::uint64_t capacity) {
    return Backpressure{in_flight, capacity};
}
// The offending size comes first, then the limit: (2048, 1024) reads "2048 > 1024 bytes". The
// comparison itself is left to the caller, since nothing here checks that size exceeds limit.
EventBusError EventBusError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
    return PayloadTooLarge{size, limit};
}
EventBusError EventBusError::dead_lettered(base::Uuid event_id, std::string topic, std::uint32_t retries) {
    return DeadLettered{event_id, std::move(topic), retries};
}
EventBusError EventBusError::tls_required(std::string message) { return TlsRequired{std::move(message)}; }
EventBusError EventBusError::backend_unavailable(std::string message) {
    return BackendUnavailable{std::move(message)};
}
EventBusError EventBusError::shutdown_timeout(std::chrono::nanoseconds duration, std::uint64_t pending) {
    return ShutdownTimeout{duration, pending};
}

std::string EventBusError::to_string() const {
    return visit(
        [](const PublishFailed& e) { return fmt::format("publish failed: {}", e.message); },
        [](const SubscribeFailed& e) { return fmt::format("subscribe failed: {}", e.message); },
        [](const SubscriptionNotFound& e) {
            return fmt::format("subscription not found: {}", e.subscription_id.to_string());
        },
        [](const Shutdown&) { return std::string("bus shutdown"); },
        [](const Backpressure& e) {
            return fmt::format("backpressure: bounded buffer full ({}/{})", e.in_flight, e.capacity);
        },
        [](const PayloadTooLarge& e) {
            return fmt::format("payload exceeds backend limit: {} > {} bytes", e.size, e.limit);
        },
        [](const DeadLettered& e) {
            return fmt::format("dead-lettered: event {} on {} after {} retries", e.event_id.to_string(), e.topic,
                               e.retries);
        },
        [](const TlsRequired& e) { return fmt::format("TLS required: {}", e.message); },
        [](const BackendUnavailable& e) { return fmt::format("backend unavailable: {}", e.message); },
        [](const ShutdownTimeout& e) {
            // The duration goes through base::format_duration because the field is a raw
            // nanosecond count, which would be hard to read in a message.
            return fmt::format("shutdown timeout after {} with {} events pending", base::format_duration(e.duration),
                               e.pending);
        });
}

}  // namespace vantiro::core
