/*
 * Turns the plain descriptions of the security node types into factories and nodes for the
 * registry, and holds the input and error helpers their run functions share. Registration calls
 * each maker once and wraps the description in a factory, which derives its metadata from it and
 * then keeps it as a shared constant. Creating a node hands over that shared description together
 * with the one configuration value it may name. Executing the node calls the description's run
 * function with the inputs and that value, and turns standard exceptions into node errors.
 */
#include "nodes/security/security_family.hpp"

#include <utility>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::nodes::security {
namespace {

// Takes the ports by value, so the descriptions and defaults are cleared on a copy and the node's
// own ports keep theirs.
std::vector<core::ParamDef> summary(std::vector<core::ParamDef> ports) {
    for (auto& p : ports) {
        p.description.reset();
        p.default_value.reset();
    }
    return ports;
}

// The one configuration key the factory reads, if any; it lives in the type
// the node holds.
std::span<const std::string_view> setting_keys(const SecurityNodeType& type) {
    return {&type.setting_key, type.setting_key.empty() ? 0u : 1u};
}

class SecurityNode final : public core::nodes::PortedNode {
public:
    // The base class is initialised first and reads from type, which is only moved into type_
    // afterwards. Holding type_ also keeps alive the key that the span from setting_keys points
    // to.
    SecurityNode(std::shared_ptr<const SecurityNodeType> type, Value setting)
        : PortedNode(type->inputs, type->outputs, setting_keys(*type)), type_(std::move(type)), setting_(std::move(setting)) {}
    std::string_view type_name() const override { return type_->type_name; }
    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext& /*ctx*/) const override {
        co_return run_guarded(inputs);
    }

private:
    // No input may end the process: a random source that fails or a buffer
    // that cannot be had ends this execution only.
    NodeOutcome<ValueMap> run_guarded(const ValueMap& inputs) const {
        try {
            return type_->run(inputs, setting_);
        } catch (const std::bad_alloc&) {
            // This handler must come before the general one, since bad_alloc derives from
            // std::exception and would otherwise be reported as an execution failure.
            return base::unexpected(NodeError::resource_limit("memory", "available memory"));
        } catch (const std::exception& e) {
            return base::unexpected(NodeError::execution_failed(std::string(type_->type_name) + " failed: " + e.what()));
        }
    }

    std::shared_ptr<const SecurityNodeType> type_;
    Value setting_;
};

class SecurityFactory final : public core::nodes::MetadataFactory {
public:
    // The metadata is built from type before the last initialiser moves it away; the order holds
    // because a base class is initialised before members.
    explicit SecurityFactory(SecurityNodeType type)
        : MetadataFactory(core::nodes::make_metadata(
              type.type_name, type.description, "security", summary(type.inputs),
              summary(type.summary_outputs ? *type.summary_outputs : type.outputs), type.tags)),
          type_(std::make_shared<const SecurityNodeType>(std::move(type))) {}
    core::CreateResult create(ValueMap config) const override {
        // A configuration without the key is no error: the setting stays a default Value and the
        // run function has to cope with that.
        Value setting;
        if (!type_->setting_key.empty()) {
            if (const Value* v = config.find(type_->setting_key)) setting = *v;
        }
        return core::NodePtr(std::make_unique<SecurityNode>(type_, std::move(setting)));
    }

private:
    std::shared_ptr<const SecurityNodeType> type_;
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_security_factory(SecurityNodeType type) {
    return std::make_unique<SecurityFactory>(std::move(type));
}

// Has three outcomes: an error for a wrong kind, success holding nothing for an absent input, and
// success holding bytes. An empty string belongs to the last, as present but zero bytes long.
NodeOutcome<std::optional<Bytes>> optional_bytes(const ValueMap& inputs, std::string_view name) {
    const Value* v = inputs.find(name);
    if (v == nullptr) return std::optional<Bytes>();
    if (v->is_bytes()) {
        const auto b = v->as_bytes();
        return std::optional<Bytes>(Bytes(b.begin(), b.end()));
    }
    if (v->is_string()) {
        const auto b = text_bytes(v->as_string());
        return std::optional<Bytes>(Bytes(b.begin(), b.end()));
    }
    return base::unexpected(NodeError::invalid_input(std::string(name), "Bytes or String", value_debug_text(*v)));
}

NodeOutcome<Bytes> required_bytes(const ValueMap& inputs, std::string_view name) {
    auto got = optional_bytes(inputs, name);
    if (!got) return base::unexpected(std::move(got.error()));
    // The outer result was checked above; this tests the optional inside it. Empty bytes pass, so
    // callers that need a certain length check it themselves.
    if (!*got) return base::unexpected(NodeError::missing_input(std::string(name)));
    return std::move(**got);
}

NodeError wrong_length(std::string_view name, std::string_view expected, std::size_t length) {
    return NodeError::invalid_input(std::string(name), std::string(expected), std::to_string(length) + " bytes");
}

NodeError not_one_of(std::string_view name, std::string_view expected, std::string_view got) {
    return NodeError::invalid_input(std::string(name), std::string(expected), std::string(got));
}

// Copies nothing: the span is valid only as long as the text behind the view.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void register_security_nodes(core::NodeRegistry& registry) {
    using Maker = SecurityNodeType (*)();
    static constexpr Maker kTypes[] = {
        encryption_node_type,          hashing_node_type,          certificate_node_type,
        input_sanitization_node_type,  output_encoding_node_type,  secret_rotation_node_type,
        token_generation_node_type,    signature_verification_node_type, data_masking_node_type,
        compliance_check_node_type,    threat_detection_node_type, behavior_analysis_node_type,
    };
    // The registry's answer is dropped, so a name that is already taken does not stop the types
    // after it from being registered.
    for (const Maker make : kTypes) (void)registry.register_factory(make_security_factory(make()));
}

}  // namespace vantiro::nodes::security
