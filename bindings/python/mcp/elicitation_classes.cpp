// ElicitationSystem: server-side Python code asks the MCP client for input.
// The object owns an engine elicitation system and a runtime of its own,
// which the thread that created the object drives while request_input
// waits; so the send callback runs on that thread too, and may answer
// (provide_input) or unbind from inside itself.
#include <cmath>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/python_call.hpp"
#include "python/core/arguments.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/mcp/classes.hpp"
#include "python/mcp/server_classes.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// The type is a function-local static, built on the first call and shared by later ones, so every
// user raises the same class. With RuntimeError as its base, existing `except RuntimeError`
// handlers catch it.
ExceptionType& elicitation_cancelled_error() noexcept {
    static ExceptionType type("vantiro._vantiro.ElicitationCancelledError",
                              "Raised when an MCP elicitation/create request is cancelled by the client or a local caller.",
                              &PyExc_RuntimeError);
    return type;
}
// Derives from ValueError, so an answer that breaks the schema can be caught together with the
// ValueError that request_input raises for an oversized timeout.
ExceptionType& elicitation_schema_validation_error() noexcept {
    static ExceptionType type("vantiro._vantiro.ElicitationSchemaValidationError",
                              "Raised when an MCP elicitation/create response fails JSON Schema validation.",
                              &PyExc_ValueError);
    return type;
}
// The base is the builtin TimeoutError, which is an OSError in Python, so a broad `except OSError`
// around request_input catches it as well.
ExceptionType& elicitation_timeout_error() noexcept {
    static ExceptionType type("vantiro._vantiro.ElicitationTimeoutError",
                              "Raised when an MCP elicitation/create request exceeds its timeout.", &PyExc_TimeoutError);
    return type;
}
// Shares the RuntimeError base with the cancellation error. A caller that wants to re-issue the
// request after a rebind has to catch this class before any general RuntimeError handler.
ExceptionType& elicitation_transport_rebound_error() noexcept {
    static ExceptionType type(
        "vantiro._vantiro.ElicitationTransportReboundError",
        "Raised when an MCP elicitation/create request is pending and the underlying transport is re-bound. "
        "Callers must re-issue the request against the new transport.",
        &PyExc_RuntimeError);
    return type;
}

namespace {

// Hands each request to a Python callable as its JSON text.
class CallbackTransport : public mcp::ElicitationTransport {
public:
    explicit CallbackTransport(PyObjectHandle callable) : callable_(std::move(callable)) {}

    // The coroutine has no suspension point: the Python callback runs to its end on the thread
    // that drives the runtime, and that thread does nothing else meanwhile. The request is taken
    // by value, so it lives in the coroutine frame.
    boost::asio::awaitable<mcp::McpResult<base::Unit>> send(mcp::JsonRpcRequest request) override {
        co_return call(mcp::write_request(request));
    }

private:
    // Success means only that the callback returned without raising; its return value is ignored,
    // since the answer arrives through provide_input. Failures leave as McpError values and not as
    // pending Python exceptions, because the caller is engine code.
    mcp::McpResult<base::Unit> call(const std::string& text) {
        PythonLock lock;
        // The lock is not obtained once the interpreter is shutting down. No Python API may be
        // used then, so the error is built from plain C++ text.
        if (!lock.held()) {
            return base::unexpected(mcp::McpError::transport(fmt::format("python send callback: {}", kInterpreterShuttingDown)));
        }
        PyRef arg = PyRef::steal(py_str(text));
        if (!arg) {
            // The failure now travels as the engine error, so the Python one must not stay pending
            // and surface in an unrelated call.
            PyErr_Clear();
            return base::unexpected(mcp::McpError::serialization("elicitation payload: not valid text"));
        }
        CallOutcome out = call_object(callable_.get(), {arg.get()});
        if (out.ok()) return base::Unit{};
        // The exception is reduced to text here. If the callback raised ValueError, the waiting
        // side does not get a ValueError but a transport error that describes it.
        return base::unexpected(mcp::McpError::transport(
            fmt::format("python send callback: {}", render_exception(out.exception.get(), ExceptionForm::typed))));
    }

    PyObjectHandle callable_;
};

// A null result means a ValueError is pending. The transport keeps its own handle on the callable,
// so the caller's borrowed reference may go away afterwards.
std::shared_ptr<mcp::ElicitationTransport> wrap_send_callback(PyObject* send) {
    if (PyCallable_Check(send) == 0) {
        raise_error(PyExc_ValueError, "send callback must be callable");
        return nullptr;
    }
    return std::make_shared<CallbackTransport>(PyObjectHandle::from_borrowed(send));
}

// The default texts in these tables are not applied to the arguments. An omitted parameter arrives
// as a null slot and the function sets the value itself, as with 30.0 in elicitation_request and
// "cancelled" in elicitation_cancel, so a changed default has to be changed in both places.
constexpr auto new_arguments = arguments("ElicitationSystem", Parameter{"send", "None"});
constexpr auto bind_arguments = arguments("bind_transport", "send");
constexpr auto request_arguments =
    arguments("request_input", "prompt", Parameter{"schema", "None"}, Parameter{"timeout_secs", "30.0"});
constexpr auto provide_arguments = arguments("provide_input", "request_id", "content");
constexpr auto cancel_arguments = arguments("cancel_request", "request_id", Parameter{"reason", "\"cancelled\""});

std::optional<ElicitationSystemValue> elicitation_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(new_arguments, call, args)) return std::nullopt;
    std::shared_ptr<mcp::ElicitationTransport> transport;
    // Omitted and None mean the same: the system starts with no transport, and bind_transport can
    // install one later.
    if (args[0] != nullptr && args[0] != Py_None) {
        transport = wrap_send_callback(args[0]);
        if (!transport) return std::nullopt;
    }
    // Driven by the waiting caller's thread (see the file comment).
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    options.thread_name = "vantiro-elicitation";
    auto runtime = async::Runtime::create(options);
    if (!runtime) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to build the elicitation runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    return ElicitationSystemValue{mcp::ElicitationSystem::create(std::move(transport)), std::move(*runtime)};
}

// None is not a way to unbind here; it fails the callable test with a ValueError. The callable is
// checked before the engine is touched, so a refused argument leaves the current transport and its
// pending requests as they were.
PyObject* elicitation_bind(const ElicitationSystemValue& v, const CallArgs& call) {
    PyObject* send = single_argument(bind_arguments, call);
    if (send == nullptr) return nullptr;
    auto transport = wrap_send_callback(send);
    if (!transport) return nullptr;
    v.system->bind_transport(std::move(transport));
    Py_RETURN_NONE;
}

// Sets the Python exception that matches the error kind and returns null, so callers can return
// its result directly. The request id appears in the text of the three kinds that concern one
// request.
PyObject* raise_elicitation_error(const mcp::McpError& e) {
    using K = mcp::McpError::Kind;
    switch (e.kind) {
        case K::RequestCancelled:
            return PendingException(elicitation_cancelled_error(),
                                    fmt::format("elicitation cancelled (request_id={}): {}", e.request_id, e.text))
                .raise();
        case K::SchemaValidation:
            return PendingException(elicitation_schema_validation_error(),
                                    fmt::format("schema validation failed (request_id={}): {}", e.request_id, e.text))
                .raise();
        case K::ElicitationTimeout:
            return PendingException(elicitation_timeout_error(), fmt::format("elicitation timed out (request_id={})", e.request_id))
                .raise();
        // A rebind fails all waiting requests together, so this message carries their count and no
        // id, as in "elicitation transport rebound; 1 pending request(s) failed".
        case K::TransportRebound:
            return PendingException(elicitation_transport_rebound_error(),
                                    fmt::format("elicitation transport rebound; {} pending request(s) failed", e.count))
                .raise();
        // Kinds without a class of their own end up here as a plain RuntimeError, so a new kind
        // added to the engine is still reported.
        default: return raise_error(PyExc_RuntimeError, e.to_string());
    }
}

// Converts all arguments first, then claims the runtime, then blocks on it until the engine
// settles the request. The result is the answer as a Python value, or null with an exception set.
PyObject* elicitation_request(const ElicitationSystemValue& v, const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(request_arguments, call, args)) return nullptr;
    auto prompt = str_argument(args[0], "prompt");
    if (!prompt) return nullptr;
    std::optional<base::json::JsonValue> schema;
    // With None or nothing given, schema stays empty and the engine is handed no schema to check
    // the answer against.
    if (args[1] != nullptr && args[1] != Py_None) {
        schema = py_to_mcp_json(args[1], "not JSON-serializable: ");
        if (!schema) return note_argument("schema");
    }
    double secs = 30.0;
    // Only an omitted timeout gets the default. None is passed on to PyFloat_AsDouble, which
    // raises a TypeError, so there is no way to ask for an unlimited wait.
    if (args[2] != nullptr) {
        secs = PyFloat_AsDouble(args[2]);
        // -1.0 doubles as the error return. A genuine -1.0 has no exception pending and continues
        // to the next step, where it becomes 0.
        if (secs == -1.0 && PyErr_Occurred()) return note_argument("timeout_secs");
    }
    // Written as a negated comparison because every comparison with NaN is false; `secs <= 0`
    // would let NaN through to the integer cast.
    if (!(secs > 0)) secs = 0;  // NaN too
    // The limit is about 9.22e9 seconds, some 292 years. Infinity and values such as 1e10 have to
    // be refused before the cast below, since converting an out-of-range double to an integer is
    // undefined behaviour.
    if (secs > static_cast<double>(std::chrono::nanoseconds::max().count()) / 1e9) {
        return raise_error(PyExc_ValueError, "timeout_secs is too large to be represented as a duration");
    }
    // The cast cuts off fractions of a nanosecond; 1.5 becomes 1,500,000,000.
    const auto timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
    // A send callback runs inside the outer wait, and a nested request would have to drive the
    // runtime that is already being driven. The test comes after the argument conversions, which
    // can run Python code, so nothing gets between it and setting the flag.
    if (v.requesting) {
        return raise_error(PyExc_RuntimeError, "request_input cannot be called while another request_input of this "
                                               "ElicitationSystem is waiting (from inside its send callback)");
    }
    v.requesting = true;
    // Clears the flag on every way out, exceptions included. A refused nested call returns before
    // this object exists, so it cannot clear the flag of the outer request.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{v.requesting};
    return block_on_and_convert(*v.runtime, engine_call(v.system->request_input(std::move(*prompt), std::move(schema), timeout)),
                                [](mcp::McpResult<base::json::JsonValue> r) -> PyObject* {
                                    if (!r) return raise_elicitation_error(r.error());
                                    return mcp_json_to_py(*r);
                                });
}

// Usable from inside the send callback, as it neither looks at the requesting flag nor drives the
// runtime. None as content is a real answer, JSON null, and not a missing argument.
PyObject* elicitation_provide(const ElicitationSystemValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(provide_arguments, call, args)) return nullptr;
    auto id = str_argument(args[0], "request_id");
    if (!id) return nullptr;
    auto content = py_to_mcp_json(args[1], "not JSON-serializable: ");
    if (!content) return note_argument("content");
    return PyBool_FromLong(v.system->provide_input(*id, std::move(*content)));
}

// An unknown or settled id gives False and no exception, so a cancellation that loses the race
// against an answer needs no special handling by the caller.
PyObject* elicitation_cancel(const ElicitationSystemValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(cancel_arguments, call, args)) return nullptr;
    auto id = str_argument(args[0], "request_id");
    if (!id) return nullptr;
    std::string reason = "cancelled";
    // Only an omitted reason keeps the default; a None passed explicitly goes to str_argument like
    // any other value.
    if (args[1] != nullptr) {
        auto r = str_argument(args[1], "reason");
        if (!r) return nullptr;
        reason = std::move(*r);
    }
    return PyBool_FromLong(v.system->cancel_request(*id, std::move(reason)));
}

PyObject* elicitation_unbind(const ElicitationSystemValue& v) {
    v.system->unbind_transport();
    Py_RETURN_NONE;
}
PyObject* elicitation_is_bound(const ElicitationSystemValue& v) { return PyBool_FromLong(v.system->is_transport_bound()); }
PyObject* elicitation_pending(const ElicitationSystemValue& v) { return PyLong_FromSize_t(v.system->pending_count()); }

// The entries use the same argument constants that the functions parse with, so the published
// signature and the accepted arguments stay together when one is changed.
const ClassItem elicitation_items[] = {
    ElicitationSystemClass::method<&elicitation_bind>(
        bind_arguments, "Installs `send` as the transport; every pending request fails with ElicitationTransportReboundError."),
    ElicitationSystemClass::method<&elicitation_request>(
        request_arguments,
        "Sends an elicitation/create request and blocks until the client's answer (checked against `schema` when "
        "given), a cancellation, a transport change or the time-out."),
    ElicitationSystemClass::method<&elicitation_provide>(
        provide_arguments, "Delivers `content` to the waiting request; False when it is unknown or already settled."),
    ElicitationSystemClass::method<&elicitation_cancel>(
        cancel_arguments, "Cancels the waiting request with `reason`; False when it is unknown or already settled."),
    ElicitationSystemClass::method<&elicitation_unbind>(
        "unbind_transport", "Removes the transport; every pending request fails with ElicitationTransportReboundError."),
    ElicitationSystemClass::method<&elicitation_is_bound>("is_transport_bound", "Whether a transport is installed."),
    ElicitationSystemClass::method<&elicitation_pending>("pending_count", "The number of requests waiting for an answer."),
};
const PyType_Slot elicitation_slots[] = {ElicitationSystemClass::constructor<&elicitation_new>()};

}  // namespace

// The designated initializers must follow the declaration order of the fields, so a new entry
// cannot simply go at the end.
const ClassSpec ElicitationSystemClass::spec = ElicitationSystemClass::make_spec({
    .name = "ElicitationSystem",
    .qualifier = "vantiro._vantiro",
    .doc = "Server-to-client questions over MCP. `send` is called with each elicitation/create request as JSON text; "
           "answers come back through provide_input (or the server's elicitation/result handling). The object is "
           "bound to the thread that created it.",
    .constructor_arguments = new_arguments,
    .thread_bound_path = "_vantiro::mcp::ElicitationSystem",
    .release_lock_released = true,
    .items = {elicitation_items, elicitation_slots},
});

}  // namespace vantiro::py
