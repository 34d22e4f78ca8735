/*
 * Supplies a node that hands its whole input map back as its output. The factory bundles the type
 * name, the port lists and execute_node; a run goes from execute_node into the coroutine
 * pass_through, and the map is moved at each step rather than copied.
 */
#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/common/node_kit.hpp"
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

// A plain function, not a coroutine: the map moves into pass_through's frame, and the context
// reference is not carried into it.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { return pass_through(std::move(inputs)); }

}  // namespace

std::unique_ptr<NodeFactory> make_noop_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Pass-through node that forwards input data unchanged",
        .category = "system",
        .tags = {"system", "passthrough", "noop"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
