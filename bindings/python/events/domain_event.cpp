// DomainEvent: the Python class of the event record.
#include "python/events/domain_event.hpp"
#include "python/events/bus_call.hpp"

#include <fmt/format.h>

#include "python/convert/json.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::py {

// Backs the Python event class in both directions: call arguments become C++ values, and the
// fields of a record become Python objects. The functions share one error rule: a failure leaves a
// Python exception set and returns nullopt or nullptr, so a caller only has to return in turn. The
// getters serve twice, as properties of the class and as the entries of the dict built for
// handlers. An event is not changed in place; the with_ methods wrap a changed copy as a new
// Python object. The argument helpers and the error mapping lie outside the unnamed namespace
// because the bus classes and the bridge use them too.
std::optional<base::Uuid> uuid_argument(PyObject* object, const char* parameter) {
    std::optional<std::string> text = str_argument(object, parameter);
    if (!text) return std::nullopt;
    base::Uuid id;
    std::string fault;
    // On failure `fault` receives the reason, which becomes the tail of the ValueError text; `id`
    // is used only after a successful parse.
    if (!base::Uuid::parse_any(*text, id, &fault)) {
        raise_error(PyExc_ValueError, fmt::format("invalid UUID: {}", fault));
        return std::nullopt;
    }
    return id;
}

// Checks the type before copying, because copy_out needs a real DomainEvent instance. The result
// is a value of its own, so a bus operation that runs with the interpreter lock released does not
// have to reach back into the Python object.
std::optional<core::DomainEvent> publish_event_argument(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(publish_arguments, call, args)) return std::nullopt;
    if (!DomainEventClass::is_instance(args[0])) {
        raise_not_instance(args[0], "DomainEvent");
        // Must come after the raise: the note belongs to the exception that is already pending.
        note_argument("event");
        return std::nullopt;
    }
    return DomainEventClass::copy_out(args[0]);
}

// Adds no error handling of its own: extract_arguments covers a wrong call shape, and
// uuid_argument covers both a non-str value and text that is no UUID.
std::optional<base::Uuid> subscription_id_argument(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(unsubscribe_arguments, call, args)) return std::nullopt;
    return uuid_argument(args[0], "subscription_id");
}

PyObject* raise_event_bus_error(const core::EventBusError& error) {
    return raise_error(PyExc_RuntimeError, error.to_string());
}

namespace {

// Builds a new dict on each call, so a change that Python code makes to the result does not reach
// the event. If one entry fails, the partly filled dict is dropped with its PyRef and the
// exception stays set for the caller.
PyObject* metadata_dict(const core::DomainEvent& e) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : e.metadata) {
        PyRef v = PyRef::steal(py_text(value));
        // PyDict_SetItemString takes a reference of its own rather than stealing one, so `v` must
        // still drop its reference at the end of each turn.
        if (!v || PyDict_SetItemString(dict.get(), key.c_str(), v.get()) != 0) return nullptr;
    }
    // Gives up ownership without a decref; the caller receives the one reference.
    return dict.release();
}

// Each getter returns a new reference, or nullptr with an exception set. Both the property table
// and domain_event_dict rely on this shared signature.
PyObject* get_id(const core::DomainEvent& e) { return py_text(e.id.to_string()); }
PyObject* get_schema_version(const core::DomainEvent& e) { return PyLong_FromUnsignedLong(e.schema_version); }
PyObject* get_correlation_id(const core::DomainEvent& e) { return py_text(e.correlation_id.to_string()); }
// The causation ID is optional, unlike the correlation ID, so its absence shows as None rather
// than as an empty string.
PyObject* get_causation_id(const core::DomainEvent& e) {
    if (!e.causation_id) Py_RETURN_NONE;
    return py_text(e.causation_id->to_string());
}
PyObject* get_timestamp(const core::DomainEvent& e) { return py_text(e.timestamp_text(false)); }
PyObject* get_actor(const core::DomainEvent& e) { return py_text(e.actor); }
PyObject* get_event_type(const core::DomainEvent& e) { return py_text(e.event_type); }
PyObject* get_topic(const core::DomainEvent& e) { return py_text(e.topic); }
PyObject* get_payload(const core::DomainEvent& e) { return json_value_to_py(e.payload); }
PyObject* get_metadata(const core::DomainEvent& e) { return metadata_dict(e); }

// These descriptors are used twice, for parsing the call and for registering the method or
// constructor. Changing the parameters of one means changing the size of the `args` array and the
// indexes in the function that parses with it.
constexpr auto domain_event_new_arguments =
    arguments("DomainEvent", "event_type", "topic", "actor", Parameter{"payload", "None"});
constexpr auto with_correlation_arguments = arguments("with_correlation", "correlation_id");
constexpr auto with_causation_arguments = arguments("with_causation", "causation_id");
constexpr auto with_metadata_arguments = arguments("with_metadata", "key", "value");
constexpr auto tenant_topic_arguments = arguments("tenant_topic", "tenant_id", "event_type");

// Checks the arguments in the order event_type, topic, actor, payload and stops at the first bad
// one, so a call with several faults reports only the earliest. The record is created only once
// all four are converted.
std::optional<core::DomainEvent> domain_event_new(const CallArgs& call) {
    static const char* const names[] = {"event_type", "topic", "actor"};
    PyObject* args[4];
    if (!extract_arguments(domain_event_new_arguments, call, args)) return std::nullopt;
    std::optional<std::string> texts[3];
    for (int i = 0; i < 3; ++i) {
        texts[i] = str_argument(args[i], names[i]);
        if (!texts[i]) return std::nullopt;
    }
    // Starts as an empty object, so leaving `payload` out and passing None give the same event as
    // passing {}.
    base::json::JsonValue payload = base::json::JsonValue::object({});
    if (args[3] != nullptr && args[3] != Py_None) {
        // The comma expression runs left to right: raise the TypeError, attach the argument note
        // to it, then yield nullopt as the return value.
        if (!PyDict_Check(args[3])) return raise_not_instance(args[3], "dict"), note_argument("payload"), std::nullopt;
        std::optional<base::json::JsonValue> converted = event_py_dict_to_json_object(args[3]);
        if (!converted) return std::nullopt;
        payload = std::move(*converted);
    }
    auto made = core::DomainEvent::create(std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]),
                                          std::move(payload));
    // A refusal by the record itself is a RuntimeError, while a wrong argument type caught above
    // is a TypeError.
    if (!made) return raise_error(PyExc_RuntimeError, made.error()), std::nullopt;
    return std::move(*made);
}

// Leaves `e` as it is and wraps the changed copy, so Python code must keep the returned object;
// calling the method and ignoring its result has no effect on the event.
PyObject* with_correlation(const core::DomainEvent& e, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(with_correlation_arguments, call, args)) return nullptr;
    std::optional<base::Uuid> id = uuid_argument(args[0], "correlation_id");
    if (!id) return nullptr;
    return DomainEventClass::wrap(e.with_correlation(*id));
}

PyObject* with_causation(const core::DomainEvent& e, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(with_causation_arguments, call, args)) return nullptr;
    std::optional<base::Uuid> id = uuid_argument(args[0], "causation_id");
    if (!id) return nullptr;
    return DomainEventClass::wrap(e.with_causation(*id));
}

// Converts the key before the value, so when neither is a str the error names `key`. Both strings
// are local copies and can be moved into the new event.
PyObject* with_metadata(const core::DomainEvent& e, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(with_metadata_arguments, call, args)) return nullptr;
    std::optional<std::string> key = str_argument(args[0], "key");
    if (!key) return nullptr;
    std::optional<std::string> value = str_argument(args[1], "value");
    if (!value) return nullptr;
    return DomainEventClass::wrap(e.with_metadata(std::move(*key), std::move(*value)));
}

// Static, so it takes no event: publishers and subscribers can compute the same topic text before
// an event exists. The joining and escaping are left to the core record, which keeps one
// definition of the form.
PyObject* tenant_topic(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(tenant_topic_arguments, call, args)) return nullptr;
    std::optional<std::string> tenant = str_argument(args[0], "tenant_id");
    if (!tenant) return nullptr;
    std::optional<std::string> type = str_argument(args[1], "event_type");
    if (!type) return nullptr;
    return py_text(core::DomainEvent::tenant_topic(*tenant, *type));
}

// Serves both repr() and str(). Payload and metadata are left out, and texts appear without
// quotes, as in `type=order.created, topic=orders, actor=api`.
PyObject* domain_event_repr(const core::DomainEvent& e) {
    return py_text(fmt::format("DomainEvent(id={}, type={}, topic={}, actor={})", e.id.to_string(), e.event_type,
                               e.topic, e.actor));
}

// The functions are template arguments, so each must match the signature its kind of item expects:
// getters take the event, methods take the event and the call, and the static method takes the
// call alone.
const ClassItem domain_event_items[] = {
    DomainEventClass::getter<&get_id>("id", "Unique event ID (UUID string)."),
    DomainEventClass::getter<&get_schema_version>("schema_version", "Schema version for evolution."),
    DomainEventClass::getter<&get_correlation_id>("correlation_id",
                                                  "Correlation ID linking related events (UUID string)."),
    DomainEventClass::getter<&get_causation_id>("causation_id", "Causation ID (UUID string or None)."),
    DomainEventClass::getter<&get_timestamp>("timestamp", "ISO 8601 timestamp of when the event occurred."),
    DomainEventClass::getter<&get_actor>("actor", "Who/what triggered the event."),
    DomainEventClass::getter<&get_event_type>("event_type", "Event type name."),
    DomainEventClass::getter<&get_topic>("topic", "Topic for routing."),
    DomainEventClass::getter<&get_payload>("payload", "Event payload as a Python dict."),
    DomainEventClass::getter<&get_metadata>("metadata", "Additional metadata as a Python dict."),
    DomainEventClass::method<&with_correlation>(
        with_correlation_arguments,
        ""
        "Sets the correlation ID, overriding the default (which equals the event ID)."),
    DomainEventClass::method<&with_causation>(
        with_causation_arguments,
        "Sets the causation ID, indicating which event caused this one."),
    DomainEventClass::method<&with_metadata>(
        with_metadata_arguments,
        "Adds a metadata key-value pair. Returns a new event (immutable pattern)."),
    DomainEventClass::static_method<&tenant_topic>(
        tenant_topic_arguments,
        ""
        "Builds the canonical tenant-scoped topic for a (tenant id, event type) pair.\n\n"
        "Publishers and subscribers of one tenant use the same tenant-prefixed topic on\n"
        "the exact-match in-process bus, so a publish reaches only that tenant's\n"
        "subscribers. Keep the event's `event_type` the bare type and set its topic to\n"
        "this value. The canonical form is the tenant id, a colon and the event type;\n"
        "'%' and ':' inside the tenant id are percent-escaped, so no two pairs collide.\n\n"
        "Example:\n"
        "    topic = DomainEvent.tenant_topic(\"acme\", \"order.created\")\n"
        "    bus.subscribe(topic, handler)\n"
        "    for tenant in (\"acme\", \"globex\"):\n"
        "        bus.publish(DomainEvent(\"order.created\",\n"
        "                                DomainEvent.tenant_topic(tenant, \"order.created\"), \"api\"))\n"
        "    # only the acme event reaches handler"),
};

const PyType_Slot domain_event_slots[] = {
    DomainEventClass::constructor<&domain_event_new>(),
    DomainEventClass::unary_slot<Py_tp_repr, &domain_event_repr>(),
    DomainEventClass::unary_slot<Py_tp_str, &domain_event_repr>(),
};

}  // namespace

// Runs the same getters as the class properties, so a handler that gets the dict sees the values
// that Python code would read from the object. It makes Python objects throughout, so the caller
// must hold the interpreter lock.
PyObject* domain_event_dict(const core::DomainEvent& e) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    using Getter = PyObject* (*)(const core::DomainEvent&);
    // Python dicts keep insertion order, so the order of this table is the order a handler sees
    // when it iterates. A property added to the class does not appear in the dict until it is
    // listed here as well.
    static constexpr std::pair<const char*, Getter> entries[] = {
        {"id", &get_id},
        {"event_type", &get_event_type},
        {"topic", &get_topic},
        {"actor", &get_actor},
        {"schema_version", &get_schema_version},
        {"correlation_id", &get_correlation_id},
        {"causation_id", &get_causation_id},
        {"timestamp", &get_timestamp},
        {"payload", &get_payload},
        {"metadata", &get_metadata},
    };
    for (const auto& [key, get] : entries) {
        PyRef value = PyRef::steal(get(e));
        // The error has to be cleared, not just skipped: otherwise it would still be pending while
        // the next getter calls into Python, and later when the handler itself is called. For
        // example, if the payload cannot be converted, the handler still gets the other nine
        // entries.
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) PyErr_Clear();
    }
    return dict.release();
}

// The constructor descriptor here is the one domain_event_new parses with, so the declared
// signature and the accepted arguments stay the same.
const ClassSpec DomainEventClass::spec = DomainEventClass::make_spec({
    .name = "DomainEvent",
    .doc = "A structured domain event that flows through the event bus.\n\n"
           "Each event has a unique ID, correlation and causation tracking for\n"
           "distributed tracing, a schema version for evolution and an arbitrary\n"
           "JSON payload.\n\n"
           "Args:\n"
           "    event_type: The event type name (e.g. \"order.created\").\n"
           "    topic: The topic for routing.\n"
           "    actor: Who or what triggered the event.\n"
           "    payload: The event payload as a dict.\n\n"
           "Example:\n"
           "    event = DomainEvent(\"order.created\", \"orders\", \"api-gateway\", {\"order_id\": 42})\n"
           "    event = event.with_metadata(\"env\", \"production\")",
    .constructor_arguments = domain_event_new_arguments,
    .subclassable = true,
    .immutable = true,
    .items = {domain_event_items, domain_event_slots},
});

}  // namespace vantiro::py
