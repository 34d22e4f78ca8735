#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/data_nodes.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "DataMapperNode";

std::vector<ParamDef> input_ports() {
    return {
        port("data", ParamType::of(ParamKind::Object), true, {}, "The source data object"),
        port("mapping", ParamType::of(ParamKind::Object), true, {}, "Maps source_path to target_path"),
    };
}

std::vector<ParamDef> output_ports() {
    return {port("result", ParamType::of(ParamKind::Object), false, {}, "The mapped data")};
}

NodeResult map_fields(const ValueMap& inputs) {
    // `data` is declared an object but any value is taken: a non-object only
    // yields nothing for non-empty source paths.
    auto data = nodes::require(inputs, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto mapping = nodes::require_object(inputs, "mapping");
    if (!mapping) return base::unexpected(std::move(mapping.error()));

    ValueMap result;
    // Mapping entries in key order, so a target named twice keeps the value
    // of the greater source path.
    for (const auto& [source_path, target] : **mapping) {
        if (!target.is_string()) {
            return base::unexpected(nodes::invalid_kind("mapping", "string value for target path", &target));
        }
        const Value& found = (*data)->resolve_path(source_path.view());
        if (found.is_null()) continue;
        // The target is one key as written: "a.b" is not split into levels.
        result.insert_or_assign(target.string_text(), found);
    }
    return nodes::result_map(Value(std::move(result)));
}

// Owns the inputs until the execution ends.
NodeTask run(ValueMap inputs) {
    co_return map_fields(inputs);
}

class DataMapperNode final : public Node {
public:
    std::string_view type_name() const override { return kTypeName; }
    const std::vector<ParamDef>& input_params() const override { return inputs_; }
    const std::vector<ParamDef>& output_params() const override { return outputs_; }
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override { return run(std::move(inputs)); }

private:
    std::vector<ParamDef> inputs_ = input_ports();
    std::vector<ParamDef> outputs_ = output_ports();
};

class DataMapperFactory final : public NodeFactory {
public:
    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<DataMapperNode>()); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    NodeMetadata metadata_ = nodes::make_metadata(
        kTypeName, "Map fields between objects using a mapping configuration", "transform",
        nodes::without_descriptions(input_ports()), nodes::without_descriptions(output_ports()),
        {"transform", "mapper", "mapping"});
};

}  // namespace

std::unique_ptr<NodeFactory> make_data_mapper_factory() {
    return std::make_unique<DataMapperFactory>();
}

}  // namespace vantiro::core
