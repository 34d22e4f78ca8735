#pragma once
// The transform family of the node library: FilterNode.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_filter_factory();
void register_filter(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
