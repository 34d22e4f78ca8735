/*
 * Looks up one value inside `data` by a dotted path. execute_node moves the input map into the
 * coroutine run, and transform reads it there by reference, leaving the path walk to resolve_path.
 * A missing input or an expression that is no string ends the run with an error before any lookup.
 */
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

// With data {"user": {"name": "x"}} and expression "user.name" the result is "x". A path that
// leads nowhere is no failure: the result is then null.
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

// Not a coroutine itself, so the context reference never enters a frame; only the map travels on
// into run.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { return run(std::move(inputs)); }

}  // namespace

std::unique_ptr<NodeFactory> make_json_transform_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Dot-notation path access on Value data",
        .category = "transform",
        .tags = {"transform", "json", "path"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
