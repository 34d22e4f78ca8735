#pragma once
// One node execution driven on a small runtime with a blocking pool, for the
// nodes that await blocking jobs (file, directory and PDF work).
#include <utility>

#include "base/async/block_on.hpp"
#include "base/async/test_support.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/node.hpp"

namespace vantiro::testing {

inline core::NodeResult run_on_pool(const core::Node& node, core::ValueMap inputs) {
    static const auto rt = async::testing::make_runtime(2);
    static const core::ExecutionContext ctx;
    return async::block_on(*rt, node.execute(std::move(inputs), ctx));
}

}  // namespace vantiro::testing
