#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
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

NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { return run(std::move(inputs)); }

}  // namespace

std::unique_ptr<NodeFactory> make_data_mapper_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Map fields between objects using a mapping configuration",
        .category = "transform",
        .tags = {"transform", "mapper", "mapping"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
