#pragma once
// The admin node family: "ABACPermissionEvaluatorNode", which decides one
// access request by attribute policies handed in as node input.
#include <memory>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/node_api/node_registry.hpp"
#include "enterprise/abac/evaluator.hpp"

namespace vantiro::core {

std::unique_ptr<NodeFactory> make_abac_node_factory();
// The registry metadata of the node type (ports without descriptions).
NodeMetadata abac_node_metadata();
// Registers the node type; a name already present keeps its earlier entry.
void register_abac_node(NodeRegistry& registry);

namespace nodes {
// Reads the `policies` input into attribute policies, in input order; the
// first malformed element ends the reading with its InvalidInput error.
base::Result<std::vector<enterprise::AbacPolicy>, NodeError> read_abac_policies(const ValueArray& policies);
}  // namespace nodes

}  // namespace vantiro::core
