#pragma once
// join_all: awaits a set of awaitables together and collects every result.
//
// The awaitables run concurrently on the caller's executor (interleaved on a
// task's strand, not in parallel). join_all returns once all have finished,
// with the results in the order of the input. If any threw, the first such
// exception (by input position) is rethrown after all have finished.
// Cancelling the join_all cancels every awaitable still running.
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantiro::async {

namespace detail {

template <class T>
boost::asio::awaitable<void> join_leg(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

inline boost::asio::awaitable<void> join_leg(boost::asio::awaitable<void> op) { co_await std::move(op); }

template <class MakeLeg>
boost::asio::awaitable<void> join_legs(std::size_t count, MakeLeg make_leg) {
    namespace asio = boost::asio;
    if (count == 0) co_return;
    auto ex = co_await asio::this_coro::executor;
    using Leg = decltype(asio::co_spawn(ex, make_leg(std::size_t{0}), asio::deferred));
    std::vector<Leg> legs;
    legs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) legs.push_back(asio::co_spawn(ex, make_leg(i), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(legs))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> ops) {
    std::vector<std::optional<T>> values(ops.size());
    co_await detail::join_legs(ops.size(),
                               [&](std::size_t i) { return detail::join_leg<T>(std::move(ops[i]), values[i]); });
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    co_return out;
}

inline boost::asio::awaitable<void> join_all(std::vector<boost::asio::awaitable<void>> ops) {
    co_await detail::join_legs(ops.size(), [&](std::size_t i) { return detail::join_leg(std::move(ops[i])); });
}

}  // namespace vantiro::async
