// MergeNode: collects every non-null input into one object.
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

ValueMap merge_non_null(ValueMap inputs) {
    // Keys are unique and already in order, so the kept entries append.
    ValueMap merged;
    for (auto&& [key, value] : inputs) {
        if (!value.is_null()) merged.insert_or_assign(key, std::move(value));
    }
    return merged;
}

namespace {

constexpr std::string_view kTypeName = "MergeNode";

// No input ports: whatever keys the connections and configuration produce
// are the inputs.
std::vector<ParamDef> merge_outputs() {
    return {port("merged", ParamType::of(ParamKind::Object), false, {}, "Object containing all non-null inputs")};
}

class MergeNode final : public PortedNode {
public:
    MergeNode() : PortedNode({}, merge_outputs()) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        ValueMap out;
        out.insert_or_assign("merged", Value(merge_non_null(std::move(inputs))));
        co_return out;
    }
};

class MergeNodeFactory final : public MetadataFactory {
public:
    MergeNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "Combines inputs from multiple sources into a single object",
                                        kControlFlowCategory, {}, without_descriptions(merge_outputs()),
                                        {"control_flow", "merge", "combine"})) {}

    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<MergeNode>()); }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_merge_node_factory() { return std::make_unique<nodes::MergeNodeFactory>(); }

}  // namespace vantiro::core
