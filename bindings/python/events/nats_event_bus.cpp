// NatsEventBus: the NATS JetStream bus from Python, with the surface of
// InMemoryEventBus. Its callbacks run on the process's one dispatcher thread;
// a message is acknowledged only after its callback returned, and NAKed (so
// redelivered within max_redeliveries, then dead-lettered) when the callback
// raised or the dispatch queue shed it.
#include <Python.h>

#include <cmath>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/race.hpp"
#include "base/async/spawn.hpp"
#include "events_nats/nats_event_bus.hpp"
#include "python/areas.hpp"
#include "python/events/bus_call.hpp"
#include "python/core/arguments.hpp"
#include "base/text/number_text.hpp"
#include "base/time/duration.hpp"
#include "python/core/durations.hpp"
#include "python/events/domain_event.hpp"
#include "python/events/event_dispatch.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

namespace asio = boost::asio;
using events_nats::DomainHandlerError;
using events_nats::NatsEventBus;

struct NatsEventBusValue {
    std::shared_ptr<NatsEventBus> bus;
    async::GuardedRuntime runtime;

    NatsEventBusValue(std::shared_ptr<NatsEventBus> b, async::GuardedRuntime r)
        : bus(std::move(b)), runtime(std::move(r)) {}
    NatsEventBusValue(NatsEventBusValue&&) noexcept = default;
    // Shuts the bus down with its drain time-out (the class releases values
    // with the interpreter lock released).
    ~NatsEventBusValue() {
        if (!bus || bus->is_shutdown()) return;
        auto handle = runtime.handle();
        if (!handle) return;
        std::shared_ptr<NatsEventBus> b = bus;
        auto op = [](std::shared_ptr<NatsEventBus> b) -> asio::awaitable<void> { (void)co_await b->shutdown(); };
        try {
            if (async::inside_runtime()) {
                async::spawn(**handle, op(b));
            } else {
                async::block_on(**handle, op(b));
            }
        } catch (...) {
        }
    }
};

struct NatsEventBusClass : ClassDef<NatsEventBusClass, NatsEventBusValue> {
    static const ClassSpec spec;
};

// A duration argument in seconds; nullopt with ValueError (or the
// conversion's error) set.
std::optional<std::chrono::nanoseconds> seconds_argument(PyObject* object, const char* parameter) {
    const double seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) return note_argument(parameter), std::nullopt;
    switch (seconds_problem(seconds)) {
        case SecondsProblem::none: break;
        case SecondsProblem::not_finite_or_negative:
            raise_error(PyExc_ValueError, fmt::format("timeout seconds must be a finite, non-negative number (got {})",
                                                      base::plain_float_text(seconds)));
            return std::nullopt;
        case SecondsProblem::too_big:
            raise_error(PyExc_ValueError, fmt::format("timeout seconds too large (got {})", base::plain_float_text(seconds)));
            return std::nullopt;
    }
    return base::Duration::from_seconds(seconds).to_chrono();
}

template <class T, class Convert>
PyObject* run(const NatsEventBusValue& v, asio::awaitable<base::Result<T, core::EventBusError>> op, Convert convert) {
    return run_bus_call<T>(v.runtime, v.bus, std::move(op), convert);
}

constexpr auto nats_new_arguments =
    arguments("NatsEventBus", "url", Parameter{"stream", "None", keyword_only},
              Parameter{"allow_plaintext", "False", keyword_only}, Parameter{"publish_buffer", "None", keyword_only},
              Parameter{"backpressure_timeout_secs", "None", keyword_only},
              Parameter{"max_redeliveries", "None", keyword_only}, Parameter{"shutdown_drain_secs", "None", keyword_only},
              Parameter{"connect_timeout_secs", "None", keyword_only});
constexpr auto nats_shutdown_arguments = arguments("shutdown", Parameter{"timeout_secs", "None"});

std::optional<NatsEventBusValue> nats_new(const CallArgs& call) {
    static const char* const names[] = {"url", "stream", "allow_plaintext", "publish_buffer",
                                        "backpressure_timeout_secs", "max_redeliveries", "shutdown_drain_secs",
                                        "connect_timeout_secs"};
    PyObject* args[8];
    if (!extract_arguments(nats_new_arguments, call, args)) return std::nullopt;
    events_nats::NatsEventBusConfig config;
    std::optional<std::string> url = str_argument(args[0], "url");
    if (!url) return std::nullopt;
    config.url = std::move(*url);
    if (args[1] != nullptr && args[1] != Py_None) {
        auto stream = str_argument(args[1], "stream");
        if (!stream) return std::nullopt;
        config.stream = std::move(*stream);
    }
    if (args[2] != nullptr) {
        auto allow = bool_argument(args[2], "allow_plaintext");
        if (!allow) return std::nullopt;
        config.require_tls = !*allow;
    }
    if (args[3] != nullptr && args[3] != Py_None) {
        auto n = u64_argument(args[3], "publish_buffer");
        if (!n) return std::nullopt;
        config.publish_buffer = *n;
    }
    if (args[5] != nullptr && args[5] != Py_None) {
        auto n = u32_argument(args[5], "max_redeliveries");
        if (!n) return std::nullopt;
        config.max_redeliveries = *n;
    }
    // The durations in the order backpressure, shutdown drain, connect.
    const std::pair<int, std::chrono::nanoseconds*> durations[] = {
        {4, &config.backpressure_timeout}, {6, &config.shutdown_drain}, {7, &config.connect_timeout}};
    for (const auto& [index, target] : durations) {
        if (args[index] == nullptr || args[index] == Py_None) continue;
        auto d = seconds_argument(args[index], names[index]);
        if (!d) return std::nullopt;
        *target = *d;
    }
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to create the event bus runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    async::GuardedRuntime guarded(std::move(*runtime));
    auto handle = guarded.handle();
    std::optional<std::shared_ptr<NatsEventBus>> bus;
    PyObject* ok = block_on_and_convert(
        **handle, engine_call(NatsEventBus::connect(std::move(config))),
        [&bus](base::Result<std::shared_ptr<NatsEventBus>, core::EventBusError> out) -> PyObject* {
            if (!out) return raise_event_bus_error(out.error());
            bus = std::move(*out);
            Py_RETURN_NONE;
        },
        BridgeForm::outside_runtime);
    if (ok == nullptr) {
        run_with_lock_released([&] { guarded.release(); });
        return std::nullopt;
    }
    Py_DECREF(ok);
    return NatsEventBusValue(std::move(*bus), std::move(guarded));
}

PyObject* nats_publish(const NatsEventBusValue& v, const CallArgs& call) {
    std::optional<core::DomainEvent> event = publish_event_argument(call);
    if (!event) return nullptr;
    return run<base::Unit>(v, v.bus->publish(std::move(*event)), &py_none);
}

// The durable handler of a Python subscription: waits for the callback on
// the dispatcher thread and reports its outcome to the broker.
std::shared_ptr<const events_nats::DomainEventHandler> python_durable_handler(PyObject* callback) {
    auto holder = std::make_shared<const PyObjectHandle>(PyObjectHandle::from_borrowed(callback));
    return std::make_shared<const events_nats::DomainEventHandler>(
        [holder](core::DomainEvent event) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            struct Slot {
                async::CancellationToken done;
                std::atomic<DispatchOutcome> outcome{DispatchOutcome::shed};
            };
            auto slot = std::make_shared<Slot>();
            dispatch_to_python(holder, std::move(event), [slot](DispatchOutcome outcome) {
                slot->outcome.store(outcome);
                slot->done.cancel();
            });
            co_await async::cancelled(slot->done);
            switch (slot->outcome.load()) {
                case DispatchOutcome::delivered: co_return base::Unit{};
                case DispatchOutcome::failed:
                    co_return base::unexpected(DomainHandlerError{DomainHandlerError::Kind::Retry, "Python callback raised"});
                case DispatchOutcome::shed: break;
            }
            co_return base::unexpected(
                DomainHandlerError{DomainHandlerError::Kind::Retry, "event-bus dispatch queue shed the event"});
        });
}

PyObject* nats_subscribe(const NatsEventBusValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(subscribe_arguments, call, args)) return nullptr;
    std::optional<std::string> topic = str_argument(args[0], "topic");
    if (!topic) return nullptr;
    return run<base::Uuid>(v, v.bus->subscribe_domain(std::move(*topic), python_durable_handler(args[1])),
                           &py_uuid_text);
}

PyObject* nats_unsubscribe(const NatsEventBusValue& v, const CallArgs& call) {
    std::optional<base::Uuid> id = subscription_id_argument(call);
    if (!id) return nullptr;
    return run<base::Unit>(v, v.bus->unsubscribe(*id), &py_none);
}

PyObject* nats_shutdown(const NatsEventBusValue& v, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(nats_shutdown_arguments, call, args)) return nullptr;
    if (args[0] == nullptr || args[0] == Py_None) {
        return run<base::Unit>(v, v.bus->shutdown(), &py_none);
    }
    auto timeout = seconds_argument(args[0], "timeout_secs");
    if (!timeout) return nullptr;
    return run<base::Unit>(v, v.bus->shutdown(*timeout), &py_none);
}

PyObject* nats_subscription_count(const NatsEventBusValue& v) {
    return PyLong_FromUnsignedLongLong(v.bus->subscription_count());
}
PyObject* nats_max_payload(const NatsEventBusValue& v) { return PyLong_FromUnsignedLongLong(v.bus->max_payload_bytes()); }
Py_ssize_t nats_len(const NatsEventBusValue& v) { return static_cast<Py_ssize_t>(v.bus->subscription_count()); }
PyObject* nats_repr(const NatsEventBusValue& v) {
    return py_text(fmt::format("NatsEventBus(subscriptions={}, max_payload=Some({}))", v.bus->subscription_count(),
                               v.bus->max_payload_bytes()));
}

const ClassItem nats_items[] = {
    NatsEventBusClass::method<&nats_publish>(
        publish_arguments, "Publishes a DomainEvent and returns once the stream acknowledged it."),
    NatsEventBusClass::method<&nats_subscribe>(
        subscribe_arguments,
        ""
        "Subscribes a callback (called with the event's dict) through a durable consumer.\n\n"
        "A message is acknowledged once the callback returned; when the callback raises\n"
        "(or the dispatch queue is full) it is redelivered, up to max_redeliveries times,\n"
        "and then dead-lettered on its subject followed by \".DLQ\"."),
    NatsEventBusClass::method<&nats_unsubscribe>(
        unsubscribe_arguments,
        "Ends the subscription and deletes its durable consumer."),
    NatsEventBusClass::method<&nats_subscription_count>(
        "subscription_count", "Returns the number of subscriptions."),
    NatsEventBusClass::method<&nats_max_payload>(
        "max_payload_bytes", "The broker's maximum message payload in bytes."),
    NatsEventBusClass::method<&nats_shutdown>(
        nats_shutdown_arguments,
        ""
        "Refuses further publishes and subscriptions, waits for publishes in flight\n"
        "(at most timeout_secs, default shutdown_drain_secs) and ends every subscription."),
};

const PyType_Slot nats_slots[] = {
    NatsEventBusClass::constructor<&nats_new>(),
    NatsEventBusClass::unary_slot<Py_tp_repr, &nats_repr>(),
    NatsEventBusClass::unary_slot<Py_tp_str, &nats_repr>(),
    NatsEventBusClass::length_slot<&nats_len>(),
};

}  // namespace

const ClassSpec NatsEventBusClass::spec = NatsEventBusClass::make_spec({
    .name = "NatsEventBus",
    .doc = "A NATS JetStream event bus for domain events with at-least-once delivery: the\n"
           "broker-backed sibling of InMemoryEventBus, with the same Python surface.\n\n"
           "The constructor connects synchronously. TLS is required unless\n"
           "allow_plaintext=True is passed (for a local test broker).\n\n"
           "Args:\n"
           "    url: The NATS connection string (nats://, tls://, ws:// or wss:// URLs,\n"
           "        comma-separated); passed explicitly, the class never reads the environment.\n"
           "    stream: The JetStream stream (default \"VANTIRO_EVENTS\").\n"
           "    allow_plaintext: Allow a connection without TLS (default False).\n"
           "    publish_buffer: Publishes in flight at most (default 256).\n"
           "    backpressure_timeout_secs: Wait for a publish slot and for the ack (default 5).\n"
           "    max_redeliveries: Redeliveries before a dead letter (default 3).\n"
           "    shutdown_drain_secs: Drain time-out of shutdown (default 30).\n"
           "    connect_timeout_secs: Connection time-out (default 10).\n\n"
           "Example:\n"
           "    bus = NatsEventBus(\"tls://user:pass@nats.example:4222\")\n"
           "    bus.subscribe(\"vantiro.events.orders\", lambda event: print(event[\"event_type\"]))\n"
           "    bus.publish(DomainEvent(\"order.created\", \"vantiro.events.orders\", \"api\"))",
    .constructor_arguments = nats_new_arguments,
    .release_lock_released = true,
    .items = {nats_items, nats_slots},
});

bool register_nats_event_bus_classes(PyObject* module) { return add_class<NatsEventBusClass>(module); }

}  // namespace vantiro::py
