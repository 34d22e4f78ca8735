/*
 * Defines a closed set of bus failures as a tagged union: one plain struct per failure holds its
 * details, and EventBusError stores exactly one of them. Code that reports a failure calls a
 * static factory, and code that receives one can branch on the case, compare it, or turn it into
 * text with to_string. Adding a failure touches the enum, the struct, the CaseError argument list,
 * the alias, the factory and the text visitor together.
 */
#pragma once
// EventBusError: the errors of the in-process and NATS event buses (the
// runtime's event router reports them too).
#include <chrono>
#include <cstdint>
#include <string>

#include "base/case_error.hpp"
#include "base/hash/hash.hpp"

namespace vantiro::core {

// Listed in the same order as the case types passed to CaseError below, for example Shutdown
// fourth in both. Add new cases at the same position in both lists so that a kind and its struct
// stay paired.
enum class EventBusErrorKind : std::uint8_t {
    PublishFailed,
    SubscribeFailed,
    SubscriptionNotFound,
    Shutdown,
    Backpressure,
    PayloadTooLarge,
    DeadLettered,
    TlsRequired,
    BackendUnavailable,
    ShutdownTimeout,
};

namespace event_bus_error {
// The case structs live at namespace scope because EventBusError names them as template arguments
// of its own base, before its class body is open. Equality is memberwise, so two errors with
// different message text compare unequal.
struct PublishFailed {
    std::string message;
    friend bool operator==(const PublishFailed&, const PublishFailed&) = default;
};
struct SubscribeFailed {
    std::string message;
    friend bool operator==(const SubscribeFailed&, const SubscribeFailed&) = default;
};
struct SubscriptionNotFound {
    base::Uuid subscription_id;
    friend bool operator==(const SubscriptionNotFound&, const SubscriptionNotFound&) = default;
};
// Carries no data, so two values of it are equal in every case.
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Backpressure {
    std::uint64_t in_flight;
    std::uint64_t capacity;
    friend bool operator==(const Backpressure&, const Backpressure&) = default;
};
struct PayloadTooLarge {
    std::uint64_t size;
    std::uint64_t limit;
    friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
};
// Identifies the event by id and topic only; the payload is not kept in the error.
struct DeadLettered {
    base::Uuid event_id;
    std::string topic;
    std::uint32_t retries;
    friend bool operator==(const DeadLettered&, const DeadLettered&) = default;
};
struct TlsRequired {
    std::string message;
    friend bool operator==(const TlsRequired&, const TlsRequired&) = default;
};
struct BackendUnavailable {
    std::string message;
    friend bool operator==(const BackendUnavailable&, const BackendUnavailable&) = default;
};
// Pairs the time with the number of events still pending, so a caller can tell how much was left
// when the wait ended.
struct ShutdownTimeout {
    std::chrono::nanoseconds duration;
    std::uint64_t pending;
    friend bool operator==(const ShutdownTimeout&, const ShutdownTimeout&) = default;
};
}  // namespace event_bus_error

// The inherited constructors let a bare case struct convert to EventBusError, which the factories
// rely on. The aliases re-export the namespace structs as members, so callers can write
// EventBusError::Backpressure and the lambdas in to_string can name cases unqualified.
class EventBusError
    : public base::CaseError<EventBusErrorKind, event_bus_error::PublishFailed, event_bus_error::SubscribeFailed,
                             event_bus_error::SubscriptionNotFound, event_bus_error::Shutdown,
                             event_bus_error::Backpressure, event_bus_error::PayloadTooLarge,
                             event_bus_error::DeadLettered, event_bus_error::TlsRequired,
                             event_bus_error::BackendUnavailable, event_bus_error::ShutdownTimeout> {
public:
    using CaseError::CaseError;
    using PublishFailed = event_bus_error::PublishFailed;
    using SubscribeFailed = event_bus_error::SubscribeFailed;
    using SubscriptionNotFound = event_bus_error::SubscriptionNotFound;
    using Shutdown = event_bus_error::Shutdown;
    using Backpressure = event_bus_error::Backpressure;
    using PayloadTooLarge = event_bus_error::PayloadTooLarge;
    using DeadLettered = event_bus_error::DeadLettered;
    using TlsRequired = event_bus_error::TlsRequired;
    using BackendUnavailable = event_bus_error::BackendUnavailable;
    using ShutdownTimeout = event_bus_error::ShutdownTimeout;

    static EventBusError publish_failed(std::string message);
    static EventBusError subscribe_failed(std::string message);
    static EventBusError subscription_not_found(base::Uuid subscription_id);
    // Differs only in capitals from the case type Shutdown: this is the function that makes the
    // error, the other is the struct it holds.
    static EventBusError shutdown();
    static EventBusError backpressure(std::uint64_t in_flight, std::uint64_t capacity);
    static EventBusError payload_too_large(std::uint64_t size, std::uint64_t limit);
    static EventBusError dead_lettered(base::Uuid event_id, std::string topic, std::uint32_t retries);
    static EventBusError tls_required(std::string message);
    static EventBusError backend_unavailable(std::string message);
    static EventBusError shutdown_timeout(std::chrono::nanoseconds duration, std::uint64_t pending);

    std::string to_string() const;
};

}  // namespace vantiro::core
