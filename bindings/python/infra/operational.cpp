// ShutdownToken and EventLoopWatchdog: two small operational classes for
// long-running Python services. The watchdog's task runs on the shared
// "infra" runtime and so measures how promptly that runtime's workers wake.
#include <Python.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/async/cancellation_token.hpp"
#include "core/watchdog/event_loop_watchdog.hpp"
#include "python/areas.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- ShutdownToken -------------------------------------------------------------------

struct ShutdownTokenValue {
    // cancel() can be called through a const value, so the methods below take the value as const
    // even though they change the token's state.
    async::CancellationToken token;
};
struct ShutdownTokenClass : ClassDef<ShutdownTokenClass, ShutdownTokenValue> {
    static const ClassSpec spec;
};

constexpr ArgumentSpec token_new_arguments{"ShutdownToken"};

// Takes no arguments and default-constructs the token, so every ShutdownToken starts with a token
// of its own.
std::optional<ShutdownTokenValue> token_new(const CallArgs& call) {
    if (!extract_arguments(token_new_arguments, call, {})) return std::nullopt;
    return ShutdownTokenValue{};
}

// Only sets the signal and returns at once: a worker notices it when it next polls is_cancelled,
// so the caller must still wait for the worker by other means.
PyObject* token_cancel(const ShutdownTokenValue& v) {
    v.token.cancel();
    Py_RETURN_NONE;
}
PyObject* token_is_cancelled(const ShutdownTokenValue& v) { return PyBool_FromLong(v.token.is_cancelled() ? 1 : 0); }
// Serves both repr and str. The state is written as lowercase true or false, not in Python's
// spelling.
PyObject* token_repr(const ShutdownTokenValue& v) {
    return py_text(v.token.is_cancelled() ? "ShutdownToken(cancelled=true)" : "ShutdownToken(cancelled=false)");
}

const ClassItem token_items[] = {
    ShutdownTokenClass::method<&token_cancel>("cancel",
                                              "Cancel the token, signaling the worker to stop."),
    ShutdownTokenClass::method<&token_is_cancelled>("is_cancelled",
                                                    "Check if the token has been cancelled."),
};
const PyType_Slot token_slots[] = {
    ShutdownTokenClass::constructor<&token_new>(),
    ShutdownTokenClass::unary_slot<Py_tp_repr, &token_repr>(),
    ShutdownTokenClass::unary_slot<Py_tp_str, &token_repr>(),
};

// --- EventLoopWatchdog -----------------------------------------------------------------

struct WatchdogState {
    std::mutex mutex;                            // serialises start, stop and is_running
    std::optional<core::WatchdogHandle> task;   // empty until start, emptied by stop
    // The same four settings as ms but in nanoseconds and capped by from_ms; this is the form
    // handed to the task on each start.
    core::WatchdogConfig config;
    std::uint64_t ms[4];                         // the four values as given

    // Ends the background task when the Python object goes away without a call to stop. No lock is
    // taken, since nothing else may use the state once its destructor runs.
    ~WatchdogState() {
        if (task) task->abort();
    }
};
struct WatchdogValue {
    // The state is on the heap because a mutex cannot be moved, while the value is moved out of
    // the constructor. The pointer also lets methods that receive a const value lock the mutex and
    // change the task.
    std::unique_ptr<WatchdogState> state;
};
struct EventLoopWatchdogClass : ClassDef<EventLoopWatchdogClass, WatchdogValue> {
    static const ClassSpec spec;
};

// Converts milliseconds to nanoseconds, capping values that would overflow the signed 64-bit
// count. 500 becomes 500,000,000 ns; anything above 9,223,372,036,854 ms is treated as that many,
// about 292 years.
std::chrono::nanoseconds from_ms(std::uint64_t ms) {
    // The division rounds down, so multiplying the cap by 1,000,000 again still fits in int64_t.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000u;
    // The cap is applied before the cast and the multiplication; doing it afterwards would be too
    // late, as signed overflow is undefined.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ms, kMax)) * 1'000'000);
}

// These default texts are for the signature; the numbers used are in the defaults array of
// watchdog_new. Both lists follow the same order and must be changed together.
constexpr auto watchdog_new_arguments =
    arguments("EventLoopWatchdog", Parameter{"check_interval_ms", "100"}, Parameter{"warn_threshold_ms", "500"},
              Parameter{"error_threshold_ms", "2000"}, Parameter{"startup_grace_ms", "30000"});

std::optional<WatchdogValue> watchdog_new(const CallArgs& call) {
    // Same order as the parameters in the spec, so that a failed conversion names the right
    // argument.
    static const char* const names[] = {"check_interval_ms", "warn_threshold_ms", "error_threshold_ms",
                                        "startup_grace_ms"};
    PyObject* args[4];
    if (!extract_arguments(watchdog_new_arguments, call, args)) return std::nullopt;
    auto state = std::make_unique<WatchdogState>();
    const std::uint64_t defaults[4] = {100, 500, 2000, 30000};
    // Index i means the same setting in args, names, defaults and ms. With only
    // warn_threshold_ms=200 given, ms ends as 100, 200, 2000, 30000. A bad argument returns early,
    // and the unique pointer frees the half-filled state.
    for (int i = 0; i < 4; ++i) {
        state->ms[i] = defaults[i];
        if (args[i] == nullptr) continue;
        std::optional<std::uint64_t> given = u64_argument(args[i], names[i]);
        if (!given) return std::nullopt;
        state->ms[i] = *given;
    }
    // Filled by position, so the order here has to follow the order of the config's fields. The
    // uncapped numbers stay in ms for the getters.
    state->config = {from_ms(state->ms[0]), from_ms(state->ms[1]), from_ms(state->ms[2]), from_ms(state->ms[3])};
    return WatchdogValue{std::move(state)};
}

// The check for an existing task and the storing of a new one happen under one lock, so two
// threads calling start cannot both spawn a task.
PyObject* watchdog_start(const WatchdogValue& v) {
    std::lock_guard lock(v.state->mutex);
    // The test is on the handle, not on whether the task still runs: after a task has finished by
    // itself, stop must be called before start spawns another.
    if (v.state->task) Py_RETURN_NONE;
    std::shared_ptr<async::Runtime> runtime = shared_runtime_or_raise(async::SharedRuntime::Infra);
    // The helper has already set the Python exception, and task stays empty, so a later start can
    // try again.
    if (!runtime) return nullptr;
    v.state->task = core::spawn_watchdog(*runtime, v.state->config);
    Py_RETURN_NONE;
}

// After the abort the handle is cleared, which is what allows start to spawn again. With no task
// this does nothing, so repeated calls are harmless.
PyObject* watchdog_stop(const WatchdogValue& v) {
    std::lock_guard lock(v.state->mutex);
    if (v.state->task) {
        v.state->task->abort();
        v.state->task.reset();
    }
    Py_RETURN_NONE;
}

PyObject* watchdog_is_running(const WatchdogValue& v) {
    std::lock_guard lock(v.state->mutex);
    // Both parts are needed: the handle remains after a task has finished, so its presence alone
    // would not show that the task is running. The presence test comes first, as an empty optional
    // must not be dereferenced.
    return PyBool_FromLong(v.state->task && !v.state->task->finished() ? 1 : 0);
}

// The getters read ms without the lock because it is written only during construction. They return
// what the caller passed, even where from_ms capped the duration in use.
PyObject* get_check_interval(const WatchdogValue& v) { return PyLong_FromUnsignedLongLong(v.state->ms[0]); }
PyObject* get_warn_threshold(const WatchdogValue& v) { return PyLong_FromUnsignedLongLong(v.state->ms[1]); }
PyObject* get_error_threshold(const WatchdogValue& v) { return PyLong_FromUnsignedLongLong(v.state->ms[2]); }
PyObject* get_startup_grace(const WatchdogValue& v) { return PyLong_FromUnsignedLongLong(v.state->ms[3]); }

// Prints the configured values and not whether the task runs, so it needs no lock. With the
// defaults it gives "EventLoopWatchdog(check=100ms, warn=500ms, error=2000ms, grace=30000ms)".
PyObject* watchdog_repr(const WatchdogValue& v) {
    const auto& ms = v.state->ms;
    return py_text(
        fmt::format("EventLoopWatchdog(check={}ms, warn={}ms, error={}ms, grace={}ms)", ms[0], ms[1], ms[2], ms[3]));
}

// The four settings are getters, read as attributes under their constructor names, and have no
// setters: a different timing needs a new object.
const ClassItem watchdog_items[] = {
    EventLoopWatchdogClass::method<&watchdog_start>(
        "start",
        "Start the watchdog. Idempotent — calling start() twice without\n"
        "stop() in between is a no-op after the first call."),
    EventLoopWatchdogClass::method<&watchdog_stop>(
        "stop",
        "Stop the watchdog by aborting its background task.\n"
        "Safe to call even if start() was never called."),
    EventLoopWatchdogClass::method<&watchdog_is_running>(
        "is_running", "Return True if the watchdog task is currently running."),
    EventLoopWatchdogClass::getter<&get_check_interval>("check_interval_ms", nullptr),
    EventLoopWatchdogClass::getter<&get_warn_threshold>("warn_threshold_ms", nullptr),
    EventLoopWatchdogClass::getter<&get_error_threshold>("error_threshold_ms", nullptr),
    EventLoopWatchdogClass::getter<&get_startup_grace>("startup_grace_ms", nullptr),
};
// Repr and str share one function, so printing and inspecting show the same text.
const PyType_Slot watchdog_slots[] = {
    EventLoopWatchdogClass::constructor<&watchdog_new>(),
    EventLoopWatchdogClass::unary_slot<Py_tp_repr, &watchdog_repr>(),
    EventLoopWatchdogClass::unary_slot<Py_tp_str, &watchdog_repr>(),
};

}  // namespace

const ClassSpec ShutdownTokenClass::spec = ShutdownTokenClass::make_spec({
    .name = "ShutdownToken",
    .doc = "Cancellation token for graceful worker shutdown.\n\n"
           "Pass it to a background worker, which polls is_cancelled(); call cancel()\n"
           "to signal the worker to stop.",
    .constructor_arguments = token_new_arguments,
    .items = {token_items, token_slots},
});

// The promise that dropping the object ends the watchdog is kept by the destructor of
// WatchdogState, and the one about repeated starts by the handle test in watchdog_start.
const ClassSpec EventLoopWatchdogClass::spec = EventLoopWatchdogClass::make_spec({
    .name = "EventLoopWatchdog",
    .doc = "Observation-only watchdog of the shared \"infra\" runtime.\n\n"
           "A background task sleeps for the check interval again and again; when a\n"
           "wake-up exceeds the sleep interval by the WARN threshold it emits a structured\n"
           "warning, past the ERROR threshold it escalates to ERROR level. No warnings are\n"
           "emitted during the grace period after spawning.\n\n"
           "The watchdog must be started via :meth:`start` and runs until :meth:`stop` is\n"
           "called or the Python object is dropped.",
    .constructor_arguments = watchdog_new_arguments,
    .items = {watchdog_items, watchdog_slots},
});

// ShutdownToken and EventLoopWatchdog, a step of register_infra_classes.
bool add_operational_classes(PyObject* module) {
    // The watchdog is added only if the token class was; false tells the caller that registration
    // failed.
    return add_class<ShutdownTokenClass>(module) && add_class<EventLoopWatchdogClass>(module);
}

}  // namespace vantiro::py
