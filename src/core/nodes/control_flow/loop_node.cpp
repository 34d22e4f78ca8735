// LoopNode: takes up to a maximum number of items from the front of an
// array. It has no loop body; downstream nodes act on what it reports.
#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

base::Result<ValueMap, NodeError> loop_outputs(const ValueMap& inputs) {
    auto items = require(inputs, "items");
    if (!items) return base::unexpected(std::move(items.error()));
    // Unlike most input checks, the got text is the value itself, so the
    // caller sees what arrived instead of an array.
    if (!(*items)->is_array()) {
        return base::unexpected(NodeError::invalid_input("items", "array", (*items)->to_text()));
    }
    const ValueArray& all = (*items)->as_array();
    // A negative limit is never reached: every item is taken.
    const std::int64_t limit = optional_integer(inputs, "max_iterations").value_or(kDefaultMaxIterations);
    std::size_t take = all.size();
    if (limit >= 0 && static_cast<std::uint64_t>(limit) < take) take = static_cast<std::size_t>(limit);

    ValueArray results(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take));
    ValueMap out;
    out.insert_or_assign("count", Value(static_cast<std::int64_t>(take)));
    out.insert_or_assign("results", Value(std::move(results)));
    return out;
}

namespace {

constexpr std::string_view kTypeName = "LoopNode";

std::vector<ParamDef> loop_inputs() {
    return {port("items", ParamType::array_of(ParamKind::Any), true, {}, "The array to iterate over"),
            port("max_iterations", ParamType::of(ParamKind::Integer), false, Value(kDefaultMaxIterations),
                 "Maximum number of iterations")};
}

std::vector<ParamDef> loop_outputs_ports() {
    return {port("results", ParamType::array_of(ParamKind::Any), false, {}, "Accumulated items from the loop"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of iterations performed")};
}

class LoopNode final : public PortedNode {
public:
    LoopNode() : PortedNode(loop_inputs(), loop_outputs_ports()) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override { co_return loop_outputs(inputs); }
};

class LoopNodeFactory final : public MetadataFactory {
public:
    LoopNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "Iterates over items in an array", kControlFlowCategory,
                                        without_descriptions(loop_inputs()),
                                        without_descriptions(loop_outputs_ports()),
                                        {"control_flow", "loop", "iteration"})) {}

    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<LoopNode>()); }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_loop_node_factory() { return std::make_unique<nodes::LoopNodeFactory>(); }

}  // namespace vantiro::core
