/*
 * Builds the engine operations for running a workflow and for counting or shutting down registry
 * resources. Each public function moves its arguments into a private coroutine and wraps that with
 * engine_call, which pairs it with an output slot. Nothing runs at that point: the coroutine body
 * starts when the bridge drives the operation, and its result then lands in the slot.
 */
#include "python/engine/engine_calls.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/resource_registry.hpp"
#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

namespace {

// The parameters are taken by value so that they live in the coroutine frame; references would
// dangle, since run_workflow_call returns before the body starts.
boost::asio::awaitable<core::ExecuteResult> run_workflow(std::shared_ptr<core::Runtime> engine,
                                                         std::shared_ptr<const core::Workflow> workflow,
                                                         core::ValueMap inputs, std::optional<core::ExecuteOpts> opts) {
    if (opts) {
        // A local copy in the frame stays valid across the whole await.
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

// The true says only that shutdown_all finished without throwing. It gives the caller a filled
// output slot, which an EngineCall of void does not have.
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

}  // namespace vantiro::py
