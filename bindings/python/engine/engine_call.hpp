#pragma once
// What the bindings hand to the engine and get back: one asynchronous engine
// operation, type-erased and owned, with the slot its output lands in, and
// the drive that runs it to completion on an engine runtime. Free of Python
// (and of Asio: only engine_operation.hpp builds operations), so the code
// that makes engine calls is built once for every interpreter.
#include <memory>
#include <optional>
#include <utility>

namespace vantiro::async {
class Runtime;
namespace detail {
struct WaitTick;
}
}

namespace vantiro::py {

// One asynchronous engine operation, type-erased and owned; made by
// `make_engine_operation` or `engine_call` (engine_operation.hpp). Move-only.
class EngineOperation {
public:
    struct Frame;  // holds the operation; complete in engine_operation.hpp
    using Destroy = void (*)(Frame*) noexcept;

    EngineOperation() noexcept = default;
    EngineOperation(Frame* frame, Destroy destroy) noexcept : frame_(frame), destroy_(destroy) {}
    EngineOperation(EngineOperation&& other) noexcept
        : frame_(std::exchange(other.frame_, nullptr)), destroy_(other.destroy_) {}
    EngineOperation& operator=(EngineOperation&& other) noexcept {
        if (this != &other) {
            reset();
            frame_ = std::exchange(other.frame_, nullptr);
            destroy_ = other.destroy_;
        }
        return *this;
    }
    EngineOperation(const EngineOperation&) = delete;
    EngineOperation& operator=(const EngineOperation&) = delete;
    ~EngineOperation() { reset(); }

    Frame* frame() const noexcept { return frame_; }
    explicit operator bool() const noexcept { return frame_ != nullptr; }
    void reset() noexcept {
        if (frame_ != nullptr) destroy_(std::exchange(frame_, nullptr));
    }

private:
    Frame* frame_ = nullptr;
    Destroy destroy_ = nullptr;
};

// An operation together with the slot its output lands in. The slot is
// shared with the running operation, so an operation abandoned by a runtime
// shutdown never writes into freed memory.
template <class T>
struct EngineCall {
    EngineOperation operation;
    std::shared_ptr<std::optional<T>> output;
};
template <>
struct EngineCall<void> {
    EngineOperation operation;
};

// Which waits the bridge may use on a thread that belongs to a runtime.
enum class BridgeForm {
    may_block_in_place,  // a runtime runner blocks in place (the usual form)
    outside_runtime,     // any runtime thread waits on a helper thread instead
};

// Runs `operation` to completion on `runtime` from the calling thread, with
// the wait that `form` allows; rethrows what escapes the operation
// (async::RuntimeStopped when the runtime shut down first). A `tick`, given
// only with may_block_in_place, runs periodically on the waiting thread.
// Call it without the interpreter lock (blocking_bridge.hpp does).
void drive_engine_operation(async::Runtime& runtime, EngineOperation& operation, BridgeForm form,
                            const async::detail::WaitTick* tick = nullptr);

}  // namespace vantiro::py
