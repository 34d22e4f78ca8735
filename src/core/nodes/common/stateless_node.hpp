#pragma once
// Node types whose nodes hold nothing but their ports and whose factory
// ignores the configuration: the transform and system families. One shared
// description per type serves every node made from it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow/node.hpp"

namespace vantiro::core::nodes {

struct StatelessNodeType {
    std::string type_name;
    std::string description;
    std::string category;
    std::vector<std::string> tags;
    // The instance's ports, with descriptions; the registry's metadata gets
    // the same ports without them.
    std::vector<ParamDef> inputs;
    std::vector<ParamDef> outputs;
    // One execution; `ctx` outlives the returned operation.
    NodeTask (*execute)(ValueMap inputs, const ExecutionContext& ctx);
};

std::unique_ptr<NodeFactory> make_stateless_node_factory(StatelessNodeType type);

}  // namespace vantiro::core::nodes
