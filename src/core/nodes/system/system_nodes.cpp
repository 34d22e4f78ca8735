/*
 * Hands the group's factories to a registry one by one, returning the first refusal or the last
 * registration's result.
 */
#include "core/nodes/system/system_nodes.hpp"

#include <utility>

namespace vantiro::core {

base::Result<base::Unit, DuplicateNodeType> register_system_nodes(NodeRegistry& registry) {
    if (auto r = registry.register_factory(make_noop_factory()); !r) return r;
    return registry.register_factory(make_log_factory());
}

}  // namespace vantiro::core
