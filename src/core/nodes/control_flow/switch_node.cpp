// SwitchNode: picks a branch name by looking the condition up in a table of
// cases.
#include <fmt/core.h>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

// Both keys are optional: without cases the table stays empty, and default_branch is set only from
// a string. With neither, every condition ends in the error of switch_match.
base::Result<SwitchConfig, NodeError> read_switch_config(const ValueMap& config) {
    SwitchConfig out;
    if (const Value* cases = config.find("cases")) {
        // The got text is fixed: the case table is configuration, not data.
        if (!cases->is_object()) return base::unexpected(NodeError::invalid_input("cases", "object", "non-object"));
        // The table is copied out of the read-only configuration, so the node doesn't depend on
        // the caller's map after creation.
        out.cases = cases->as_object();
    }
    if (const Value* fallback = config.find("default_branch"); fallback && fallback->is_string()) {
        out.default_branch = std::string(fallback->as_string());
    }
    return out;
}

// Case keys are text, so a condition of another kind is matched by its to_text form, and the keys
// in the table must be spelled exactly that way. String conditions are used unchanged, with no
// trimming or case folding.
std::string switch_key(const Value& condition) {
    if (condition.is_string()) return std::string(condition.as_string());
    return condition.to_text();
}

// A listed case wins over the default. With cases {"a": "left"} and default "other", condition "a"
// gives "left" and "b" gives "other"; without a default, "b" is an error that names the key. The
// hit is tested by pointer, so a case mapped to null still counts as a match and yields null.
base::Result<Value, NodeError> switch_match(const SwitchConfig& config, const Value& condition) {
    std::string key = switch_key(condition);
    if (const Value* hit = config.cases.find(key)) return *hit;
    if (config.default_branch) return Value(*config.default_branch);
    return base::unexpected(NodeError::execution_failed(
        fmt::format("no matching case for condition '{}' and no default branch configured", key)));
}

namespace {

constexpr std::string_view kTypeName = "SwitchNode";

std::vector<ParamDef> switch_inputs() {
    return {port("condition", ParamType::of(ParamKind::Any), true, {}, "The value to match against case keys"),
            port("data", ParamType::of(ParamKind::Any), false, {}, "Data forwarded to the selected branch")};
}

std::vector<ParamDef> switch_outputs() {
    return {port("matched", ParamType::of(ParamKind::Any), false, {}, "The matched branch name"),
            port("data", ParamType::of(ParamKind::Any), false, {}, "Forwarded input data")};
}

class SwitchNode final : public PortedNode {
public:
    explicit SwitchNode(SwitchConfig config)
        : PortedNode(switch_inputs(), switch_outputs()), config_(std::move(config)) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        auto condition = require(inputs, "condition");
        if (!condition) co_return base::unexpected(std::move(condition.error()));
        // The match is made before any output is built, so a condition without a branch fails the
        // node and forwards no data.
        auto matched = switch_match(config_, **condition);
        if (!matched) co_return base::unexpected(std::move(matched.error()));
        ValueMap out;
        Value* data = inputs.find("data");
        // The data key is written even when no data came in, holding a default-constructed Value
        // then. Moving is possible because this execution owns its inputs.
        out.insert_or_assign("data", data ? std::move(*data) : Value());
        out.insert_or_assign("matched", std::move(*matched));
        co_return out;
    }

private:
    // Fixed at creation and only read by execute, so one execution can't alter the table for the
    // next.
    SwitchConfig config_;
};

class SwitchNodeFactory final : public MetadataFactory {
public:
    SwitchNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "Routes execution based on condition value matching",
                                        kControlFlowCategory, without_descriptions(switch_inputs()),
                                        without_descriptions(switch_outputs()),
                                        {"control_flow", "switch", "routing"})) {}

    // A cases entry that isn't an object is reported here, before a node exists; a missing match
    // can only show up during execution.
    CreateResult create(ValueMap config) const override {
        auto read = read_switch_config(config);
        if (!read) return base::unexpected(std::move(read.error()));
        return NodePtr(std::make_unique<SwitchNode>(std::move(*read)));
    }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_switch_node_factory() { return std::make_unique<nodes::SwitchNodeFactory>(); }

}  // namespace vantiro::core
