#pragma once
// The bookkeeping of one in-process delivery: a bus counts the deliveries in
// flight, and the guard that travels with each delivery task keeps that count
// right however the task ends (normally, cancelled by a runtime shutdown, or
// by an exception escaping the handler, which it logs).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/hash/hash.hpp"

namespace vantiro::core {

// The in-flight count of a bus and the signal woken whenever it falls.
class InFlightDeliveries {
public:
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
    void begin() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
    // Decrements, then wakes every waiter.
    void end() noexcept;
    // Blocks the calling thread (never a runtime worker) until the count is 0
    // or `timeout` passed; whether it reached 0.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    std::atomic<std::uint64_t> count_{0};
    std::mutex mutex_;
    std::condition_variable idle_;
};

class DeliveryGuard {
public:
    // Counts one delivery of the event `event_id` on `topic` as begun.
    DeliveryGuard(std::string topic, base::Uuid event_id, std::shared_ptr<InFlightDeliveries> in_flight);
    DeliveryGuard(DeliveryGuard&& other) noexcept = default;
    DeliveryGuard& operator=(DeliveryGuard&&) = delete;
    DeliveryGuard(const DeliveryGuard&) = delete;
    // Ends the delivery once: logs the ERROR "event handler panicked; this
    // subscriber did not receive the event" first when `handler_failed` was
    // called, then decrements the count and wakes the waiters.
    ~DeliveryGuard();

    void handler_failed() noexcept { failed_ = true; }

private:
    std::string topic_;
    base::Uuid event_id_;
    std::shared_ptr<InFlightDeliveries> in_flight_;  // null once moved from
    bool failed_ = false;
};

}  // namespace vantiro::core
