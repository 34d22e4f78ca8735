// ErrorHandlerNode: replaces missing or null data by a fallback value.
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

// Only a missing entry or a null falls through to the fallback; other values such as false, 0 or
// empty text count as real data and are forwarded. With data null and fallback_value 7 the result
// is 7. With neither input present, result stays a default-constructed Value, so this function has
// no failure case.
ValueMap error_handler_outputs(const ValueMap& inputs) {
    const Value* data = inputs.find("data");
    const Value* fallback = inputs.find("fallback_value");
    Value result;
    // The pointer test must come first, since find gives a null pointer for an absent key. The
    // value is copied because the inputs are read-only here.
    if (data != nullptr && !data->is_null()) result = *data;
    else if (fallback != nullptr) result = *fallback;
    ValueMap out;
    // The node is given no error to describe.
    out.insert_or_assign("error", Value());
    out.insert_or_assign("result", std::move(result));
    return out;
}

namespace {

constexpr std::string_view kTypeName = "ErrorHandlerNode";

std::vector<ParamDef> error_handler_inputs() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "Primary data input"),
            port("fallback_value", ParamType::of(ParamKind::Any), false, {}, "Fallback value when data is missing")};
}

// These names must match the keys that error_handler_outputs writes; nothing in this file ties the
// two together.
std::vector<ParamDef> error_handler_outputs_ports() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Forwarded data or fallback value"),
            port("error", ParamType::of(ParamKind::Any), false, {}, "Null if no error, string description if error")};
}

class ErrorHandlerNode final : public PortedNode {
public:
    ErrorHandlerNode() : PortedNode(error_handler_inputs(), error_handler_outputs_ports()) {}

    std::string_view type_name() const override { return kTypeName; }

    // The inputs are taken by value, so the coroutine frame owns the map for as long as the body
    // runs.
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        co_return error_handler_outputs(inputs);
    }
};

class ErrorHandlerNodeFactory final : public MetadataFactory {
public:
    ErrorHandlerNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "Try/catch wrapper with fallback mechanism", kControlFlowCategory,
                                        without_descriptions(error_handler_inputs()),
                                        without_descriptions(error_handler_outputs_ports()),
                                        {"control_flow", "error_handling", "fallback"})) {}

    // The configuration is ignored: the fallback arrives as an input on each execution, so
    // creation has nothing to check.
    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<ErrorHandlerNode>()); }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_error_handler_node_factory() {
    return std::make_unique<nodes::ErrorHandlerNodeFactory>();
}

}  // namespace vantiro::core
