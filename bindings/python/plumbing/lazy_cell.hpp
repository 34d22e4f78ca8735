#pragma once
// A process-wide cell holding one Python object created on first use.
//
// The first thread that asks creates the object with the interpreter lock
// held; any other thread that asks meanwhile waits with the lock released (so
// the creator can always take the lock it needs) and then uses the result. A
// failed creation leaves the cell empty, and the next request tries again.
// Once ready, the object is kept until the process ends.
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantiro::py {

class LazyPyCell {
public:
    using Create = PyObject* (*)(const void* context);

    LazyPyCell() = default;
    LazyPyCell(const LazyPyCell&) = delete;
    LazyPyCell& operator=(const LazyPyCell&) = delete;

    // Borrowed reference to the object, or nullptr with the exception set.
    // Requires the interpreter lock. `create` returns a new reference.
    PyObject* get(Create create, const void* context) noexcept {
        if (PyObject* ready = value_.load(std::memory_order_acquire)) return ready;
        return get_slow(create, context);
    }
    PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    PyObject* get_slow(Create create, const void* context) noexcept;

    std::atomic<PyObject*> value_{nullptr};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool creating_ = false;
    std::uint64_t creator_ = 0;
};

}  // namespace vantiro::py
