#pragma once
// WaitSlot: where a blocking wait learns that its operation has finished.
// Shared by the waiting thread and the operation's completion; finished once
// (the first finish wins: the operation's completion, or the runtime failing
// the wait because it shuts down).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/async/detail/function_ref.hpp"

namespace vantiro::async::detail {

// What a waiting thread does every `period` while it waits (with the
// interpreter lock released): for callers that must notice something that
// happens to the waiting thread itself, such as a signal.
struct WaitTick {
    FunctionRef<void()> tick;
    std::chrono::milliseconds period;
};

class WaitSlot {
public:
    virtual ~WaitSlot() = default;

    // Marks the slot finished with `error` (null: success); returns whether
    // this call did it.
    bool finish(std::exception_ptr error) noexcept;
    bool finished() const noexcept;
    // Blocks until finished, with the interpreter lock released when the
    // calling thread holds it, running the tick (if any) every period.
    void wait();
    // Set before the wait starts; null: no tick.
    const WaitTick* tick = nullptr;
    // The error it finished with; read after `wait` or `finished`.
    std::exception_ptr error() const noexcept;

    // The place of the slot in the list of waits of the runtime it waits on
    // (which fails them if it shuts down); the runtime's alone, under its
    // lock. A slot stays listed only while its waiter is inside the wait.
    struct Listed {
        WaitSlot* previous = nullptr;
        WaitSlot* next = nullptr;
        bool listed = false;
    } listed;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> done_flag_{false};  // done_, readable without the mutex
    std::exception_ptr error_;
};

}  // namespace vantiro::async::detail
