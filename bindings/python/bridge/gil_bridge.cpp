#include "python/bridge/gil_bridge.hpp"

#include <condition_variable>
#include <mutex>

#include "python/bridge/exit_drain.hpp"
#include "python/plumbing/py_compat.hpp"

namespace vantiro::py {
namespace detail {

LockReleasedScope::LockReleasedScope() noexcept : saved_depth(entry_depth()) {
    entry_depth() = 0;
    saved_state = PyEval_SaveThread();
}

LockReleasedScope::~LockReleasedScope() {
    entry_depth() = saved_depth;
    if (on_exiting_thread()) {
        refusable([this] { PyEval_RestoreThread(saved_state); });
        drain_deferred_releases();
        return;
    }
    // Any other thread takes the lock back only from inside the exit gate:
    // the exit hook waits for such threads before finalisation begins, so the
    // interpreter can never end this thread inside our frames. Once the gate
    // is closed the thread parks instead.
    if (!enter_python_gate()) park_forever();
    refusable([this] { PyEval_RestoreThread(saved_state); });
    leave_python_gate();
    drain_deferred_releases();
}

}  // namespace detail

void park_if_refused() noexcept {
    if (compat::current_thread_state() == nullptr) park_forever();
}

void park_forever() noexcept {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

}  // namespace vantiro::py
