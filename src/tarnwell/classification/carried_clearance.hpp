#pragma once
// Runs an operation under a caller clearance wherever its steps run. The
// clearance is per thread, and an operation started by a blocking caller
// runs on runtime workers, where it would read Public: `with_clearance`
// spawns the operation on an executor that installs the clearance around
// every step it runs (and restores the worker's own afterwards), so masking
// inside follows the caller that waits for it. A blocking caller starts its
// operation on that executor directly (UnderClearance).
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/block_on.hpp"
#include "tarnwell/model/classification.hpp"

namespace vantiro::tarnwell {

// An executor that runs each function under `clearance`, forwarding every
// property to the executor it wraps. The wrapped executor and the clearance
// are shared by the copies, which keeps the executor small enough for an
// any_io_executor to hold in place: the copies every co_await makes cost no
// allocation, and a property the wrapped executor already has gives back the
// same shared state.
class ClearanceExecutor {
public:
    ClearanceExecutor(boost::asio::any_io_executor inner, DataClassification clearance)
        : state_(std::make_shared<const State>(State{std::move(inner), clearance})) {}

    template <class Property>
    auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)))
        -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
        return boost::asio::query(state_->inner, p);
    }
    template <class Property>
        requires requires(const boost::asio::any_io_executor& e, const Property& p) { boost::asio::require(e, p); }
    ClearanceExecutor require(const Property& p) const {
        return with_inner(boost::asio::any_io_executor(boost::asio::require(state_->inner, p)));
    }
    template <class Property>
        requires requires(const boost::asio::any_io_executor& e, const Property& p) { boost::asio::prefer(e, p); }
    ClearanceExecutor prefer(const Property& p) const {
        return with_inner(boost::asio::any_io_executor(boost::asio::prefer(state_->inner, p)));
    }

    template <class Function>
    void execute(Function&& f) const {
        state_->inner.execute([clearance = state_->clearance, f = std::forward<Function>(f)]() mutable {
            CallerClearanceScope scope(clearance);
            std::move(f)();
        });
    }

    friend bool operator==(const ClearanceExecutor& a, const ClearanceExecutor& b) noexcept {
        return a.state_ == b.state_ || (a.state_->inner == b.state_->inner && a.state_->clearance == b.state_->clearance);
    }
    friend bool operator!=(const ClearanceExecutor& a, const ClearanceExecutor& b) noexcept { return !(a == b); }

private:
    struct State {
        boost::asio::any_io_executor inner;
        DataClassification clearance;
    };

    ClearanceExecutor with_inner(boost::asio::any_io_executor inner) const {
        if (inner == state_->inner) return *this;
        return ClearanceExecutor(std::move(inner), state_->clearance);
    }

    std::shared_ptr<const State> state_;
};
// Held in place by an any_io_executor, whose own storage is three words.
static_assert(sizeof(ClearanceExecutor) <= 3 * sizeof(void*) && std::is_nothrow_copy_constructible_v<ClearanceExecutor>);

// The executor adapter that runs an operation under `clearance` from its
// first step, for a blocking caller that starts the operation itself
// (async::block_on_adapted): what with_clearance does, without its spawn.
// An operation that the calling thread runs itself keeps the executor it was
// given, and the clearance rides along as that executor's step scope
// (async::scope_steps); elsewhere the executor is wrapped in a
// ClearanceExecutor.
struct UnderClearance {
    DataClassification clearance;
    boost::asio::any_io_executor operator()(const boost::asio::any_io_executor& executor) const {
        if (async::scope_steps(executor, async::StepScope{&step_under, static_cast<std::uintptr_t>(clearance)}))
            return executor;
        return ClearanceExecutor(executor, clearance);
    }

private:
    static void step_under(std::uintptr_t clearance, async::detail::FunctionRef<void()> step) {
        CallerClearanceScope scope(static_cast<DataClassification>(clearance));
        step();
    }
};

// `operation` run to completion under `clearance` on the current executor.
template <class T>
boost::asio::awaitable<T> with_clearance(DataClassification clearance, boost::asio::awaitable<T> operation) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::co_spawn(ClearanceExecutor(std::move(executor), clearance), std::move(operation),
                                             boost::asio::use_awaitable);
}

}  // namespace vantiro::tarnwell
