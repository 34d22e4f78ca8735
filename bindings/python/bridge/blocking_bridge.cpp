// The blocking bridge's entry: the lock released around the drive of an
// engine operation (engine/drive.cpp).
#include "python/bridge/blocking_bridge.hpp"

#include <atomic>
#include <exception>

#include "base/async/interpreter_hooks.hpp"
#include "base/async/runtime.hpp"
#include "base/async/shared_runtime.hpp"
#include "python/bridge/exit_drain.hpp"
#include "python/bridge/gil_bridge.hpp"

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

bool block_on_released(async::Runtime& runtime, EngineOperation operation, BridgeForm form) noexcept {
    if (!operation) {
        raise_internal_fault("internal error: an empty engine operation was handed to the blocking bridge");
        return false;
    }
    // Caught on the waiting thread and turned into a Python exception only
    // once the lock is held again.
    std::exception_ptr failure;
    run_with_lock_released([&]() noexcept {
        try {
            drive_engine_operation(runtime, operation, form);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const async::RuntimeStopped& stopped) {
        raise_error(PyExc_RuntimeError, stopped.what());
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
