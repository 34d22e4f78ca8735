#include "gil_bridge.hpp"

#include <condition_variable>
#include <mutex>

#include "exit_drain.hpp"

namespace vantiro::py {
namespace detail {

LockReleasedScope::LockReleasedScope() noexcept : saved_depth(entry_depth()) {
    entry_depth() = 0;
    saved_state = PyEval_SaveThread();
}

LockReleasedScope::~LockReleasedScope() {
    entry_depth() = saved_depth;
    // After the exit hook ran, a thread other than the exiting one could be
    // ended inside our frames by taking the lock back: park it instead.
    if (python_gate_closed() && !on_exiting_thread()) park_forever();
    PyEval_RestoreThread(saved_state);
    drain_deferred_releases();
}

}  // namespace detail

void park_forever() noexcept {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

}  // namespace vantiro::py
