#pragma once
// block_on: runs one awaitable to completion for a caller that must wait for
// it (a synchronous Python method, or engine code outside any coroutine).
//
// The operation runs on its own strand of the target runtime. How the calling
// thread waits depends on what it is:
// - a thread outside every runtime: on a MultiThread target it first runs the
//   operation itself, inside the target (current_runtime() is the target),
//   until the operation waits or finishes (detail/caller_lane.hpp), so an
//   operation that never suspends costs no hand-off at all; then it watches
//   for the end briefly and blocks until the operation is done. A wait with a
//   tick (block_on_ticking) holds the asynchronous signals back on the
//   calling thread during the first step, so that they reach the tick rather
//   than interrupt the operation's code. On a CurrentThread target
//   it drives the target itself;
// - a runner of a MultiThread runtime (a worker, or a replacement runner): it
//   blocks in place, and while it does the runtime lends a replacement thread
//   that keeps running the runtime's queue, so the runtime keeps its number of
//   runners. Nested synchronous calls therefore cannot deadlock the runtime,
//   even when every worker is inside one;
// - a blocking-pool thread: it blocks in place (it runs no queue);
// - a thread that drives a CurrentThread runtime: the wait happens on one
//   helper thread started for this call, joined before block_on returns.
//
// The operation's value comes back unchanged; an exception thrown by the
// operation is rethrown here to the C++ caller (engine operations report
// failures in their result, so this is the exception of a broken operation,
// not an engine error). If the target shuts down before the operation
// completes, block_on throws RuntimeStopped; on a runtime created before the
// fork() that made this process it throws RuntimeForked at once.
//
// With interpreter hooks installed (interpreter_hooks.hpp), a caller that
// holds the interpreter lock waits with the lock released. Callers may
// equally release the lock themselves around the whole call: block_on touches
// no Python object.
//
// block_on_outside_runtime is the same except that it never blocks in place:
// any thread that belongs to a runtime waits on a helper thread, and a
// runner's queue is not handed over meanwhile.
//
// Calling block_on on a CurrentThread runtime from inside a task of that same
// runtime can never complete; it ends the process with a message.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/async/detail/function_ref.hpp"
#include "base/async/detail/wait_slot.hpp"
#include "base/async/runtime.hpp"

namespace vantiro::async {

namespace detail {

enum class BridgeForm { MayBlockInPlace, OutsideRuntime };

// Picks the road for the calling thread and waits there for `slot`; `start`
// launches the operation on the executor it is given, exactly once, unless
// the target has already shut down (the slot then finishes with
// RuntimeStopped).
void bridge(Runtime& target, const std::shared_ptr<WaitSlot>& slot,
            FunctionRef<void(const boost::asio::any_io_executor&)> start, BridgeForm form);

template <class T>
struct ValueSlot : WaitSlot {
    std::optional<T> value;
};
template <>
struct ValueSlot<void> : WaitSlot {};

template <class T>
boost::asio::awaitable<void> run_into_slot(boost::asio::awaitable<T> op, std::shared_ptr<ValueSlot<T>> slot) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
    } else {
        slot->value.emplace(co_await std::move(op));
    }
}

// Completion of the spawned operation. Destroyed uncalled (the runtime shut
// down and dropped the task), it finishes the slot with RuntimeStopped.
class FinishSlot {
public:
    explicit FinishSlot(std::shared_ptr<WaitSlot> slot) noexcept : slot_(std::move(slot)) {}
    FinishSlot(FinishSlot&& other) noexcept : slot_(std::move(other.slot_)) {}
    FinishSlot& operator=(FinishSlot&&) = delete;
    ~FinishSlot() {
        if (slot_) slot_->finish(std::make_exception_ptr(RuntimeStopped()));
    }
    void operator()(std::exception_ptr error) {
        auto slot = std::move(slot_);
        slot->finish(std::move(error));
    }

private:
    std::shared_ptr<WaitSlot> slot_;
};

// The executor an operation starts on, unchanged.
struct SameExecutor {
    const boost::asio::any_io_executor& operator()(const boost::asio::any_io_executor& ex) const noexcept { return ex; }
};

template <class T, class Adapt = SameExecutor>
T block_on_with(Runtime& target, boost::asio::awaitable<T> op, BridgeForm form, const WaitTick* tick = nullptr,
                Adapt&& adapt = {}) {
    auto slot = std::make_shared<ValueSlot<T>>();
    slot->tick = tick;
    auto start = [&](const boost::asio::any_io_executor& ex) {
        boost::asio::co_spawn(adapt(ex), run_into_slot<T>(std::move(op), slot), FinishSlot(slot));
    };
    bridge(target, slot, start, form);
    if (auto error = slot->error()) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
}

}  // namespace detail

// What an executor adapter (block_on_adapted) may do instead of wrapping
// the executor it is given, when all it adds is a per-thread setting around
// each step: `run(state, step)` calls `step` once, inside the setting.
struct StepScope {
    void (*run)(std::uintptr_t state, detail::FunctionRef<void()> step) = nullptr;
    std::uintptr_t state = 0;
    explicit operator bool() const noexcept { return run != nullptr; }
};

// For an executor adapter: when `executor` belongs to an operation that the
// calling thread runs itself (a thread outside every runtime, or one that
// drives a CurrentThread target: see detail/caller_lane.hpp), every step of
// that operation from now on runs inside `scope`, wherever it runs (on the
// calling thread, or on the runtime's threads once it has left it), and the
// answer is true: the adapter then gives back `executor` itself. The
// operation's executor stays the one block_on made, instead of a second
// type-erased executor around it that every step, copy and property query
// would pay for. False for any other executor (one of a runtime's threads,
// say), which the adapter wraps as before; and for an operation that already
// has a scope. Call it from the adapter only, before the operation starts.
bool scope_steps(const boost::asio::any_io_executor& executor, StepScope scope) noexcept;

template <class T>
T block_on(Runtime& target, boost::asio::awaitable<T> op) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::MayBlockInPlace);
}

// block_on whose operation runs on `adapt(executor)` instead of the
// executor block_on picks for it: an executor that forwards to the one it
// wraps and does something around each step it runs (installs a per-thread
// setting, say). The same as an operation that spawns itself onto the adapted
// executor and waits for that, without the second spawn. `adapt` is called
// once, before the operation starts, and must not throw.
template <class T, class Adapt>
T block_on_adapted(Runtime& target, boost::asio::awaitable<T> op, Adapt&& adapt) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::MayBlockInPlace, nullptr,
                                    std::forward<Adapt>(adapt));
}

// block_on that runs `tick.tick()` on the calling thread every `tick.period`
// while it waits (on a MultiThread target, from a thread that waits in place;
// a wait on a helper thread has no tick). The tick must not throw.
using WaitTick = detail::WaitTick;

template <class T>
T block_on_ticking(Runtime& target, boost::asio::awaitable<T> op, const WaitTick& tick) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::MayBlockInPlace, &tick);
}
// The same with the operation on `adapt(executor)`, as block_on_adapted.
template <class T, class Adapt>
T block_on_ticking(Runtime& target, boost::asio::awaitable<T> op, const WaitTick& tick, Adapt&& adapt) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::MayBlockInPlace, &tick,
                                    std::forward<Adapt>(adapt));
}

template <class T>
T block_on_outside_runtime(Runtime& target, boost::asio::awaitable<T> op) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::OutsideRuntime);
}
// The same with the operation on `adapt(executor)`, as block_on_adapted.
template <class T, class Adapt>
T block_on_outside_runtime(Runtime& target, boost::asio::awaitable<T> op, Adapt&& adapt) {
    return detail::block_on_with<T>(target, std::move(op), detail::BridgeForm::OutsideRuntime, nullptr,
                                    std::forward<Adapt>(adapt));
}

}  // namespace vantiro::async
