#pragma once
// A node's call that may block, made beside the run's strand: on the runner
// that runs the node (async::run_beside), or on the blocking pool, for which
// the node waits in place for `quick_wait` first.
//
// The thread awaiting a run drives the run's first steps itself (until they
// wait, or its budget is spent) and hands such calls to the blocking pool,
// waiting in place for each: a run of a few quick calls then completes with
// no hand-off to a runner and back, which costs far more than the calls. A
// call that takes longer than `quick_wait` lets the thread go on; once the
// budget is spent, the next call lets the calling thread go and is made by a
// runner, as the rest of the run is.
//
// The call is taken by value as its own type, so the operation holds it in
// place: no closure of its own on the heap per call. A call that takes a lock
// a runner may hold for a series of calls names it as `hold`.
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/executor.hpp"
#include "base/async/spawn.hpp"
#include "core/node_api/node.hpp"

namespace vantiro::py {

namespace detail {

// A call made once the calling thread has spent its budget: by a runner, as
// the rest of the run is once this step has let the calling thread go.
template <class Call>
core::NodeTask beside_on_a_runner(Call call, std::chrono::microseconds quick_wait, const async::BesideHold* hold) {
    co_await boost::asio::post(boost::asio::use_awaitable);
    auto beside = async::run_beside(std::move(call), quick_wait, hold);
    core::NodeResult result = co_await std::move(beside);
    co_return result;
}

}  // namespace detail

// `call` is invoked once, with no arguments, and yields the node's result.
template <class Call>
core::NodeTask run_call_beside(Call call, std::chrono::microseconds quick_wait,
                               const async::BesideHold* hold = nullptr) {
    // Checked per call, not only between levels: the jobs of one level that
    // never wait for long keep the calling thread for as long as they last.
    if (async::leave_caller_lane_if_spent()) return detail::beside_on_a_runner(std::move(call), quick_wait, hold);
    // No coroutine frame of its own: the node's operation is run_beside's.
    return async::run_beside(std::move(call), quick_wait, hold);
}

}  // namespace vantiro::py
