// InMemoryEventBus: the in-process bus from Python. Publish, subscribe and
// unsubscribe run on the bus's own runtime with the interpreter lock
// released (a caller inside any runtime waits on a helper thread); the count
// and the shutdown never wait.
#include "python/events/in_memory_event_bus.hpp"

#include <fmt/format.h>

#include "python/events/bus_call.hpp"
#include "python/core/arguments.hpp"
#include "python/events/domain_event.hpp"
#include "python/events/event_dispatch.hpp"
#include "python/infra/support.hpp"

namespace vantiro::py {
namespace {

// Blocks the caller until the bus operation has run on this object's own runtime. `v.bus` goes
// along as the owner held with the operation. A bus error becomes RuntimeError, so `convert` sees
// only a successful value.
template <class T, class Convert>
PyObject* run(const InMemoryEventBusValue& v, boost::asio::awaitable<base::Result<T, core::EventBusError>> op,
              Convert convert) {
    return run_bus_call<T>(v.runtime, v.bus, std::move(op), convert);
}

// Takes no parameters. `bus_new` parses with this spec and the class spec below names it too, so
// both change together.
constexpr ArgumentSpec bus_new_arguments{"InMemoryEventBus"};

// On nullopt a Python exception is already set. Arguments are checked first, so a bad call ends
// before a runtime is created.
std::optional<InMemoryEventBusValue> bus_new(const CallArgs& call) {
    if (!extract_arguments(bus_new_arguments, call, {})) return std::nullopt;
    // Every Python bus object gets a runtime of its own, made before the bus so that a failure
    // leaves nothing half built.
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to create the event bus runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    return InMemoryEventBusValue{core::InMemoryEventBus::create(), async::GuardedRuntime(std::move(*runtime))};
}

// Returning None does not show that a callback ran: a Python handler only offers the event to the
// dispatch queue, and passes no `done`. An event shed by a full queue therefore raises nothing
// here.
PyObject* bus_publish(const InMemoryEventBusValue& v, const CallArgs& call) {
    std::optional<core::DomainEvent> event = publish_event_argument(call);
    if (!event) return nullptr;
    return run<base::Unit>(v, v.bus->publish(std::move(*event)), &py_none);
}

// Only the topic is checked. A callback that cannot be called is accepted here and fails later, on
// the dispatcher thread, where the error is logged.
PyObject* bus_subscribe(const InMemoryEventBusValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(subscribe_arguments, call, args)) return nullptr;
    std::optional<std::string> topic = str_argument(args[0], "topic");
    if (!topic) return nullptr;
    // A Python handler only queues the event for the dispatcher thread, so
    // publish runs it in place.
    auto subscribe = [](std::shared_ptr<core::InMemoryEventBus> bus, std::string topic,
                        std::shared_ptr<const core::EventHandler> handler)
        -> boost::asio::awaitable<base::Result<base::Uuid, core::EventBusError>> {
        // Bus, topic and handler are by-value parameters, so they live in the coroutine frame
        // until it ends. A capture would live in the lambda object instead, which the frame does
        // not keep alive.
        co_return bus->subscribe_immediate_now(std::move(topic), std::move(handler));
    };
    // The handler is built while the interpreter lock is still held, as `python_event_handler`
    // requires; `run` then waits with the lock released.
    return run<base::Uuid>(v, subscribe(v.bus, std::move(*topic), python_event_handler(args[1])), &py_uuid_text);
}

// A malformed id raises ValueError before the bus is asked. Jobs already in the dispatch queue
// hold their own reference to the callback, so it may still be called after this returns.
PyObject* bus_unsubscribe(const InMemoryEventBusValue& v, const CallArgs& call) {
    std::optional<base::Uuid> id = subscription_id_argument(call);
    if (!id) return nullptr;
    return run<base::Unit>(v, v.bus->unsubscribe(*id), &py_none);
}

PyObject* bus_subscription_count(const InMemoryEventBusValue& v) {
    return PyLong_FromUnsignedLongLong(v.bus->subscription_count());
}
// Gives the same number as `subscription_count`. Python falls back on length for truth tests, so a
// bus with 0 subscriptions counts as false.
Py_ssize_t bus_len(const InMemoryEventBusValue& v) { return static_cast<Py_ssize_t>(v.bus->subscription_count()); }

// Acts on the bus alone: the runtime stays, and events already queued for the dispatcher thread
// are not withdrawn.
PyObject* bus_shutdown(const InMemoryEventBusValue& v) {
    v.bus->shutdown_now();
    Py_RETURN_NONE;
}
PyObject* bus_is_shutdown(const InMemoryEventBusValue& v) { return PyBool_FromLong(v.bus->is_shutdown() ? 1 : 0); }

// Count and flag are read by separate calls, so another thread may change the bus between them.
// fmt writes the flag in lower case, as in `InMemoryEventBus(subscriptions=2, shutdown=false)`.
PyObject* bus_repr(const InMemoryEventBusValue& v) {
    return py_text(fmt::format("InMemoryEventBus(subscriptions={}, shutdown={})", v.bus->subscription_count(),
                               v.bus->is_shutdown()));
}

// `subscribe_arguments` is also what `bus_subscribe` parses with, so a parameter changed there
// affects both the method's entry and its `args` array of 2.
const ClassItem bus_items[] = {
    InMemoryEventBusClass::method<&bus_publish>(
        publish_arguments,
        ""
        "Publishes an event to the bus.\n\n"
        "All subscribers whose topic matches the event's topic will be notified.\n\n"
        "Args:\n    event: A DomainEvent to publish.\n\n"
        "Raises:\n    RuntimeError: If the bus has been shut down."),
    InMemoryEventBusClass::method<&bus_subscribe>(
        subscribe_arguments,
        ""
        "Subscribes a Python callback to events on the given topic.\n\n"
        "The callback receives a single dict argument with the event's fields: id,\n"
        "event_type, topic, actor, schema_version, correlation_id, causation_id,\n"
        "timestamp, payload, metadata.\n\n"
        "Args:\n"
        "    topic: The topic pattern to subscribe to (exact match).\n"
        "    callback: A Python callable that accepts a single dict argument.\n\n"
        "Returns:\n    A subscription ID string (UUID) for later unsubscribe.\n\n"
        "Raises:\n    RuntimeError: If the bus has been shut down."),
    InMemoryEventBusClass::method<&bus_unsubscribe>(
        unsubscribe_arguments,
        ""
        "Unsubscribes a handler by its subscription ID.\n\n"
        "Args:\n    subscription_id: The UUID string returned by subscribe().\n\n"
        "Raises:\n"
        "    ValueError: If the subscription_id is not a valid UUID.\n"
        "    RuntimeError: If the subscription was not found."),
    InMemoryEventBusClass::method<&bus_subscription_count>(
        "subscription_count", "Returns the number of active subscriptions."),
    InMemoryEventBusClass::method<&bus_shutdown>(
        "shutdown", "Shuts down the bus, preventing further publish and subscribe operations."),
    InMemoryEventBusClass::method<&bus_is_shutdown>(
        "is_shutdown", "Returns True if the bus has been shut down."),
};

const PyType_Slot bus_slots[] = {
    InMemoryEventBusClass::constructor<&bus_new>(),
    InMemoryEventBusClass::unary_slot<Py_tp_repr, &bus_repr>(),
    InMemoryEventBusClass::unary_slot<Py_tp_str, &bus_repr>(),
    InMemoryEventBusClass::length_slot<&bus_len>(),
};

}  // namespace

// The dispatcher thread is shared by the whole process, so a slow callback on one bus also delays
// the callbacks of other buses.
const ClassSpec InMemoryEventBusClass::spec = InMemoryEventBusClass::make_spec({
    .name = "InMemoryEventBus",
    .doc = "An in-memory event bus for publishing and subscribing to domain events.\n\n"
           "Subscriptions use exact topic matching. Handler dispatch is fully\n"
           "concurrent: every matching subscription gets the event in a task of its own,\n"
           "and Python callbacks are called one at a time by the event-bus dispatcher thread.\n\n"
           "Example:\n"
           "    def handler(event):\n"
           "        print(event[\"event_type\"])\n\n"
           "    bus = InMemoryEventBus()\n"
           "    sub_id = bus.subscribe(\"orders\", handler)\n"
           "    bus.publish(DomainEvent(\"order.created\", \"orders\", \"api\", {\"order_id\": 1}))\n"
           "    bus.unsubscribe(sub_id)",
    .constructor_arguments = bus_new_arguments,
    .release_lock_released = true,
    .items = {bus_items, bus_slots},
});

}  // namespace vantiro::py
