#pragma once
// Releasing the interpreter lock around blocking engine work.
//
// `run_with_lock_released(work)` is the step every synchronous method takes
// around its wait: the calling thread's entry depth is saved and set to 0
// (so Python references dropped meanwhile on this thread are deferred), the
// lock is released, `work` runs, the depth is restored, the lock re-taken and
// the deferred-release list drained. `work` must not touch Python objects;
// code it runs may take the lock for a call back into Python (python_call.hpp).
//
// If the interpreter is finalising when the work ends, taking the lock back
// would end the thread inside our frames; such a thread parks for ever
// instead and runs no further module code.
#include <Python.h>

#include <exception>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "python/bridge/python_entry.hpp"

namespace vantiro::py {

namespace detail {

struct LockReleasedScope {
    LockReleasedScope() noexcept;
    ~LockReleasedScope();
    LockReleasedScope(const LockReleasedScope&) = delete;
    LockReleasedScope& operator=(const LockReleasedScope&) = delete;

    std::int64_t saved_depth;
    PyThreadState* saved_state;
};

}  // namespace detail

template <class Work>
auto run_with_lock_released(Work&& work) -> std::invoke_result_t<Work&&> {
    detail::LockReleasedScope scope;
    return std::forward<Work>(work)();
}

// Parks the calling thread for ever (a thread that may no longer take the
// interpreter lock because the interpreter is shutting down).
[[noreturn]] void park_forever() noexcept;

// Runs `call`, an interpreter call that may give up the lock and take it
// back (running Python code does, every few milliseconds). Once finalisation
// has begun the interpreter ends a thread that tries to take the lock back by
// unwinding it (thread exit); that unwinding would run our frames' cleanups
// without the lock, so the thread parks here instead, before any of them.
// A forced unwind is no C++ exception: it has no exception object (so no
// current_exception), and it must not be caught by a reference, which would
// be bound to nothing.
template <class Call>
decltype(auto) refusable(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        if (!std::current_exception()) park_forever();
        throw;
    }
}

// Parks the calling thread if it has lost its thread state while it counts
// as holding the lock: the interpreter refused it the lock during
// finalisation and is unwinding it. Cleanups that touch Python ask first.
void park_if_refused() noexcept;

}  // namespace vantiro::py
