#pragma once
// Shared helpers of the async tests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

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

}  // namespace vantiro::async::testing
