/*
 * Runs the slow path of a lazily created Python object: under the mutex one thread claims the
 * creation, other threads sleep until it ends and then check again, and the claimant runs the
 * callback outside the mutex before publishing the result.
 */
#include "python/plumbing/lazy_cell.hpp"

#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

PyObject* LazyPyCell::get_slow(Create create, const void* context) noexcept {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (PyObject* ready = value_.load(std::memory_order_acquire)) return ready;
            if (!creating_) {
                creating_ = true;
                creator_ = current_thread_id();
                break;
            }
            // A callback that asks for its own cell would otherwise wait for itself.
            if (creator_ == current_thread_id()) {
                return raise_internal_fault("a lazily created object was asked for while it was being created");
            }
        }
        // Someone else creates it: wait without the interpreter lock.
        run_with_lock_released([this] {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !creating_; });
        });
    }

    PyObject* created = create(context);
    {
        std::lock_guard lock(mutex_);
        if (created != nullptr) value_.store(created, std::memory_order_release);
        // Cleared after a failure too, so a woken waiter can claim the next attempt.
        creating_ = false;
        creator_ = 0;
    }
    changed_.notify_all();
    return created;
}

}  // namespace vantiro::py
