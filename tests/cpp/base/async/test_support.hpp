#pragma once
// Shared helpers of the async tests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"

namespace vantiro::async::testing {

// Generous bound used only to turn a deadlock into a clear failure.
inline constexpr auto kDeadlockGuard = std::chrono::seconds(60);

inline std::shared_ptr<Runtime> make_runtime(std::size_t workers,
                                             RuntimeFlavor flavor = RuntimeFlavor::MultiThread) {
    RuntimeOptions options;
    options.flavor = flavor;
    options.worker_threads = workers;
    auto rt = Runtime::create(options);
    if (!rt) {
        ADD_FAILURE() << rt.error().message;
        std::abort();
    }
    return std::move(*rt);
}

// Waits for `f`; a deadlock ends the test binary with a message instead of
// hanging until the CTest timeout.
template <class T>
T get_or_die(std::future<T>& f, const char* what) {
    if (f.wait_for(kDeadlockGuard) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish\n", what);
        std::fflush(stderr);
        std::abort();
    }
    return f.get();
}

// Runs `op` as a task of `rt` (so that it starts on one of its runners, as
// block_on from a plain thread does not) and waits for its value.
template <class T>
T run_as_task(Runtime& rt, boost::asio::awaitable<T> op, const char* what) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn(rt, [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
        done->set_value(co_await std::move(op));
    }(std::move(op), done));
    return get_or_die(result, what);
}

}  // namespace vantiro::async::testing
