#pragma once
// The blocking bridge of synchronous Python methods: the one road by which a
// method that holds the interpreter lock runs one asynchronous engine
// operation to completion and gets its output back.
//
// A method converts its arguments, borrows its object and takes a counted
// reference to its target runtime while it holds the lock, builds the
// operation (engine_operation.hpp), and then:
//
//   return block_on_and_convert(*runtime, engine_call(engine.run(...)),
//                               [](RunOutput out) { return run_output_to_python(std::move(out)); });
//
// `block_on_released` saves and zeroes the thread's entry depth, releases the
// lock, drives the operation through vantiro::async::block_on (which picks
// the wait for the calling thread: a plain thread blocks; a runtime runner
// blocks in place while the runtime lends a replacement runner; a thread
// driving a current-thread runtime waits on one helper thread), re-takes the
// lock, restores the depth and drains the deferred releases. The output is
// converted only after that, with the lock held.
//
// Engine errors are part of an operation's output and come back unchanged.
// Three failures are the bridge's own and are raised as Python exceptions
// once the lock is held again: a target runtime that shut down before the
// operation completed (RuntimeError "the runtime has shut down"), a target
// runtime inherited from the parent of a forked process (RuntimeError telling
// to create the runtime in the child process), and a C++ exception escaping
// the operation (the module's internal-failure exception).
//
// This header is free of Asio, so the per-class files stay light; only the
// files that build operations from awaitables include engine_operation.hpp.
#include <Python.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/engine/engine_call.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::async {
class CancellationToken;
}

namespace vantiro::py {

// Runs `operation` to completion on `runtime` with the interpreter lock
// released, as described above. Requires the lock. Returns true when the
// operation completed, or false with the Python exception set.
//
// With `interrupt` (the token that cancels the operation), a wait on the
// thread that handles the interpreter's signals takes the lock back every
// few milliseconds to run the signal handlers. A handler that raises (Ctrl-C:
// KeyboardInterrupt) cancels `interrupt`; the wait goes on until the
// cancelled operation has ended, and the handler's exception is raised in
// place of the output.
[[nodiscard]] bool block_on_released(async::Runtime& runtime, EngineOperation operation,
                                     BridgeForm form = BridgeForm::may_block_in_place,
                                     const async::CancellationToken* interrupt = nullptr) noexcept;

// `block_on_released`, then `convert(output)` (or `convert()` for void) with
// the lock held; `convert` returns a new reference or nullptr with the error
// set.
template <class T, class Convert>
PyObject* block_on_and_convert(async::Runtime& runtime, EngineCall<T> call, Convert&& convert,
                               BridgeForm form = BridgeForm::may_block_in_place,
                               const async::CancellationToken* interrupt = nullptr) noexcept {
    if (!block_on_released(runtime, std::move(call.operation), form, interrupt)) return nullptr;
    try {
        if constexpr (std::is_void_v<T>) {
            return std::forward<Convert>(convert)();
        } else {
            return std::forward<Convert>(convert)(std::move(**call.output));
        }
    } catch (...) {
        return raise_from_current_cpp_exception();
    }
}

// Installs the interpreter hooks of the async layer (so that no wait and no
// runtime shutdown happens with the interpreter lock held) and registers the
// drain of the process-wide shared runtimes with the exit drain. Called by
// the module's execution step; idempotent.
bool install_blocking_bridge() noexcept;

}  // namespace vantiro::py
