// McpTransport (the take-once handle a factory function fills), McpClient,
// the functions stdio_transport, http_transport and sse_transport, and the
// process-wide runtime every MCP client and stdio transport runs on.
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/diag/event.hpp"
#include "mcp/client.hpp"
#include "mcp/transport/http_transport.hpp"
#include "mcp/transport/stdio_transport.hpp"
#include "python/areas.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/engine/mcp_calls.hpp"
#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- the shared runtime -------------------------------------------------------------

// Built on first use and kept for the life of the process (never shut down by
// a client or transport).
std::shared_ptr<async::Runtime> mcp_client_runtime() {
    static std::mutex mutex;
    // The slot holds a pointer to a heap `shared_ptr` that is never deleted, so no static
    // destructor drops the runtime while the process exits. A plain static `shared_ptr` would be
    // destroyed at that point, possibly with work still running on it.
    static std::shared_ptr<async::Runtime>* slot = nullptr;
    // Held through the build, so two threads making their first call together can't each create a
    // runtime; the second waits and finds the slot filled.
    std::lock_guard lock(mutex);
    if (slot != nullptr) return *slot;
    auto built = async::Runtime::create();
    // A failed build leaves `slot` null, so the error isn't remembered and the next call tries
    // again. Callers return at once on the null result, since the Python error is already set.
    if (!built) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to build the MCP client runtime: {}", built.error().message));
        return nullptr;
    }
    slot = new std::shared_ptr<async::Runtime>(std::move(*built));
    return *slot;
}

// Turns any engine error into RuntimeError. It returns a `PyObject*` so that it can stand as the
// failing branch of the conditional expressions below.
PyObject* raise_mcp(const mcp::McpError& e) { return raise_error(PyExc_RuntimeError, e.to_string()); }

// The "None" and "False" defaults in these specs are only text. The handlers still test an
// optional entry for nullptr and fill in the default themselves.
constexpr auto client_arguments = arguments("McpClient", "transport", Parameter{"timeout_ms", "None"});
constexpr auto call_tool_arguments = arguments("call_tool", "name", Parameter{"arguments", "None"});
// The async methods need specs of their own because a spec carries the function's name; the
// parameters match those of the synchronous form.
constexpr auto call_tool_async_arguments = arguments("call_tool_async", "name", Parameter{"arguments", "None"});
constexpr auto read_resource_arguments = arguments("read_resource", "uri");
constexpr auto read_resource_async_arguments = arguments("read_resource_async", "uri");
constexpr auto stdio_transport_arguments = arguments("stdio_transport", "command", Parameter{"args", "None"});
constexpr auto http_transport_arguments = arguments("http_transport", "url", Parameter{"trusted", "False"});
constexpr auto sse_transport_arguments = arguments("sse_transport", "base_url", Parameter{"trusted", "False"});

// --- McpTransport -------------------------------------------------------------------

struct TransportSlot {
    // Guards the three fields below. `transport_repr` may read them on one thread while
    // `client_new` empties them on another.
    std::mutex mutex;
    std::string kind;  // "stdio", "http", "sse"; "consumed" once taken
    std::string text;  // the endpoint or base
    // Null once a client has taken it. This pointer decides whether the handle is used up; `kind`
    // only feeds the repr.
    std::shared_ptr<mcp::McpTransport> transport;
};

// The slot sits behind a pointer for two reasons: a mutex can't be moved while `wrap` receives the
// value by move, and `client_new` can empty the slot although it gets only a const handle.
struct McpTransportValue {
    std::unique_ptr<TransportSlot> slot = std::make_unique<TransportSlot>();
};
struct McpTransportClass : ClassDef<McpTransportClass, McpTransportValue> {
    static const ClassSpec spec;
};

// A handle already given to a client has kind "consumed" and no text, so it falls through to the
// last line and prints McpTransport(kind='consumed'). A stdio handle takes the same path, as it
// has no endpoint to show.
PyObject* transport_repr(const McpTransportValue& v) {
    std::lock_guard lock(v.slot->mutex);
    const auto& s = *v.slot;
    if (s.kind == "http") return py_str(fmt::format("McpTransport(kind='http', endpoint='{}')", s.text));
    if (s.kind == "sse") return py_str(fmt::format("McpTransport(kind='sse', base='{}')", s.text));
    return py_str(fmt::format("McpTransport(kind='{}')", s.kind));
}

// The fields are filled without the lock because `v` is still local; no other thread can see the
// slot until `wrap` hands out the object.
PyObject* wrap_transport(std::string kind, std::string text, std::shared_ptr<mcp::McpTransport> transport) {
    McpTransportValue v;
    v.slot->kind = std::move(kind);
    v.slot->text = std::move(text);
    v.slot->transport = std::move(transport);
    return McpTransportClass::wrap(std::move(v));
}

// Lists no constructor: handles come from `wrap_transport`, which the three factory functions call
// once their transport exists.
const PyType_Slot transport_slots[] = {
    McpTransportClass::unary_slot<Py_tp_repr, &transport_repr>(),
};

// --- McpClient ----------------------------------------------------------------------

struct McpClientValue {
    // Both members are shared so that a prepared call can hold its own references and finish even
    // if the Python client object is released first.
    std::shared_ptr<mcp::McpClient> client;
    std::shared_ptr<async::Runtime> runtime;
};
struct McpClientClass : ClassDef<McpClientClass, McpClientValue> {
    static const ClassSpec spec;
};

// Builds a client from a handle and an optional timeout. The timeout is checked in full before the
// handle is touched, so a bad `timeout_ms` raises and leaves the transport available for another
// attempt.
std::optional<McpClientValue> client_new(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(client_arguments, call, args)) return std::nullopt;
    std::chrono::nanoseconds timeout = mcp::McpClient::kDefaultTimeout;
    if (args[1] != nullptr && args[1] != Py_None) {
        // A float is refused here, not truncated. A bool passes, being a subclass of int, so True
        // means 1 ms.
        if (!PyLong_Check(args[1])) {
            raise_error(PyExc_TypeError,
                        fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(args[1])->tp_name));
            note_argument("timeout_ms");
            return std::nullopt;
        }
        const unsigned long long ms = PyLong_AsUnsignedLongLong(args[1]);
        // The all-ones value is both the error marker and a legal result, so only the pending
        // exception tells them apart. A negative or too large int ends here with OverflowError.
        if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            note_argument("timeout_ms");
            return std::nullopt;
        }
        // The largest millisecond count that still fits in signed 64-bit nanoseconds:
        // 9223372036854775807 / 1000000 = 9223372036854. A larger request is clamped to the
        // maximum, since multiplying it by a million would overflow; 30000 simply becomes 30
        // seconds.
        const auto max_ms = static_cast<unsigned long long>(std::chrono::nanoseconds::max().count() / 1'000'000);
        timeout = ms > max_ms ? std::chrono::nanoseconds::max() : std::chrono::milliseconds(ms);
    }
    // Declared at function scope so that it outlives the uses of `handle` below.
    BorrowGuard guard;
    const McpTransportValue* handle = McpTransportClass::shared_argument(args[0], guard);
    if (handle == nullptr) {
        note_argument("transport");
        return std::nullopt;
    }
    std::shared_ptr<mcp::McpTransport> transport;
    {
        std::lock_guard lock(handle->slot->mutex);
        // Moving out of the slot leaves it null, which makes the take happen once: of two threads
        // passing the same handle, the one that locks second gets an empty pointer. The two
        // assignments after it change nothing on a repeated attempt.
        transport = std::move(handle->slot->transport);
        handle->slot->kind = "consumed";
        handle->slot->text.clear();
    }
    // Tests the local pointer after the slot's lock is released, so the exception is raised
    // without holding that mutex.
    if (!transport) {
        raise_error(PyExc_ValueError, "McpTransport already consumed \u2014 each transport may back only one McpClient");
        return std::nullopt;
    }
    auto runtime = mcp_client_runtime();
    if (!runtime) return std::nullopt;
    return McpClientValue{mcp::McpClient::create(std::move(transport), timeout), std::move(runtime)};
}

PyObject* info_to_py(mcp::ServerInfo info) { return McpCanonicalServerInfoClass::wrap(std::move(info)); }

// Moves each record into a new Python object of class `Def` and keeps the order. If one conversion
// fails, `PyRef` drops the partly filled list and the caller gets nullptr.
template <class Def, class T>
PyObject* list_to_py(std::vector<T> items) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (auto& item : items) {
        PyRef obj = PyRef::steal(Def::wrap(std::move(item)));
        // `PyList_Append` takes its own reference, so the one in `obj` is released at the end of
        // each pass. Starting from an empty list also means it never holds unfilled entries.
        if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
    }
    return list.release();
}

// The operations a client runs; each converts its own result.
enum class Op : std::uint8_t { Initialize, ListTools, CallTool, ListResources, ReadResource, Ping };

// All that one call needs, owned by value or shared pointer and with no Python object inside. That
// lets it move to a worker thread and be used while the interpreter lock is released.
struct PreparedCall {
    Op op;
    std::shared_ptr<mcp::McpClient> client;
    std::shared_ptr<async::Runtime> runtime;
    std::string text;                 // tool name or URI
    base::json::JsonValue arguments;  // tool arguments
};

// Sends a request the client made ready and converts its result: answered
// on the calling thread when that thread belongs to no runtime and the
// transport can serve it there (no hand-off to a runner and back), else
// through the blocking bridge. The lock is released around the wait either way.
template <class Convert>
PyObject* send_and_convert(const PreparedCall& p, mcp::McpClient::Request request, Convert&& convert) {
    // A runtime that was shut down or inherited through a fork also skips the direct path and is
    // left to the bridge.
    if (!async::inside_runtime() && !p.runtime->is_shut_down() && !p.runtime->inherited_by_fork()) {
        // Two layers of result: an empty optional means the transport can't serve the call on this
        // thread, while a filled one holds the answer or its error.
        std::optional<mcp::McpResult<base::json::JsonValue>> here;
        try {
            // `request` is passed without a move because the bridge below still needs it when this
            // attempt yields nothing.
            here = run_with_lock_released([&] { return p.client->send_here(request); });
        } catch (...) {
            // A C++ exception must not unwind into the interpreter's C frames, so it becomes a
            // Python exception here.
            return raise_from_current_cpp_exception();
        }
        // An error result also counts as an answer: it is converted and returned, never sent a
        // second time through the bridge. The lock is held again by now, as `convert` creates
        // Python objects.
        if (here) return convert(std::move(*here));
    }
    return block_on_and_convert(*p.runtime, mcp_send_call(p.client, std::move(request)), convert);
}

// Runs the call with the lock released and converts its result.
PyObject* run_prepared(const PreparedCall& p) {
    auto& rt = *p.runtime;
    // Shared by the two operations that return the server's raw JSON, tool calls and resource
    // reads.
    auto json_result = [](mcp::McpResult<base::json::JsonValue> r) -> PyObject* {
        if (!r) return raise_mcp(r.error());
        return mcp_json_to_py(*r);
    };
    // The handshake and the two listings go through the blocking bridge with typed results. Tool
    // calls, resource reads and pings are single requests, so they can use the shortcut in
    // `send_and_convert`.
    switch (p.op) {
        case Op::Initialize:
            return block_on_and_convert(rt, mcp_initialize_call(p.client), [](mcp::McpResult<mcp::ServerInfo> r) {
                return r ? info_to_py(std::move(*r)) : raise_mcp(r.error());
            });
        case Op::ListTools:
            return block_on_and_convert(rt, mcp_list_tools_call(p.client),
                                        [](mcp::McpResult<std::vector<mcp::McpToolInfo>> r) {
                                            return r ? list_to_py<McpCanonicalToolInfoClass>(std::move(*r))
                                                     : raise_mcp(r.error());
                                        });
        case Op::ListResources:
            return block_on_and_convert(rt, mcp_list_resources_call(p.client),
                                        [](mcp::McpResult<std::vector<mcp::McpResourceInfo>> r) {
                                            return r ? list_to_py<McpCanonicalResourceInfoClass>(std::move(*r))
                                                     : raise_mcp(r.error());
                                        });
        case Op::CallTool:
            // The raw answer passes through `tool_outcome` together with the tool's name before
            // conversion, and an error from that step raises RuntimeError like a transport error.
            // Capturing `p` by reference works because `send_and_convert` doesn't return until the
            // conversion is done.
            return send_and_convert(p, p.client->tool_request(p.text, p.arguments),
                                    [&](mcp::McpResult<base::json::JsonValue> r) {
                                        return json_result(mcp::McpClient::tool_outcome(p.text, std::move(r)));
                                    });
        case Op::ReadResource:
            return send_and_convert(p, p.client->resource_request(p.text), json_result);
        case Op::Ping:
            return send_and_convert(p, p.client->make_request("ping", std::nullopt),
                                    [](mcp::McpResult<base::json::JsonValue> r) {
                                        // The ping's payload is dropped; only success or failure
                                        // reaches Python.
                                        return r ? Py_NewRef(Py_None) : raise_mcp(r.error());
                                    });
    }
    return nullptr;
}

// The arguments of call_tool / read_resource, converted at call time.
std::optional<PreparedCall> prepare(const McpClientValue& v, Op op, const ArgumentSpec& spec, const CallArgs& call) {
    // JSON null is just a filler for operations without tool arguments; the `CallTool` branch
    // replaces it on each successful path.
    PreparedCall p{op, v.client, v.runtime, {}, base::json::JsonValue::null()};
    if (op == Op::CallTool) {
        PyObject* args[2];
        if (!extract_arguments(spec, call, args)) return std::nullopt;
        auto name = str_argument(args[0], "name");
        if (!name) return std::nullopt;
        p.text = std::move(*name);
        if (args[1] == nullptr || args[1] == Py_None) {
            // Left-out arguments and None both become an empty object, so the server receives {}
            // and not null.
            p.arguments = mcp::make_object({});
        } else {
            // Converting now takes a snapshot: changing the dict after `call_tool_async` returns
            // doesn't alter what is sent. It also needs the interpreter lock, which the later send
            // gives up. A set inside the dict, for example, raises the TypeError of `json.dumps`
            // here.
            auto a = py_to_mcp_json(args[1], "argument not JSON-serializable: ");
            if (!a) return std::nullopt;
            p.arguments = std::move(*a);
        }
    } else if (op == Op::ReadResource) {
        PyObject* arg = single_argument(spec, call);
        if (arg == nullptr) return std::nullopt;
        auto uri = str_argument(arg, "uri");
        if (!uri) return std::nullopt;
        p.text = std::move(*uri);
    }
    return p;
}

// What the awaitable of an _async method runs on asyncio's worker thread.
struct PendingCallValue {
    PreparedCall call;
};
struct PendingCallClass : ClassDef<PendingCallClass, PendingCallValue> {
    static const ClassSpec spec;
};
PyObject* pending_run(const PendingCallValue& v) { return run_prepared(v.call); }
const ClassItem pending_items[] = {
    PendingCallClass::method<&pending_run>("run", "Runs the MCP call once."),
};

// Wraps the call in a Python object and gives its bound `run` method to `asyncio.to_thread`. That
// only creates a coroutine, so nothing is sent until it is awaited; the wait then blocks a worker
// thread while the event loop carries on. Cancelling the await doesn't stop a call already running
// there.
PyObject* to_thread(PreparedCall p) {
    PyRef holder = PyRef::steal(PendingCallClass::wrap(PendingCallValue{std::move(p)}));
    if (!holder) return nullptr;
    // The bound method keeps a reference to `holder`, so the prepared call stays alive after this
    // function's own references are gone.
    PyRef callable = PyRef::steal(PyObject_GetAttrString(holder.get(), "run"));
    if (!callable) return nullptr;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    return PyObject_CallMethod(asyncio.get(), "to_thread", "(O)", callable.get());
}

// Operations without arguments skip `prepare` and build the call directly, with empty text and
// null JSON that `run_prepared` doesn't read for them.
template <Op O>
PyObject* client_sync_noargs(const McpClientValue& v) {
    return run_prepared(PreparedCall{O, v.client, v.runtime, {}, base::json::JsonValue::null()});
}
template <Op O>
PyObject* client_async_noargs(const McpClientValue& v) {
    return to_thread(PreparedCall{O, v.client, v.runtime, {}, base::json::JsonValue::null()});
}
// `Spec` is a reference template parameter, so it must name an object with static storage; this is
// why the argument specs are constants at namespace scope.
template <Op O, const auto& Spec>
PyObject* client_sync(const McpClientValue& v, const CallArgs& call) {
    auto p = prepare(v, O, Spec, call);
    return p ? run_prepared(*p) : nullptr;
}
template <Op O, const auto& Spec>
PyObject* client_async(const McpClientValue& v, const CallArgs& call) {
    // Arguments are parsed before the awaitable exists, so a wrong type raises at the call itself
    // and not at the await.
    auto p = prepare(v, O, Spec, call);
    return p ? to_thread(std::move(*p)) : nullptr;
}
// Touches no state: the transport is released when the last reference to the engine client goes,
// not here.
PyObject* client_close(const McpClientValue&) { Py_RETURN_NONE; }
PyObject* client_repr(const McpClientValue& v) {
    // Rounds down to whole milliseconds, the unit the constructor takes.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.client->timeout()).count();
    return py_str(fmt::format("McpClient(timeout_ms={})", ms));
}

const char kCallToolDoc[] =
    "Call a tool by name.\n\n"
    "Args:\n"
    "    name (str): The tool name, as returned by ``list_tools()``.\n"
    "    arguments (dict | None): The tool arguments; defaults to an empty object.\n"
    "        Must be a JSON-serialisable Python dict.\n\n"
    "Returns:\n"
    "    dict: The server's tool result, JSON-decoded.\n\n"
    "Raises:\n"
    "    RuntimeError: If the tool is unknown (`ToolNotFound`), the tool reports an\n"
    "        execution error, or the transport fails.";
const char kReadResourceDoc[] =
    "Read a resource by URI.\n\n"
    "Args:\n"
    "    uri (str): The resource URI, as returned by ``list_resources()``.\n\n"
    "Returns:\n"
    "    dict: The server's resource payload, JSON-decoded.";

// For methods with arguments the spec appears twice: the template argument is what `prepare`
// parses with, the function argument is what the method is registered under. The two must name the
// same spec, or the advertised signature would differ from the accepted one.
const ClassItem client_items[] = {
    McpClientClass::method<&client_sync_noargs<Op::Initialize>>(
        "initialize", "Run the MCP handshake; returns the server's McpCanonicalServerInfo."),
    McpClientClass::method<&client_sync_noargs<Op::ListTools>>(
        "list_tools", "The server's tools, as McpCanonicalToolInfo objects."),
    McpClientClass::method<&client_sync<Op::CallTool, call_tool_arguments>>(call_tool_arguments, kCallToolDoc),
    McpClientClass::method<&client_sync_noargs<Op::ListResources>>(
        "list_resources", "The server's resources, as McpCanonicalResourceInfo objects."),
    McpClientClass::method<&client_sync<Op::ReadResource, read_resource_arguments>>(read_resource_arguments,
                                                                                   kReadResourceDoc),
    McpClientClass::method<&client_sync_noargs<Op::Ping>>("ping", "Ping the server."),
    McpClientClass::method<&client_close>("close", "Returns None; the client keeps working."),
    McpClientClass::method<&client_async_noargs<Op::Initialize>>(
        "initialize_async", "Async variant of `initialize()` \u2014 returns a Python awaitable."),
    McpClientClass::method<&client_async_noargs<Op::ListTools>>(
        "list_tools_async", "Async variant of `list_tools()` \u2014 returns a Python awaitable."),
    McpClientClass::method<&client_async<Op::CallTool, call_tool_async_arguments>>(
        call_tool_async_arguments, "Async variant of ``call_tool()`` \u2014 returns a Python awaitable."),
    McpClientClass::method<&client_async_noargs<Op::ListResources>>(
        "list_resources_async",
        "Async variant of `list_resources()` \u2014 returns a Python awaitable."),
    McpClientClass::method<&client_async<Op::ReadResource, read_resource_async_arguments>>(
        read_resource_async_arguments, "Async variant of ``read_resource()`` \u2014 returns a Python awaitable."),
};
const PyType_Slot client_slots[] = {
    McpClientClass::constructor<&client_new>(),
    McpClientClass::unary_slot<Py_tp_repr, &client_repr>(),
};

// --- the factory functions --------------------------------------------------------

PyObject* stdio_transport_fn(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* args[2];
    // `PyVectorcall_NARGS` masks off the flag bit a vectorcall count may carry, leaving the plain
    // number of positional arguments.
    if (!extract_arguments(stdio_transport_arguments, CallArgs{nullptr, argv, PyVectorcall_NARGS(nargs), kwnames},
                           args)) {
        return nullptr;
    }
    auto command = str_argument(args[0], "command");
    if (!command) return nullptr;
    std::vector<std::string> list;
    if (args[1] != nullptr && args[1] != Py_None) {
        // A str is itself a sequence, so without this test args="-y" would be split into "-" and
        // "y".
        if (PyUnicode_Check(args[1]) || !PySequence_Check(args[1])) {
            raise_error(PyExc_TypeError,
                        fmt::format("'{}' object is not a sequence of str", Py_TYPE(args[1])->tp_name));
            return note_argument("args");
        }
        // Gives a list or tuple whose items are borrowed, so `seq` must stay alive while the loop
        // reads them. The strings are copied into `list`, which can then be used without the
        // interpreter lock.
        PyRef seq = PyRef::steal(PySequence_Fast(args[1], "args must be a sequence"));
        if (!seq) return note_argument("args");
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            auto a = str_argument(PySequence_Fast_GET_ITEM(seq.get(), i), "args");
            if (!a) return nullptr;
            list.push_back(std::move(*a));
        }
    }
    auto runtime = mcp_client_runtime();
    if (!runtime) return nullptr;
    // The macro below opens a brace scope, so the result has to be declared outside it; the error
    // is a placeholder that `spawn` overwrites.
    mcp::McpResult<std::shared_ptr<mcp::StdioClientTransport>> spawned = base::unexpected(mcp::McpError::not_connected());
    // Starting the process can take time, so other Python threads run meanwhile. Only C++ values
    // may be touched up to the matching macro, and `raise_mcp` has to wait until after it.
    Py_BEGIN_ALLOW_THREADS
    spawned = mcp::StdioClientTransport::spawn(runtime, *command, list);
    Py_END_ALLOW_THREADS
    if (!spawned) return raise_mcp(spawned.error());
    // No endpoint text is stored, so the repr shows the kind alone.
    return wrap_transport("stdio", {}, std::move(*spawned));
}

// http_transport and sse_transport: (url, trusted=False).
std::optional<std::pair<std::string, bool>> url_arguments(const ArgumentSpec& spec, PyObject* const* argv,
                                                          Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* args[2];
    if (!extract_arguments(spec, CallArgs{nullptr, argv, PyVectorcall_NARGS(nargs), kwnames}, args)) {
        return std::nullopt;
    }
    // The name comes from the spec, so an error mentions "url" for `http_transport` and "base_url"
    // for `sse_transport`.
    auto url = str_argument(args[0], spec.parameters[0].name);
    if (!url) return std::nullopt;
    bool trusted = false;
    // Only a left-out argument gives false; None is passed on to `bool_argument` and not treated
    // as the default.
    if (args[1] != nullptr) {
        auto t = bool_argument(args[1], "trusted");
        if (!t) return std::nullopt;
        trusted = *t;
    }
    return std::pair<std::string, bool>(std::move(*url), trusted);
}

PyObject* http_transport_fn(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto a = url_arguments(http_transport_arguments, argv, nargs, kwnames);
    if (!a) return nullptr;
    auto& [url, trusted] = *a;
    std::string endpoint;
    base::http::AddressPolicy policy;
    // Two separate things change here: the URL text isn't checked, and the policy handed to the
    // transport is widened. Otherwise `policy` keeps its defaults.
    if (trusted) {
        // The one opt-out: the URL is used as given and the client may reach
        // private and loopback addresses.
        VANTIRO_EVENT(diag::Level::Warn, "_vantiro::vantiro_mcp_client",
                      "mcp.http_transport.trusted: SSRF validation bypassed by caller", diag::str("transport", "http"),
                      diag::str("endpoint", url));
        endpoint = url;
        policy.allow_loopback = true;
        policy.allow_private = true;
    } else {
        auto checked = mcp::check_mcp_url(url);
        if (!checked) return raise_mcp(checked.error());
        // The transport gets the serialised form of the parsed URL, so the address used is the one
        // that was checked and not the caller's original spelling.
        endpoint = checked->href();
    }
    auto runtime = mcp_client_runtime();
    if (!runtime) return nullptr;
    // `endpoint` is moved into the handle afterwards for the repr, so the transport has to be
    // created first.
    auto t = mcp::HttpClientTransport::create(runtime, endpoint, mcp::HttpClientTransport::Form::Http, policy);
    if (!t) return raise_mcp(t.error());
    return wrap_transport("http", std::move(endpoint), std::move(*t));
}

PyObject* sse_transport_fn(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto a = url_arguments(sse_transport_arguments, argv, nargs, kwnames);
    if (!a) return nullptr;
    auto& [url, trusted] = *a;
    if (trusted) {
        VANTIRO_EVENT(diag::Level::Warn, "_vantiro::vantiro_mcp_client",
                      "mcp.sse_transport.trusted: SSRF validation bypassed by caller", diag::str("transport", "sse"),
                      diag::str("base", url));
    }
    // The SSE form is never exempt from the URL check and the guard.
    auto checked = mcp::check_mcp_url(url);
    if (!checked) return raise_mcp(checked.error());
    // Trailing slashes go because the endpoint is the base followed by /message: a base ending in
    // /mcp/ is cut to /mcp and gives /mcp/message, not /mcp//message. A URL with only a host loses
    // its root slash in the same way.
    std::string base = checked->href();
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto runtime = mcp_client_runtime();
    if (!runtime) return nullptr;
    // No policy is passed, so the default one applies whatever `trusted` says.
    auto t = mcp::HttpClientTransport::create(runtime, base, mcp::HttpClientTransport::Form::Sse);
    if (!t) return raise_mcp(t.error());
    return wrap_transport("sse", std::move(base), std::move(*t));
}

// These flags must agree with the four-parameter form of the functions (self, argument array,
// count, keyword names). The cast hides the real type from the compiler, so changing one side
// alone would still build and then misread the arguments.
const ModuleFunction stdio_transport_function{
    stdio_transport_arguments, as_cfunction(&stdio_transport_fn), METH_FASTCALL | METH_KEYWORDS,
    "Start a local MCP server (a curated launcher) and speak to it over stdio."};
const ModuleFunction http_transport_function{
    http_transport_arguments, as_cfunction(&http_transport_fn), METH_FASTCALL | METH_KEYWORDS,
    "Reach an MCP server's HTTP endpoint; trusted=True skips the address checks (logged)."};
const ModuleFunction sse_transport_function{
    sse_transport_arguments, as_cfunction(&sse_transport_fn), METH_FASTCALL | METH_KEYWORDS,
    "Reach an MCP server at {base_url}/message; always address-checked."};

}  // namespace

const ClassSpec McpTransportClass::spec = McpTransportClass::make_spec({
    .name = "McpTransport",
    .qualifier = "vantiro._vantiro",
    .doc = "A transport for one McpClient; made by stdio_transport, http_transport and sse_transport.",
    .items = {{}, transport_slots},
});
// `constructor_arguments` has to be the same spec that `client_new` parses with, so that the
// published signature matches what is accepted.
const ClassSpec McpClientClass::spec = McpClientClass::make_spec({
    .name = "McpClient",
    .qualifier = "vantiro._vantiro",
    .doc = "A Model Context Protocol client over one transport; every request waits at most timeout_ms "
           "milliseconds (30000 by default).",
    .constructor_arguments = client_arguments,
    .items = {client_items, client_slots},
});
// Not added by `register_mcp_client_classes`: Python code meets an instance only through the bound
// method that `to_thread` passes to asyncio.
const ClassSpec PendingCallClass::spec = PendingCallClass::make_spec({
    .name = "_McpPendingCall",
    .qualifier = "vantiro._vantiro",
    .doc = "One MCP call waiting to run on asyncio's worker thread.",
    .immutable = true,
    .items = {pending_items, {}},
});

// Stops at the first failure and returns false, leaving whatever was added before it on the
// module.
bool register_mcp_client_classes(PyObject* module) {
    return add_class<McpTransportClass>(module) && add_class<McpClientClass>(module) &&
           add_function(module, stdio_transport_function) &&
           add_function(module, http_transport_function) && add_function(module, sse_transport_function);
}

}  // namespace vantiro::py
