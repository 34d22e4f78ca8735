#pragma once
// The entry of the run machinery: one run of a workflow, from admission to
// its terminal bookkeeping.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/run/run_environment.hpp"

namespace vantiro::core {

// One run under a fresh UUID v4 run id, with the call's limits when given.
// Awaited on a task of the caller's asynchronous runtime; `env` (its
// Runtime) outlives it.
boost::asio::awaitable<ExecuteResult> execute_run(const RunEnvironment& env, std::shared_ptr<const Workflow> workflow,
                                                  ValueMap inputs, std::optional<ExecuteOpts> opts);

}  // namespace vantiro::core
