// EventBridge: routes lifecycle events, given as dicts, onto the bus of an
// InMemoryEventBus as domain events.
#include <Python.h>

#include <fmt/format.h>

#include "core/events/event_bridge.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/core/arguments.hpp"
#include "python/events/domain_event.hpp"
#include "python/events/in_memory_event_bus.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Turns a lifecycle event given as a Python dict into a typed core event and publishes it on an
// in-memory bus. The constructor takes shares of the bus and of its runtime, so a bridge does not
// depend on the Python bus object staying alive. A routing call first reads the whole dict into
// C++ values, then runs a coroutine on the shared runtime and blocks until it ends. Bad input
// therefore raises before anything is published, and an error from the bus comes back as
// RuntimeError.
struct EventBridgeValue {
    std::shared_ptr<core::InMemoryEventBus> bus;
    async::GuardedRuntime runtime;
};

struct EventBridgeClass : ClassDef<EventBridgeClass, EventBridgeValue> {
    static const ClassSpec spec;
};

constexpr auto bridge_new_arguments = arguments("EventBridge", "bus");
constexpr auto route_arguments = arguments("route_execution_event", "event_dict");

// Accepts only an InMemoryEventBus instance, since the bridge needs the C++ bus inside it; another
// Python object with a publish method is refused with TypeError.
std::optional<EventBridgeValue> bridge_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(bridge_new_arguments, call, args)) return std::nullopt;
    if (!InMemoryEventBusClass::is_instance(args[0])) {
        raise_not_instance(args[0], "InMemoryEventBus");
        note_argument("bus");
        return std::nullopt;
    }
    // Declared before the pointer and kept to the end of the function: `bus` points into the
    // Python object and is used up to the return statement, where the shared pointer is copied
    // out.
    BorrowGuard guard;
    const InMemoryEventBusValue* bus = InMemoryEventBusClass::shared_argument(args[0], guard);
    if (bus == nullptr) return std::nullopt;
    // Taking a share of the runtime can fail, and then no bridge is made. With it, events run on
    // the same runtime as the bus's own calls.
    auto shared = bus->runtime.share();
    if (!shared) return raise_error(PyExc_RuntimeError, shared.error().message), std::nullopt;
    return EventBridgeValue{bus->bus, std::move(*shared)};
}

// A required key of the event dict: nullptr with ValueError when absent.
PyObject* required(PyObject* dict, const char* key) {
    // The result is a borrowed reference: callers must not decref it, and it lasts only as long as
    // the dict keeps the entry. The second test below avoids replacing an exception that is
    // already pending with the "missing" message.
    PyObject* value = PyDict_GetItemString(dict, key);
    if (value == nullptr && !PyErr_Occurred()) raise_error(PyExc_ValueError, fmt::format("missing required key: {}", key));
    return value;
}

// Copies the text out of the str object by length, so a NUL character inside it does not cut it
// short. The conversion fails for text that has no UTF-8 form, such as a lone surrogate, and
// leaves Python's exception set.
std::optional<std::string> text_key(PyObject* dict, const char* key) {
    PyObject* value = required(dict, key);
    if (value == nullptr) return std::nullopt;
    if (!PyUnicode_Check(value)) return raise_not_instance(value, "str"), std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Takes ints only, so 5.0 is a TypeError; True passes as 1 because bool is a subclass of int. A
// negative number or one above 2^64 - 1 raises Python's OverflowError.
std::optional<std::uint64_t> count_key(PyObject* dict, const char* key) {
    PyObject* value = required(dict, key);
    if (value == nullptr) return std::nullopt;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(value);
    // The error value is also a legal count: 2^64 - 1 converts to the same bits. Only a pending
    // exception tells the two apart.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Limits the count before multiplying, so the signed 64-bit nanosecond value cannot overflow. 1500
// ms becomes 1,500,000,000 ns; anything above 9,223,372,036,854 ms (about 292 years) is held at
// that limit instead of raising.
std::optional<std::chrono::nanoseconds> millis_key(PyObject* dict, const char* key) {
    auto ms = count_key(dict, key);
    if (!ms) return std::nullopt;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000u;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(*ms, kMax)) * 1'000'000);
}

// Reads `type` first, then just the keys that type needs, in a fixed order; the first missing or
// wrong one decides the exception. Extra keys are ignored.
std::optional<core::ExecutionEvent> execution_event(PyObject* dict) {
    PyObject* type = PyDict_GetItemString(dict, "type");
    if (type == nullptr) {
        if (!PyErr_Occurred()) raise_error(PyExc_ValueError, "event dict must have a 'type' key");
        return std::nullopt;
    }
    if (!PyUnicode_Check(type)) return raise_not_instance(type, "str"), std::nullopt;
    const char* name = PyUnicode_AsUTF8(type);
    if (name == nullptr) return std::nullopt;
    const std::string_view t(name);
    if (t == "WorkflowStarted") {
        auto run_id = text_key(dict, "run_id");
        if (!run_id) return std::nullopt;
        auto count = count_key(dict, "node_count");
        if (!count) return std::nullopt;
        return core::WorkflowStartedEvent{std::move(*run_id), *count};
    }
    // The three node events share their first two keys, so these are read once before the types
    // part. A NodeFailed dict lacking both `type_name` and `error` therefore reports `type_name`.
    if (t == "NodeStarted" || t == "NodeCompleted" || t == "NodeFailed") {
        auto node_id = text_key(dict, "node_id");
        if (!node_id) return std::nullopt;
        auto type_name = text_key(dict, "type_name");
        if (!type_name) return std::nullopt;
        if (t == "NodeStarted") return core::NodeStartedEvent{std::move(*node_id), std::move(*type_name)};
        if (t == "NodeCompleted") {
            auto duration = millis_key(dict, "duration_ms");
            if (!duration) return std::nullopt;
            return core::NodeCompletedEvent{std::move(*node_id), std::move(*type_name), *duration};
        }
        auto error = text_key(dict, "error");
        if (!error) return std::nullopt;
        return core::NodeFailedEvent{std::move(*node_id), std::move(*type_name), std::move(*error)};
    }
    if (t == "WorkflowCompleted") {
        auto run_id = text_key(dict, "run_id");
        if (!run_id) return std::nullopt;
        auto duration = millis_key(dict, "duration_ms");
        if (!duration) return std::nullopt;
        auto executed = count_key(dict, "nodes_executed");
        if (!executed) return std::nullopt;
        return core::WorkflowCompletedEvent{std::move(*run_id), *duration, *executed};
    }
    // Reached only when no name matched. The comparison is exact, so "workflowstarted" ends here
    // too.
    raise_error(PyExc_ValueError, fmt::format("unknown execution event type: {}", t));
    return std::nullopt;
}

// Takes both parameters by value on purpose: they live in the coroutine frame, so the bus and the
// event that the core call uses last until the operation ends, whatever happens to the caller's
// variables.
boost::asio::awaitable<base::Result<base::Unit, core::EventBusError>> route(std::shared_ptr<core::InMemoryEventBus> bus,
                                                                           core::ExecutionEvent event) {
    co_return co_await core::route_execution_event(*bus, event);
}

PyObject* bridge_route(const EventBridgeValue& v, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(route_arguments, call, args)) return nullptr;
    if (!PyDict_Check(args[0])) {
        raise_not_instance(args[0], "dict");
        return note_argument("event_dict");
    }
    // All dict access ends here. The coroutine gets plain C++ values and needs no interpreter
    // lock.
    std::optional<core::ExecutionEvent> event = execution_event(args[0]);
    if (!event) return nullptr;
    auto runtime = v.runtime.handle();
    if (!runtime) return raise_error(PyExc_RuntimeError, runtime.error().message);
    // Waits for the publish to finish, then makes the Python result from its outcome. The lambda
    // touches Python objects, so this step needs the interpreter lock, unlike the coroutine.
    return block_on_and_convert(
        **runtime, engine_call(route(v.bus, std::move(*event))),
        [](base::Result<base::Unit, core::EventBusError> out) -> PyObject* {
            if (!out) return raise_event_bus_error(out.error());
            Py_RETURN_NONE;
        },
        BridgeForm::outside_runtime);
}

// The doubled braces are fmt's escape for literal ones, giving for example `EventBridge {
// bus_subscriptions: 2 }`. The count is read from the shared bus at each call, so it includes
// subscriptions made directly on the bus.
PyObject* bridge_repr(const EventBridgeValue& v) {
    return py_text(fmt::format("EventBridge {{ bus_subscriptions: {} }}", v.bus->subscription_count()));
}

// The keys listed in this help text mirror the branches of execution_event; a new event type or
// key has to be added in both places.
const ClassItem bridge_items[] = {
    EventBridgeClass::method<&bridge_route>(
        route_arguments,
        ""
        "Routes an execution event through the bridge.\n\n"
        "The event dict must have a \"type\" key with one of \"WorkflowStarted\",\n"
        "\"NodeStarted\", \"NodeCompleted\", \"NodeFailed\", \"WorkflowCompleted\", and the keys\n"
        "its type requires:\n"
        "    WorkflowStarted: run_id (str), node_count (int)\n"
        "    NodeStarted: node_id (str), type_name (str)\n"
        "    NodeCompleted: node_id (str), type_name (str), duration_ms (int)\n"
        "    NodeFailed: node_id (str), type_name (str), error (str)\n"
        "    WorkflowCompleted: run_id (str), duration_ms (int), nodes_executed (int)\n\n"
        "Raises:\n"
        "    ValueError: If the event dict is invalid.\n"
        "    RuntimeError: If the bus publish fails."),
};

const PyType_Slot bridge_slots[] = {
    EventBridgeClass::constructor<&bridge_new>(),
    EventBridgeClass::unary_slot<Py_tp_repr, &bridge_repr>(),
    EventBridgeClass::unary_slot<Py_tp_str, &bridge_repr>(),
};

}  // namespace

const ClassSpec EventBridgeClass::spec = EventBridgeClass::make_spec({
    .name = "EventBridge",
    .doc = "Bridge that converts ExecutionEvents into DomainEvents and publishes them.\n\n"
           "This connects the workflow execution lifecycle to the event bus, so that\n"
           "downstream systems can react to workflow events.\n\n"
           "Args:\n    bus: An InMemoryEventBus to publish events to.\n\n"
           "Example:\n"
           "    bus = InMemoryEventBus()\n"
           "    bridge = EventBridge(bus)\n"
           "    bridge.route_execution_event({\"type\": \"WorkflowStarted\", \"run_id\": \"run-1\", \"node_count\": 5})",
    .constructor_arguments = bridge_new_arguments,
    .release_lock_released = true,
    .items = {bridge_items, bridge_slots},
});

// The class lives in the unnamed namespace, so module setup can reach it only through this
// function.
bool add_event_bridge_class(PyObject* module) { return add_class<EventBridgeClass>(module); }

}  // namespace vantiro::py
