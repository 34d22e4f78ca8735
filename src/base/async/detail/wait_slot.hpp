#pragma once
// WaitSlot: where a blocking wait learns that its operation has finished.
// Shared by the waiting thread and the operation's completion; finished once
// (the first finish wins: the operation's completion, or the runtime failing
// the wait because it shuts down).
#include <condition_variable>
#include <exception>
#include <mutex>

namespace vantiro::async::detail {

class WaitSlot {
public:
    virtual ~WaitSlot() = default;

    // Marks the slot finished with `error` (null: success); returns whether
    // this call did it.
    bool finish(std::exception_ptr error) noexcept;
    bool finished() const noexcept;
    // Blocks until finished, with the interpreter lock released when the
    // calling thread holds it.
    void wait();
    // The error it finished with; read after `wait` or `finished`.
    std::exception_ptr error() const noexcept;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
};

}  // namespace vantiro::async::detail
