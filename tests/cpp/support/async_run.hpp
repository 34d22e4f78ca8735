#pragma once
// One runtime (4 workers) for the tests of a process, and `run`, which
// blocks on an operation on it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"

namespace vantiro::testing {

inline std::shared_ptr<async::Runtime> test_runtime() {
    static std::shared_ptr<async::Runtime> rt = [] {
        async::RuntimeOptions options;
        options.worker_threads = 4;
        return std::move(*async::Runtime::create(options));
    }();
    return rt;
}

template <class T>
T run(boost::asio::awaitable<T> op) {
    return async::block_on(*test_runtime(), std::move(op));
}

}  // namespace vantiro::testing
