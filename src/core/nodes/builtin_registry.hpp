#pragma once
// The registry every new node registry of the engine starts from: the
// eighteen core node types, then the node types of the other node families.
#include "core/node_api/node_registry.hpp"

namespace vantiro::core {

// A new registry holding the system, control-flow and transform node types,
// in that order, then those of the node library. Families register through
// NodeRegistry::register_factory; a refused name is ignored, so the first
// registration of a name stays and no later family can replace a core type.
NodeRegistry make_builtin_registry();

}  // namespace vantiro::core
