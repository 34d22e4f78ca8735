#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/system/system_nodes.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "NoOpNode";

std::vector<ParamDef> input_ports() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "Data to pass through unchanged")};
}

std::vector<ParamDef> output_ports() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "The forwarded data")};
}

// The whole input map goes out as it came in, configuration entries and
// undeclared inputs included.
NodeTask pass_through(ValueMap inputs) {
    co_return std::move(inputs);
}

class NoOpNode final : public Node {
public:
    std::string_view type_name() const override { return kTypeName; }
    const std::vector<ParamDef>& input_params() const override { return inputs_; }
    const std::vector<ParamDef>& output_params() const override { return outputs_; }
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        return pass_through(std::move(inputs));
    }

private:
    std::vector<ParamDef> inputs_ = input_ports();
    std::vector<ParamDef> outputs_ = output_ports();
};

class NoOpFactory final : public NodeFactory {
public:
    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<NoOpNode>()); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    NodeMetadata metadata_ = nodes::make_metadata(
        kTypeName, "Pass-through node that forwards input data unchanged", "system",
        nodes::without_descriptions(input_ports()), nodes::without_descriptions(output_ports()),
        {"system", "passthrough", "noop"});
};

}  // namespace

std::unique_ptr<NodeFactory> make_noop_factory() {
    return std::make_unique<NoOpFactory>();
}

}  // namespace vantiro::core
