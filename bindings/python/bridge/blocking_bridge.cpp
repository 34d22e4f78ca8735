// The blocking bridge's entry: the lock released around the drive of an
// engine operation (engine/drive.cpp).
#include "python/bridge/blocking_bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>

#include "base/async/block_on.hpp"
#include "base/async/cancellation_token.hpp"
#include "base/async/interpreter_hooks.hpp"
#include "base/async/runtime.hpp"
#include "base/async/shared_runtime.hpp"
#include "python/bridge/exit_drain.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/py_compat.hpp"

namespace vantiro::py {
namespace {

// Whether the calling thread holds the interpreter lock. Asked by engine
// code on any thread, with or without the lock.
bool thread_holds_lock() {
    return Py_IsInitialized() != 0 && PyGILState_Check() != 0;
}

void run_without_lock(void (*work)(void*), void* arg) {
    run_with_lock_released([&] { work(arg); });
}

std::atomic<bool> g_installed{false};

}  // namespace

// How often a wait that watches for signals takes the lock back to run them.
constexpr std::chrono::milliseconds kSignalCheckPeriod{20};

bool block_on_released(async::Runtime& runtime, EngineOperation operation, BridgeForm form,
                       const async::CancellationToken* interrupt) noexcept {
    if (!operation) {
        raise_internal_fault("internal error: an empty engine operation was handed to the blocking bridge");
        return false;
    }
    // Signals are run by one thread only; any other would wake for nothing.
    const bool watch_signals = interrupt != nullptr && form == BridgeForm::may_block_in_place &&
                               compat::handles_signals();
    PyObject* raised = nullptr;  // what a signal handler raised meanwhile
    auto check_signals = [&] {
        if (raised != nullptr || python_gate_closed() || compat::interpreter_finalizing()) return;
        const PyGILState_STATE state = PyGILState_Ensure();
        enter_from_python();
        if (PyErr_CheckSignals() < 0) raised = compat::fetch_raised_exception();
        leave_to_python();
        PyGILState_Release(state);
        if (raised != nullptr) interrupt->cancel();
    };
    const async::WaitTick tick{check_signals, kSignalCheckPeriod};
    // Caught on the waiting thread and turned into a Python exception only
    // once the lock is held again.
    std::exception_ptr failure;
    run_with_lock_released([&]() noexcept {
        try {
            drive_engine_operation(runtime, operation, form, watch_signals ? &tick : nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (raised != nullptr) {
        compat::restore_raised_exception(raised);
        return false;
    }
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const async::RuntimeStopped& stopped) {
        raise_error(PyExc_RuntimeError, stopped.what());
    } catch (const async::RuntimeForked& forked) {
        raise_error(PyExc_RuntimeError, forked.what());
    } catch (...) {
        raise_from_current_cpp_exception();
    }
    return false;
}

bool install_blocking_bridge() noexcept {
    if (g_installed.exchange(true)) return true;
    async::set_interpreter_hooks(async::InterpreterHooks{&thread_holds_lock, &run_without_lock});
    try {
        add_exit_drain(&async::drain_shared_runtimes);
    } catch (...) {
        g_installed.store(false);
        raise_from_current_cpp_exception();
        return false;
    }
    return true;
}

}  // namespace vantiro::py
