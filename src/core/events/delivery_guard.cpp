// The in-flight bookkeeping of in-process deliveries.
#include "core/events/delivery_guard.hpp"

#include "base/diag/event.hpp"

namespace vantiro::core {

namespace {
constexpr std::string_view kTarget = "vantiro_core::event_bus";
}

void InFlightDeliveries::end() noexcept {
    // The decrement comes before the wake-up, so a woken waiter that reads
    // the count sees it.
    count_.fetch_sub(1, std::memory_order_acq_rel);
    { std::lock_guard lock(mutex_); }
    idle_.notify_all();
}

bool InFlightDeliveries::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return count() == 0; });
}

DeliveryGuard::DeliveryGuard(std::string topic, base::Uuid event_id, std::shared_ptr<InFlightDeliveries> in_flight)
    : topic_(std::move(topic)), event_id_(event_id), in_flight_(std::move(in_flight)) {
    in_flight_->begin();
}

DeliveryGuard::~DeliveryGuard() {
    if (!in_flight_) return;
    if (failed_) {
        const std::string id = event_id_.to_string();
        VANTIRO_ERROR(kTarget, "event handler panicked; this subscriber did not receive the event",
                      diag::str("topic", topic_), diag::str("event_id", id));
    }
    in_flight_->end();
}

}  // namespace vantiro::core
