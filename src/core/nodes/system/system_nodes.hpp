#pragma once
// The built-in node types of the system group: "NoOpNode" and "LogNode".
#include <memory>

#include "base/result.hpp"
#include "core/node_api/node.hpp"
#include "core/node_api/node_registry.hpp"

namespace vantiro::core {

// "NoOpNode": its output map is its input map, unchanged.
std::unique_ptr<NodeFactory> make_noop_factory();
// "LogNode": emits one diagnostic event describing its input (target
// vantiro_core::nodes::system) and forwards its `data` input.
std::unique_ptr<NodeFactory> make_log_factory();

// Registers NoOpNode, then LogNode, stopping at the first refused name.
base::Result<base::Unit, DuplicateNodeType> register_system_nodes(NodeRegistry& registry);

}  // namespace vantiro::core
