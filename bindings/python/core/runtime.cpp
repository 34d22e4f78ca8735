// Runtime: runs built workflows. Each object owns one engine runtime and one
// multi-threaded asynchronous runtime whose workers drive its runs; every
// call converts its arguments with the interpreter lock held, waits for the
// run with the lock released, and converts the outcome once it is back.
#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "python/bridge/blocking_bridge.hpp"
#include "python/engine/engine_calls.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/core/result.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

// --- one run -------------------------------------------------------------------

// What one call hands to the engine.
struct RunRequest {
    // Shared pointers, not borrows: the run waits with the lock released, and meanwhile another
    // thread may drop the Python objects these came from.
    std::shared_ptr<core::Runtime> engine;
    std::shared_ptr<const core::Workflow> workflow;
    core::ValueMap inputs;
    // Left empty by `execute` and `execute_async`, which have no limits to pass on.
    std::optional<core::ExecuteOpts> opts;
    std::shared_ptr<const NodeIdStrs> node_ids;  // of the workflow, when known
};

// Runs the request on `owned` with the lock released and converts the
// outcome. Requires the lock.
// The run is cancelled through its own token when the waiting thread is
// interrupted (Ctrl-C).
PyObject* run_and_convert(async::Runtime& owned, RunRequest request, bool soft_time_limit_mapping) {
    // The token goes two ways: into the options, where the run sees it, and by address to the
    // bridge, which cancels it on an interrupt. It stays on this frame, which outlasts the wait.
    async::CancellationToken interrupt;
    // Without this, a call that brought no options would have nowhere to put the token: the next
    // line writes through the optional.
    if (!request.opts) request.opts.emplace();
    request.opts->cancellation = interrupt;
    // The moves below take different members of `request`, so the order in which the compiler
    // evaluates these arguments does not matter. `owned` is a plain reference: the caller has to
    // keep its shared pointer until this returns.
    return block_on_and_convert(
        owned,
        run_workflow_call(std::move(request.engine), std::move(request.workflow), std::move(request.inputs),
                          std::move(request.opts)),
        [soft_time_limit_mapping, node_ids = std::move(request.node_ids)](core::ExecuteResult result) -> PyObject* {
            if (!result) return raise_runtime_failure(result.error(), soft_time_limit_mapping);
            // `node_ids` may be null here; the conversion then makes a new str for the id of each
            // node.
            return execution_result_to_dict(*result, node_ids.get());
        },
        BridgeForm::may_block_in_place, &interrupt);
}

// The owned runtime for one call, or nullptr with the internal error.
std::shared_ptr<async::Runtime> owned_runtime(const RuntimeValue& v) {
    auto handle = v.owned.handle();
    // The comma operator raises first and then yields the null that is returned. The same form is
    // used throughout this file wherever the raising call's own result does not fit the return
    // type.
    if (!handle) return raise_internal_fault(handle.error().message), nullptr;
    return std::move(*handle);
}

// Hands out shared ownership because the borrow ends with this function, while the run goes on
// much longer. With `node_ids` given, it also hands out the id strs cached on the Workflow object.
std::shared_ptr<const core::Workflow> workflow_argument(PyObject* object,
                                                       std::shared_ptr<const NodeIdStrs>* node_ids = nullptr) {
    BorrowGuard guard;
    const WorkflowValue* value = WorkflowClass::shared_argument(object, guard);
    if (value == nullptr) return note_argument("workflow"), nullptr;
    if (node_ids != nullptr && value->workflow) {
        // Filled by the first run of a workflow and reused by later ones, under the interpreter
        // lock. When the strs cannot be made the cache stays empty: this run does without them and
        // the next one tries again.
        if (!value->node_ids) value->node_ids = NodeIdStrs::of(*value->workflow);
        *node_ids = value->node_ids;
    }
    return value->workflow;
}

// --- the execute_async callable ------------------------------------------------------

// The inputs of one execute_async call: taken by the first run, never refilled.
struct PendingInputs {
    // Guards the taking of `inputs`. The first store needs no lock, as it happens before the
    // object is shared with the worker thread.
    std::mutex mutex;
    // Empty means taken. A run without inputs still holds a map, one with no entries, so the two
    // cases stay apart.
    std::optional<core::ValueMap> inputs;
};

// What the awaitable of execute_async runs on asyncio's worker thread. It
// holds its own guarded share of the owned runtime, so the runtime lives on
// while it waits even when the Runtime object is gone; and like the Runtime
// it is destroyed with the lock released, so a last release that shuts the
// runtime down never waits for workers (which may be calling into Python)
// while holding the lock.
struct ExecuteCallValue {
    // Behind a pointer for two reasons: a mutex cannot be moved, while this struct is moved into
    // its Python object, and `execute_call_run` must empty the inputs although it gets the struct
    // as const.
    std::shared_ptr<PendingInputs> pending;
    async::GuardedRuntime owned;
    std::shared_ptr<core::Runtime> engine;
    std::shared_ptr<const core::Workflow> workflow;
    std::shared_ptr<const NodeIdStrs> node_ids;
};
// A Python class exists for this so that the call's state can travel as a bound method, which is a
// callable that asyncio can run on a thread.
struct ExecuteCallClass : ClassDef<ExecuteCallClass, ExecuteCallValue> {
    static const ClassSpec spec;
};

// Takes the inputs before anything else, so of two calls that race, one gets the map and the other
// finds nothing and raises. The inputs count as used even when the runtime handle then fails.
PyObject* execute_call_run(const ExecuteCallValue& v) {
    std::optional<core::ValueMap> inputs;
    {
        // The block ends the mutex's hold before the run starts. Held over the run, it would make
        // a second call wait here with the interpreter lock, which the first call needs back to
        // finish.
        std::lock_guard lock(v.pending->mutex);
        // `std::exchange` resets the optional itself. A plain move would leave it engaged around a
        // moved-from map, and a second call would then run with that instead of raising.
        inputs = std::exchange(v.pending->inputs, std::nullopt);
    }
    if (!inputs) return raise_error(PyExc_RuntimeError, "execute_async coroutine was awaited more than once");
    // Does what `owned_runtime` does, but from this object's own share. The return type is spelled
    // out because the two returns, a null pointer and a shared pointer, would not deduce to one
    // type.
    std::shared_ptr<async::Runtime> owned = [&]() -> std::shared_ptr<async::Runtime> {
        auto handle = v.owned.handle();
        if (!handle) return raise_internal_fault(handle.error().message), nullptr;
        return std::move(*handle);
    }();
    if (!owned) return nullptr;
    // Engine, workflow and id strs are copied, as `v` is const; the inputs were taken above and
    // can be moved. No time limits exist on this path, so the soft limit mapping is off.
    return run_and_convert(*owned, RunRequest{v.engine, v.workflow, std::move(*inputs), std::nullopt, v.node_ids}, false);
}

// `runtime_execute_async` looks this method up by the name "run"; the two strings have to change
// together.
const ClassItem execute_call_items[] = {
    ExecuteCallClass::method<&execute_call_run>("run", "Runs the workflow once."),
};

}  // namespace

// Immutable although a run empties the pending inputs: that change happens behind a shared pointer
// and under its own mutex, not in the fields of the value.
const ClassSpec ExecuteCallClass::spec = ExecuteCallClass::make_spec({
    .name = "ExecuteAsyncCall",
    .qualifier = "vantiro._runtime",
    .doc = "The work of one `Runtime.execute_async` awaitable.",
    .immutable = true,
    .release_lock_released = true,
    .items = {execute_call_items, {}},
});

namespace {

// --- Runtime ---------------------------------------------------------------------

constexpr auto runtime_new_arguments = arguments("Runtime", "registry", Parameter{"config", "None"});

// Checks the registry, then the config, then its bound, and creates the asynchronous runtime last,
// so a refused argument never costs the building of one.
std::optional<RuntimeValue> runtime_new(const CallArgs& call) {
    // One slot per parameter, in the order of the declaration above. An omitted optional argument
    // may arrive as null, so null and None are both tested for.
    PyObject* args[2];
    if (!extract_arguments(runtime_new_arguments, call, args)) return std::nullopt;
    // Stays in scope to the end of the function because `registry` is read once more when the
    // engine is created.
    BorrowGuard registry_guard;
    const NodeRegistryValue* registry = NodeRegistryClass::shared_argument(args[0], registry_guard);
    if (registry == nullptr) return note_argument("registry"), std::nullopt;

    core::RuntimeConfig config;
    if (args[1] != nullptr && args[1] != Py_None) {
        // This borrow can end with the block, since the settings are copied out of the object.
        // Changing the RuntimeConfig afterwards does not reach this Runtime.
        BorrowGuard config_guard;
        const RuntimeConfigValue* given = RuntimeConfigClass::shared_argument(args[1], config_guard);
        if (given == nullptr) return note_argument("config"), std::nullopt;
        // Copies the engine settings alone; the deprecated ones sit beside them in the value and
        // stay behind.
        config = given->engine;
    }
    // Neither the RuntimeConfig constructor nor its property compares the bound with this limit,
    // so it is done here. A bound equal to the limit passes.
    if (config.max_concurrent_nodes > core::kMaxSemaphorePermits) {
        raise_error(PyExc_ValueError, fmt::format("max_concurrent_nodes must be at most {}, got {}",
                                                  core::kMaxSemaphorePermits, config.max_concurrent_nodes));
        return std::nullopt;
    }

    auto built = async::Runtime::create();
    if (!built) return raise_error(PyExc_RuntimeError, built.error().message), std::nullopt;
    // A bound of 0 (possible through the property) resolves to the automatic
    // value in the engine rather than to a runtime where every run waits.
    std::shared_ptr<core::Runtime> engine = core::Runtime::create(std::move(config), registry->registry);
    return RuntimeValue{async::GuardedRuntime(std::move(*built)), std::move(engine)};
}

constexpr auto runtime_execute_arguments = arguments("execute", "workflow", Parameter{"inputs", "None"});

// Everything that touches Python objects, the workflow and the inputs, is done before the run
// starts, as the wait happens without the lock.
PyObject* runtime_execute(const RuntimeValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(runtime_execute_arguments, call, args)) return nullptr;
    std::shared_ptr<const NodeIdStrs> node_ids;
    std::shared_ptr<const core::Workflow> workflow = workflow_argument(args[0], &node_ids);
    if (!workflow) return nullptr;
    // An empty optional is a failed conversion with the error set, not a call without inputs.
    std::optional<core::ValueMap> inputs = optional_dict_argument(args[1], "inputs");
    if (!inputs) return nullptr;
    // Has to stay a local until the return: `run_and_convert` takes the runtime by reference and
    // waits on it.
    std::shared_ptr<async::Runtime> owned = owned_runtime(v);
    if (!owned) return nullptr;
    return run_and_convert(
        *owned, RunRequest{v.engine, std::move(workflow), std::move(*inputs), std::nullopt, std::move(node_ids)}, false);
}

constexpr auto runtime_execute_with_opts_arguments =
    arguments("execute_with_opts", "workflow", Parameter{"inputs", "None"}, Parameter{"opts", "None"});

// Checks the types of the three arguments in parameter order before it converts the inputs. A call
// with both a wrong `opts` type and an input value that cannot be converted therefore reports
// `opts`.
PyObject* runtime_execute_with_opts(const RuntimeValue& v, const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(runtime_execute_with_opts_arguments, call, args)) return nullptr;
    std::shared_ptr<const NodeIdStrs> node_ids;
    std::shared_ptr<const core::Workflow> workflow = workflow_argument(args[0], &node_ids);
    if (!workflow) return nullptr;
    if (!check_optional_dict_argument(args[1], "inputs")) return nullptr;
    core::ExecuteOpts opts;
    if (args[2] != nullptr && args[2] != Py_None) {
        BorrowGuard guard;
        const ExecuteOptsValue* given = ExecuteOptsClass::shared_argument(args[2], guard);
        if (given == nullptr) return note_argument("opts");
        // The two limits are independent, and one that was not given stays unset in the engine's
        // options. Both are copied, so the borrow of the `ExecuteOpts` object ends before the
        // inputs are converted.
        if (given->soft_time_limit) opts.soft_time_limit = given->soft_time_limit->to_chrono();
        if (given->time_limit) opts.time_limit = given->time_limit->to_chrono();
    }
    std::optional<core::ValueMap> inputs = optional_dict_argument(args[1], "inputs");
    if (!inputs) return nullptr;
    std::shared_ptr<async::Runtime> owned = owned_runtime(v);
    if (!owned) return nullptr;
    // The mapping is on for this method even when no `opts` came with the call, so a node's soft
    // time-limit failure raises SoftTimeLimitExceeded here and RuntimeError from the other two
    // methods.
    return run_and_convert(*owned, RunRequest{v.engine, std::move(workflow), std::move(*inputs), opts, std::move(node_ids)},
                           true);
}

constexpr auto runtime_execute_async_arguments = arguments("execute_async", "workflow", Parameter{"inputs", "None"});

// Starts no run itself. It packs the converted arguments into an `ExecuteCallClass` object and
// returns the coroutine that `asyncio.to_thread` makes for that object's `run` method.
PyObject* runtime_execute_async(const RuntimeValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(runtime_execute_async_arguments, call, args)) return nullptr;
    std::shared_ptr<const NodeIdStrs> node_ids;
    std::shared_ptr<const core::Workflow> workflow = workflow_argument(args[0], &node_ids);
    if (!workflow) return nullptr;
    std::optional<core::ValueMap> inputs = optional_dict_argument(args[1], "inputs");
    if (!inputs) return nullptr;
    // Takes a guarded share instead of a handle, because this one is stored in a Python object and
    // may be the last to be released.
    auto shared = v.owned.share();
    if (!shared) return raise_internal_fault(shared.error().message);

    auto pending = std::make_shared<PendingInputs>();
    pending->inputs = std::move(*inputs);
    PyRef holder = PyRef::steal(
        ExecuteCallClass::wrap(ExecuteCallValue{std::move(pending), std::move(*shared), v.engine, std::move(workflow), std::move(node_ids)}));
    if (!holder) return nullptr;
    // The bound method holds a reference to `holder`, and the coroutine holds the method. So the
    // state outlives this function, although its own references end at the return.
    PyRef callable = PyRef::steal(PyObject_GetAttrString(holder.get(), "run"));
    if (!callable) return nullptr;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    // `to_thread` is a coroutine function, so the call starts no thread: that happens when the
    // result is awaited. A coroutine that is dropped unawaited just frees the inputs.
    return PyObject_CallMethod(asyncio.get(), "to_thread", "(O)", callable.get());
}

// Reads the engine's own config, not the RuntimeConfig object that was passed in, which may have
// changed since. fmt writes the flag in lower case, as in "debug=false".
PyObject* runtime_repr(const RuntimeValue& v) {
    const core::RuntimeConfig& config = v.engine->config();
    const std::string text =
        fmt::format("Runtime(debug={}, max_concurrent={})", config.debug, config.max_concurrent_nodes);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The argument declaration given with each method is the same one its function passes to
// `extract_arguments`, so the published signature and the parsing cannot drift apart.
const ClassItem runtime_items[] = {
    RuntimeClass::method<&runtime_execute>(
        runtime_execute_arguments,
        "Execute a workflow and wait for its result.\n\n"
        "The interpreter lock is released while the engine works, so other Python\n"
        "threads (and the workflow's Python callable nodes) keep running.\n\n"
        "Args:\n"
        "    workflow: A `Workflow` built by `WorkflowBuilder.build()`.\n"
        "    inputs: Optional dict of workflow inputs.\n\n"
        "Returns:\n"
        "    dict with \"results\" (node id -> outputs), \"run_id\" and \"metadata\"\n"
        "    (\"total_duration_ms\", \"nodes_executed\", \"levels_executed\",\n"
        "    \"node_durations_ms\").\n\n"
        "Raises:\n"
        "    TypeError: For a wrong argument type.\n"
        "    RuntimeError: \"workflow execution failed: ...\" when the run fails."),
    RuntimeClass::method<&runtime_execute_async>(
        runtime_execute_async_arguments,
        "Execute a workflow from asyncio code.\n\n"
        "Arguments are checked and converted at the call; the returned awaitable runs\n"
        "the synchronous path once on the event loop's default thread pool, so the\n"
        "loop is never blocked. Its result is the dict `execute()` returns."),
    RuntimeClass::method<&runtime_execute_with_opts>(
        runtime_execute_with_opts_arguments,
        "Execute a workflow with per-call time limits (`ExecuteOpts`).\n\n"
        "Raises:\n"
        "    SoftTimeLimitExceeded: When a node let the soft time limit's\n"
        "        `SoftTimeLimitExceeded` escape.\n"
        "    RuntimeError: When the run fails otherwise, including the hard limit\n"
        "        (\"workflow execution timed out after ...\")."),
};
const PyType_Slot runtime_slots[] = {
    RuntimeClass::constructor<&runtime_new>(),
    RuntimeClass::unary_slot<Py_tp_repr, &runtime_repr>(),
};

}  // namespace

// Defined outside the unnamed namespace because `RuntimeClass` is declared in a shared header and
// also used by the registration code. The last release happens with the lock released for the
// reason given at `ExecuteCallValue`.
const ClassSpec RuntimeClass::spec = RuntimeClass::make_spec({
    .name = "Runtime",
    .doc = "The workflow execution engine.\n\n"
           "Executes validated workflows level by level; the nodes of one level run\n"
           "concurrently, bounded by the configured limit. `execute()` is synchronous;\n"
           "`execute_async()` returns an awaitable, and both release the interpreter lock\n"
           "while the engine works. One persistent asynchronous runtime is created at\n"
           "construction and reused by every call, which saves the cost (about 250\n"
           "microseconds) of creating and tearing one down per call.\n\n"
           "Args:\n"
           "    registry: The `NodeRegistry` for type resolution.\n"
           "    config: Optional `RuntimeConfig` (uses defaults if not provided).",
    .constructor_arguments = runtime_new_arguments,
    .immutable = true,
    .release_lock_released = true,
    .items = {runtime_items, runtime_slots},
});

}  // namespace vantiro::py
