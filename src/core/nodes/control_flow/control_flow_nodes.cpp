// Registration of the control-flow family.
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {

base::Result<base::Unit, DuplicateNodeType> register_control_flow_nodes(NodeRegistry& registry) {
    using Maker = std::unique_ptr<NodeFactory> (*)();
    // The family's fixed order; the first refused name stops it.
    static constexpr Maker kMakers[] = {
        &make_switch_node_factory,
        &make_merge_node_factory,
        &make_loop_node_factory,
        &make_conditional_node_factory,
        [] { return make_wait_node_factory(); },
        [] { return make_parallel_node_factory(); },
        &make_error_handler_node_factory,
        &make_retry_node_factory,
    };
    for (Maker make : kMakers) {
        auto registered = registry.register_factory(make());
        if (!registered) return registered;
    }
    return base::Unit{};
}

}  // namespace vantiro::core
