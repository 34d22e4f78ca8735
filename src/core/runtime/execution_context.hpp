#pragma once
// What a node sees of its run while its execute runs.
#include <optional>
#include <string>

#include "base/async/cancellation_token.hpp"
#include "core/value.hpp"

namespace vantiro::core {

class ExecutionContext {
public:
    std::string run_id;
    std::string node_id;
    // The node's child of the run's token: fires when the run is cancelled.
    async::CancellationToken cancellation;
    // A copy of the run's workflow inputs.
    ValueMap workflow_inputs;
    // Fires when the run's soft time limit expires; the runtime never races
    // it, nodes test it themselves.
    std::optional<async::CancellationToken> soft_time_limit;
    bool debug = false;
};

}  // namespace vantiro::core
