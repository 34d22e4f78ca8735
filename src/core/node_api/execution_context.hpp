#pragma once
// What a node sees of its run while its execute runs.
#include <memory>
#include <optional>
#include <string>

#include "base/async/cancellation_token.hpp"
#include "core/node_api/extensions.hpp"
#include "core/node_api/run_signal.hpp"
#include "core/value.hpp"

namespace vantiro::core {

class ResourceRegistry;

class ExecutionContext {
public:
    std::string run_id;
    std::string node_id;
    // The run's token (nodes share it): fires when the run is cancelled.
    async::CancellationToken cancellation;
    // A copy of the run's workflow inputs.
    ValueMap workflow_inputs;
    // Fires when the run's soft time limit expires; the runtime never races
    // it, nodes test it themselves.
    std::optional<async::CancellationToken> soft_time_limit;
    bool debug = false;
    // The runtime's extensions (immutable once the runtime is shared, so a
    // shared view is as good as a copy); null outside a runtime.
    std::shared_ptr<const Extensions> extensions;
    // The runtime's resource registry; null outside a runtime.
    std::shared_ptr<ResourceRegistry> resource_registry;
    // The run's signal; reads the initial code outside a run.
    RunSignal::Receiver run_signal;

    // The extension of type T, or null.
    template <class T>
    const T* extension() const {
        return extensions ? extensions->get<T>() : nullptr;
    }
};

}  // namespace vantiro::core
