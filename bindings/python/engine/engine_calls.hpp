#pragma once
// The engine calls that the Python classes make, each as one operation for
// the blocking bridge (engine_call.hpp). Each call owns what it uses, so an
// operation abandoned by a runtime shutdown never reaches freed memory.
#include <cstddef>
#include <memory>
#include <optional>

#include "core/node_api/node.hpp"
#include "core/runtime/runtime.hpp"
#include "python/engine/engine_call.hpp"

namespace vantiro::py {

// One run of `workflow` on `engine`, with the call's limits when given.
EngineCall<core::ExecuteResult> run_workflow_call(std::shared_ptr<core::Runtime> engine,
                                                  std::shared_ptr<const core::Workflow> workflow,
                                                  core::ValueMap inputs, std::optional<core::ExecuteOpts> opts);

// How many resources `registry` holds; shutting them all down.
EngineCall<std::size_t> resource_count_call(std::shared_ptr<core::ResourceRegistry> registry);
EngineCall<bool> resource_shutdown_call(std::shared_ptr<core::ResourceRegistry> registry);

}  // namespace vantiro::py
