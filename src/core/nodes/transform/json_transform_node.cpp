#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/data_nodes.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "JSONTransformNode";

std::vector<ParamDef> input_ports() {
    return {
        port("data", ParamType::of(ParamKind::Any), true, {}, "The data to traverse"),
        port("expression", ParamType::of(ParamKind::String), true, {}, "Dot-separated path (e.g., \"user.name\")"),
    };
}

std::vector<ParamDef> output_ports() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "The value at the given path")};
}

NodeResult transform(const ValueMap& inputs) {
    auto data = nodes::require(inputs, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto expression = nodes::require_string(inputs, "expression");
    if (!expression) return base::unexpected(std::move(expression.error()));
    // The expression is a plain path: no filters, wildcards or brackets.
    return nodes::result_map((*data)->resolve_path(*expression));
}

// Owns the inputs until the execution ends.
NodeTask run(ValueMap inputs) {
    co_return transform(inputs);
}

class JsonTransformNode final : public Node {
public:
    std::string_view type_name() const override { return kTypeName; }
    const std::vector<ParamDef>& input_params() const override { return inputs_; }
    const std::vector<ParamDef>& output_params() const override { return outputs_; }
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override { return run(std::move(inputs)); }

private:
    std::vector<ParamDef> inputs_ = input_ports();
    std::vector<ParamDef> outputs_ = output_ports();
};

class JsonTransformFactory final : public NodeFactory {
public:
    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<JsonTransformNode>()); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    NodeMetadata metadata_ = nodes::make_metadata(
        kTypeName, "Dot-notation path access on Value data", "transform",
        nodes::without_descriptions(input_ports()), nodes::without_descriptions(output_ports()),
        {"transform", "json", "path"});
};

}  // namespace

std::unique_ptr<NodeFactory> make_json_transform_factory() {
    return std::make_unique<JsonTransformFactory>();
}

}  // namespace vantiro::core
