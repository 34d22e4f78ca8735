// PoolMonitorHandle: a background sampler over a TarnWell connection's pool,
// on a runtime of its own, handing out its latest PoolMetrics snapshot.
#include <Python.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/run/background.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// The sampler's stop signal and snapshot; the handle empties when shut down.
struct MonitorState {
    // Guards the task handle below. The snapshot has a mutex of its own, because the sampling side
    // shares it without knowing about this struct.
    std::mutex mutex;
    // An empty handle means the monitor has been shut down: monitor_metrics then raises and
    // monitor_shutdown returns at once.
    std::optional<tarnwell::run::TaskHandle> task;
    std::shared_ptr<tarnwell::run::MonitorSnapshot> snapshot = std::make_shared<tarnwell::run::MonitorSnapshot>();
};

// The methods get a const MonitorValue, so what they change, the task handle, sits behind the
// state pointer.
struct MonitorValue {
    async::GuardedRuntime runtime;
    std::shared_ptr<MonitorState> state;
};
struct PoolMonitorHandleClass : ClassDef<PoolMonitorHandleClass, MonitorValue> {
    static const ClassSpec spec;
};

// Runs on the monitor's runtime: the first sample at once, then the task.
boost::asio::awaitable<tarnwell::run::TaskHandle> start_monitor(std::shared_ptr<sql::Pool> pool,
                                                                std::chrono::nanoseconds period,
                                                                std::shared_ptr<tarnwell::run::MonitorSnapshot> snapshot) {
    {
        // Writers take this mutex exclusively and monitor_metrics takes it shared. The block ends
        // before start_pool_monitor receives the same snapshot, so the sampler does not start
        // while this lock is held.
        std::unique_lock lock(snapshot->mutex);
        // Sampling once here means that metrics() called right after spawn shows the pool's real
        // figures and not a default-made PoolMetrics.
        snapshot->metrics = tarnwell::run::sample(*pool);
    }
    co_return tarnwell::run::start_pool_monitor(std::move(pool), period, std::move(snapshot));
}

boost::asio::awaitable<bool> wait_stopped(tarnwell::run::TaskHandle task) {
    // The stop signal has to come before the wait; in the other order the wait would hang on a
    // sampler that nobody had told to end. The handle is taken by value, so the coroutine keeps it
    // alive while suspended.
    task.stop.cancel();
    co_await task.done->wait();
    co_return true;
}

constexpr auto spawn_arguments = arguments("spawn", "tarnwell", "interval_secs");
PyObject* monitor_spawn(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(spawn_arguments, call, a)) return nullptr;
    auto engine = tarnwell_engine_argument(a[0], "tarnwell");
    if (!engine) return nullptr;
    const double secs = PyFloat_AsDouble(a[1]);
    if (secs == -1.0 && PyErr_Occurred() != nullptr) return note_argument("interval_secs");
    // The result is raised to at least one millisecond below: 0 and 0.0004 seconds both become 1
    // ms, while 0.25 seconds stays 250 ms.
    auto interval = secs_to_duration(secs, "interval_secs");
    if (!interval) return nullptr;
    // A timer cannot tick with a zero period: a millisecond at the least.
    const auto period = std::max<std::chrono::nanoseconds>(*interval, std::chrono::milliseconds(1));
    // Both arguments have been checked by now, so a bad call fails without starting a runtime.
    auto runtime = async::Runtime::create();
    if (!runtime) {
        return raise_error(PyExc_RuntimeError,
                           fmt::format("failed to create the pool monitor's runtime: {}", runtime.error().message));
    }
    MonitorValue value{async::GuardedRuntime(std::move(*runtime)), std::make_shared<MonitorState>()};
    auto task = run_on_engine(value.runtime, nullptr, start_monitor(engine->pool(), period, value.state->snapshot));
    if (!task) {
        // The first sample or the start failed, so the new runtime is given up here, with the
        // interpreter lock released, before value goes out of scope with the lock held.
        run_with_lock_released([&] { value.runtime.release(); });
        return nullptr;
    }
    // No lock is needed yet: the state has not been handed to Python, so no other call can reach
    // the handle.
    value.state->task = std::move(*task);
    return PoolMonitorHandleClass::wrap(std::move(value));
}

PyObject* monitor_metrics(const MonitorValue& v) {
    tarnwell::PoolMetrics metrics;
    {
        // The state mutex is taken first and the snapshot's second. The metrics are copied under
        // both, and the Python object is built after both are released.
        std::lock_guard lock(v.state->mutex);
        if (!v.state->task) return raise_error(PyExc_RuntimeError, "monitor has been shut down");
        std::shared_lock read(v.state->snapshot->mutex);
        metrics = v.state->snapshot->metrics;
    }
    return wrap_pool_metrics(metrics);
}

PyObject* monitor_shutdown(const MonitorValue& v) {
    std::optional<tarnwell::run::TaskHandle> task;
    {
        std::lock_guard lock(v.state->mutex);
        task = std::move(v.state->task);
        // A moved-from optional still counts as holding a value. Without the reset, metrics()
        // would take the monitor for running and a second shutdown would wait on an emptied
        // handle.
        v.state->task.reset();
    }
    if (!task) Py_RETURN_NONE;
    // The wait happens outside the mutex, so a metrics() call meanwhile raises promptly and does
    // not block. With two shutdown calls, the one that took the handle waits and the other returns
    // None straight away.
    auto stopped = run_on_engine(v.runtime, nullptr, wait_stopped(std::move(*task)));
    if (!stopped) return nullptr;
    Py_RETURN_NONE;
}

const ClassItem monitor_items[] = {
    PoolMonitorHandleClass::static_method<&monitor_spawn>(spawn_arguments,
                                                          "Start sampling a TarnWell connection's pool."),
    PoolMonitorHandleClass::method<&monitor_metrics>("metrics", "The latest PoolMetrics snapshot."),
    PoolMonitorHandleClass::method<&monitor_shutdown>("shutdown", "Stop the sampler and wait for it to end."),
};

}  // namespace

const ClassSpec PoolMonitorHandleClass::spec = PoolMonitorHandleClass::make_spec({
    .name = "PoolMonitorHandle",
    .doc = "A background sampler of a TarnWell connection's pool.",
    .immutable = true,
    .release_lock_released = true,
    .items = {monitor_items, {}},
});

namespace {
const NamedClass kPoolMonitorClasses[] = {
    {"PoolMonitorHandle", &add_class<PoolMonitorHandleClass>},
};
}  // namespace
std::span<const NamedClass> pool_monitor_classes() { return kPoolMonitorClasses; }

}  // namespace vantiro::py::tarnwell_py
