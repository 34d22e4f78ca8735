#pragma once
// The kit for writing a node type.
//
// Nodes that keep state from their configuration derive from PortedNode (it
// holds the two port lists, with descriptions) and their factories from
// MetadataFactory (it holds the registry metadata: the same ports without
// descriptions).
//
// Node types whose nodes hold nothing but their ports and whose factory
// ignores the configuration (the transform and system families) are
// described once by a StatelessNodeType; that one shared description serves
// every node made from it.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_api/node.hpp"

namespace vantiro::core::nodes {

class PortedNode : public Node {
public:
    const std::vector<ParamDef>& input_params() const final { return inputs_; }
    const std::vector<ParamDef>& output_params() const final { return outputs_; }
    std::span<const std::string_view> configuration_keys() const noexcept final { return configuration_keys_; }

protected:
    // `configuration_keys`: the keys the factory reads, in static storage.
    PortedNode(std::vector<ParamDef> inputs, std::vector<ParamDef> outputs,
               std::span<const std::string_view> configuration_keys = {})
        : inputs_(std::move(inputs)), outputs_(std::move(outputs)), configuration_keys_(configuration_keys) {}

private:
    std::vector<ParamDef> inputs_;
    std::vector<ParamDef> outputs_;
    std::span<const std::string_view> configuration_keys_;
};

class MetadataFactory : public NodeFactory {
public:
    const NodeMetadata& metadata() const final { return metadata_; }

protected:
    explicit MetadataFactory(NodeMetadata metadata) : metadata_(std::move(metadata)) {}

private:
    NodeMetadata metadata_;
};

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
    // The operation computes its result without ever suspending (see
    // Node::may_wait).
    bool never_waits = false;
};

std::unique_ptr<NodeFactory> make_stateless_node_factory(StatelessNodeType type);

}  // namespace vantiro::core::nodes
