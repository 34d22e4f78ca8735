#include "python/engine/engine_calls.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/executor.hpp"
#include "base/async/spawn.hpp"
#include "core/runtime/resource_registry.hpp"
#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

namespace {

boost::asio::awaitable<core::ExecuteResult> run_workflow(std::shared_ptr<core::Runtime> engine,
                                                         std::shared_ptr<const core::Workflow> workflow,
                                                         core::ValueMap inputs, std::optional<core::ExecuteOpts> opts) {
    if (opts) {
        core::ExecuteOpts limits = *opts;
        core::ExecuteResult result = co_await engine->execute_with_opts(std::move(workflow), std::move(inputs), limits);
        co_return result;
    }
    core::ExecuteResult result = co_await engine->execute(std::move(workflow), std::move(inputs));
    co_return result;
}

boost::asio::awaitable<std::size_t> resource_count(std::shared_ptr<core::ResourceRegistry> registry) {
    co_return registry->count();
}

boost::asio::awaitable<bool> resource_shutdown(std::shared_ptr<core::ResourceRegistry> registry) {
    co_await registry->shutdown_all();
    co_return true;
}

}  // namespace

EngineCall<core::ExecuteResult> run_workflow_call(std::shared_ptr<core::Runtime> engine,
                                                  std::shared_ptr<const core::Workflow> workflow,
                                                  core::ValueMap inputs, std::optional<core::ExecuteOpts> opts) {
    return engine_call(run_workflow(std::move(engine), std::move(workflow), std::move(inputs), std::move(opts)));
}

EngineCall<std::size_t> resource_count_call(std::shared_ptr<core::ResourceRegistry> registry) {
    return engine_call(resource_count(std::move(registry)));
}

EngineCall<bool> resource_shutdown_call(std::shared_ptr<core::ResourceRegistry> registry) {
    return engine_call(resource_shutdown(std::move(registry)));
}

namespace {

// A call that the thread awaiting the run would otherwise hand to the
// blocking pool (and wait for): made by a runner instead, as the rest of the
// run is once this step has let the calling thread go.
core::NodeTask beside_on_a_runner(std::function<core::NodeResult()> call, std::chrono::microseconds quick_wait) {
    co_await boost::asio::post(boost::asio::use_awaitable);
    auto beside = async::run_beside(std::move(call), quick_wait);
    core::NodeResult result = co_await std::move(beside);
    co_return result;
}

}  // namespace

core::NodeTask run_call_beside(std::function<core::NodeResult()> call, std::chrono::microseconds quick_wait) {
    if (async::leave_caller_lane_for_call()) return beside_on_a_runner(std::move(call), quick_wait);
    // No coroutine frame of its own: the node's operation is run_beside's.
    return async::run_beside(std::move(call), quick_wait);
}

}  // namespace vantiro::py
