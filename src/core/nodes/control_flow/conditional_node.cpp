// ConditionalNode: if/else on the truthiness of a condition.
#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

// Containers and texts are judged by emptiness alone, so the String "0" and an array holding a
// single Null are truthy.
bool is_truthy(const Value& value) {
    switch (value.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return value.as_bool();
    case ValueKind::Integer: return value.as_int() != 0;
    // NaN compares unequal to 0.0, so it is truthy; -0.0 equals 0.0.
    case ValueKind::Float: return value.as_float() != 0.0;
    case ValueKind::String: return !value.as_string().empty();
    case ValueKind::Bytes: return !value.as_bytes().empty();
    case ValueKind::Array: return !value.as_array().empty();
    case ValueKind::Object: return !value.as_object().empty();
    }
    // Reached only by a kind without a case above; such a value counts as falsy.
    return false;
}

namespace {

constexpr std::string_view kTypeName = "ConditionalNode";

// Shared by the node and its factory, so the instance's ports and the registry's cannot drift
// apart.
std::vector<ParamDef> conditional_inputs() {
    return {port("condition", ParamType::of(ParamKind::Any), true, {}, "The condition to evaluate for truthiness"),
            port("if_value", ParamType::of(ParamKind::Any), false, {}, "Value returned when condition is truthy"),
            port("else_value", ParamType::of(ParamKind::Any), false, {}, "Value returned when condition is falsy")};
}

std::vector<ParamDef> conditional_outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "The selected value based on the condition")};
}

class ConditionalNode final : public PortedNode {
public:
    ConditionalNode() : PortedNode(conditional_inputs(), conditional_outputs()) {}

    std::string_view type_name() const override { return kTypeName; }

    // `inputs` is taken by value and so lives in the coroutine's own frame, which keeps the
    // pointers found in it valid until the result is built.
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        // Only an absent condition is an error; a present Null passes here and selects the else
        // side.
        auto condition = require(inputs, "condition");
        if (!condition) co_return base::unexpected(std::move(condition.error()));
        // Looks up the selected port only. With condition 0 and just `if_value` given,
        // `else_value` is not found and `chosen` is null; the other branch's value is not used in
        // its place.
        Value* chosen = inputs.find(is_truthy(**condition) ? "if_value" : "else_value");
        // The chosen value can be moved out instead of copied because this execution owns the map.
        // An unconnected branch still produces a `result` entry, holding a default-constructed
        // Value, and not an error.
        co_return result_map(chosen ? std::move(*chosen) : Value());
    }
};

class ConditionalNodeFactory final : public MetadataFactory {
public:
    ConditionalNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "If/else branching based on truthiness", kControlFlowCategory,
                                        without_descriptions(conditional_inputs()),
                                        without_descriptions(conditional_outputs()),
                                        {"control_flow", "conditional", "if_else"})) {}

    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<ConditionalNode>()); }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_conditional_node_factory() {
    return std::make_unique<nodes::ConditionalNodeFactory>();
}

}  // namespace vantiro::core
