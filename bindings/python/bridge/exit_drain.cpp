#include "python/bridge/exit_drain.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

std::mutex& drains_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<ExitDrain>& drains() {
    static auto* list = new std::vector<ExitDrain>;
    return *list;
}
bool g_hook_installed = false;
std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_inside_gate{0};
std::atomic<std::uint64_t> g_exiting_thread{0};
// Passes of the gate the calling thread holds. A thread already inside (an
// engine thread whose Python code made a nested blocking call) is let back
// in even once the gate is closed: the exit hook is waiting for it to leave.
thread_local int t_gate_depth = 0;

void close_python_gate() {
    g_gate_closed.store(true, std::memory_order_seq_cst);
    // Threads that passed the gate need the lock to finish their call. A
    // call that never returns must not hang the exit: wait a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_inside_gate.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PyObject* run_exit_drains(PyObject*, PyObject*) {
    PythonEntry entry;
    g_exiting_thread.store(current_thread_id(), std::memory_order_seq_cst);
    std::vector<ExitDrain> taken;
    {
        std::lock_guard lock(drains_mutex());
        taken = drains();
    }
    for (ExitDrain drain : taken) run_with_lock_released(drain);
    run_with_lock_released(&close_python_gate);
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook{"_vantiro_exit_drain", &run_exit_drains, METH_NOARGS,
                        "Drains the engine runtimes owned through the module."};

}  // namespace

bool enter_python_gate() noexcept {
    if (t_gate_depth > 0) {
        if (compat::interpreter_finalizing()) return false;
        ++t_gate_depth;
        return true;
    }
    g_inside_gate.fetch_add(1, std::memory_order_seq_cst);
    if (!g_gate_closed.load(std::memory_order_seq_cst) && Py_IsInitialized() && !compat::interpreter_finalizing()) {
        t_gate_depth = 1;
        return true;
    }
    g_inside_gate.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void leave_python_gate() noexcept {
    if (--t_gate_depth == 0) g_inside_gate.fetch_sub(1, std::memory_order_seq_cst);
}

bool python_gate_closed() noexcept { return g_gate_closed.load(std::memory_order_seq_cst); }

bool on_exiting_thread() noexcept {
    return g_exiting_thread.load(std::memory_order_seq_cst) == current_thread_id();
}

void add_exit_drain(ExitDrain drain) {
    std::lock_guard lock(drains_mutex());
    auto& list = drains();
    if (std::find(list.begin(), list.end(), drain) == list.end()) list.push_back(drain);
}

bool install_exit_hook(PyObject*) {
    if (g_hook_installed) return true;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    // Not bound to a module object: the hook outlives any one import.
    PyRef hook = PyRef::steal(PyCFunction_New(&g_exit_hook, nullptr));
    if (!hook) return false;
    PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!result) return false;
    g_hook_installed = true;
    return true;
}

}  // namespace vantiro::py
