#pragma once
// Shared shape of the control-flow node types: a node that holds its two
// port lists (with descriptions), and a factory that holds its registry
// metadata (the same ports without descriptions).
#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/node_metadata.hpp"
#include "core/workflow/node.hpp"

namespace vantiro::core::nodes {

inline constexpr std::string_view kControlFlowCategory = "control_flow";

class PortedNode : public Node {
public:
    const std::vector<ParamDef>& input_params() const final { return inputs_; }
    const std::vector<ParamDef>& output_params() const final { return outputs_; }

protected:
    PortedNode(std::vector<ParamDef> inputs, std::vector<ParamDef> outputs)
        : inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

private:
    std::vector<ParamDef> inputs_;
    std::vector<ParamDef> outputs_;
};

class MetadataFactory : public NodeFactory {
public:
    const NodeMetadata& metadata() const final { return metadata_; }

protected:
    explicit MetadataFactory(NodeMetadata metadata) : metadata_(std::move(metadata)) {}

private:
    NodeMetadata metadata_;
};

}  // namespace vantiro::core::nodes
