#pragma once
// The node library's registration: every node type of the library entered
// into a new registry, in a fixed order of 53 steps, after the core types.
#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

// Runs the 53 steps in order. A name already present is refused by the
// registry; the step drops that and goes on with its next type.
void register_node_library(core::NodeRegistry& registry);

// One hook per step (one family's types each); a family that is not part of
// the engine yet registers nothing.
using RegistrationStep = void (*)(core::NodeRegistry&);

}  // namespace vantiro::nodes
