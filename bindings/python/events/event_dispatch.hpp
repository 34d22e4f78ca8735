#pragma once
// Delivery of domain events to Python callbacks, shared by every Python
// subscription of the process (in-process and NATS buses alike).
//
// A Python subscription is a `PythonEventHandler`: its only work is to offer
// (callback, event) to one process-wide bounded first-in first-out queue
// without waiting. One dispatcher thread, "vantiro-eventbus-dispatch",
// started on the first offer, takes the jobs one by one, takes the
// interpreter lock, builds the event's dict form and calls the callback. A
// full queue sheds the newest job (a WARN on the first and every 1000th shed
// job); a raising callback is logged ("Python event handler error: {}") and
// the next job is taken. The capacity is VANTIRO_EVENTBUS_CHANNEL_CAPACITY,
// read once at start (1024 when unset, unparsable or 0; at most 1048576).
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/events/domain_event.hpp"
#include "core/events/domain_event_bus.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// What a delivery reports back to a caller that waits for it: the callback
// returned (delivered), raised (failed), or the job never reached it (shed:
// queue full or closed, dispatcher disabled, interpreter exiting).
enum class DispatchOutcome : std::uint8_t { delivered, failed, shed };
using DispatchDone = std::function<void(DispatchOutcome)>;

// Offers one job; never blocks (but for the one-time start). `done`, when
// given, is called exactly once with the outcome, on the dispatcher thread or
// (for a shed job) on the calling thread, without the interpreter lock.
void dispatch_to_python(std::shared_ptr<const PyObjectHandle> callback, core::DomainEvent event,
                        DispatchDone done = nullptr);

// The engine handler of one Python subscription: offers each event with
// `callback` (any object; not checked for being callable) and completes at
// once. Requires the interpreter lock.
std::shared_ptr<const core::EventHandler> python_event_handler(PyObject* callback);

// The capacity a value of VANTIRO_EVENTBUS_CHANNEL_CAPACITY asks for, and
// whether it had to be clamped.
struct ChannelCapacity {
    std::size_t capacity;
    bool clamped;
    std::uint64_t requested;
};
ChannelCapacity parse_channel_capacity(const char* value);

// Jobs shed so far in the process.
std::uint64_t dispatch_dropped_total() noexcept;

}  // namespace vantiro::py
