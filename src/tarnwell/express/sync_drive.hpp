#pragma once
// The drive step shared by the blocking express objects (the facade, its
// transactions): how a blocking call reaches the runtime it runs on.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/run/blocking_bridge.hpp"

namespace vantiro::tarnwell {

inline constexpr std::string_view kNestedRuntimeRefusal =
    "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) attempted to "
    "block the current thread while the thread is being used to drive asynchronous tasks.";

// The drive step of the facade (and of anything that holds its runtime):
// runs `op` in place on the calling thread's multi-threaded runtime, else on
// `own`, a single-threaded runtime; refuses threads that drive a
// single-threaded runtime. With `on_own_runtime` a multi-threaded runtime's
// thread drives `own` instead (lending its runtime a replacement runner), for
// work that waits on tasks living on `own`. The operation runs on
// `adapt(executor)` (async::block_on_adapted): under a caller's clearance, say.
template <class T, class Adapt = async::detail::SameExecutor>
base::Result<T, TarnWellError> run_blocking_on(async::Runtime& own,
                                               boost::asio::awaitable<base::Result<T, TarnWellError>> op,
                                               bool on_own_runtime = false, Adapt&& adapt = {}) {
    auto current = async::current_runtime();
    const bool multi_threaded = current && current->flavor() == async::RuntimeFlavor::MultiThread;
    if (multi_threaded && !on_own_runtime) return async::block_on_adapted(*current, std::move(op), adapt);
    if (!multi_threaded && async::runs_runtime_handlers())
        return base::unexpected(TarnWellError::config(std::string(kNestedRuntimeRefusal)));
    try {
        // The driver runs what the operation left ready (a connection going
        // back to its pool, an event on its way out) before block_on returns.
        return async::block_on_adapted(own, std::move(op), adapt);
    } catch (const async::RuntimeStopped& stopped) {
        return base::unexpected(TarnWellError::config(stopped.what()));
    }
}

}  // namespace vantiro::tarnwell
