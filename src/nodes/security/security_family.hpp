#pragma once
// The security family of the node library: encryption, hashing, signatures,
// masking, output encoding, certificates, tokens, secret rotation,
// compliance, threat detection, behaviour analysis and input sanitisation.
//
// Every type is described the same way: its node ports with descriptions
// (and, for some inputs, a stored default that only describes the port) and
// registry metadata whose ports carry neither. Nodes keep no state between
// runs; two types read one setting from their configuration.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::security {

using Bytes = std::vector<std::uint8_t>;

struct SecurityNodeType {
    std::string_view type_name;
    std::string_view description;
    std::vector<std::string> tags;  // "security" first
    std::vector<core::ParamDef> inputs;
    std::vector<core::ParamDef> outputs;
    // The metadata's output summary when it is not the node's outputs.
    std::optional<std::vector<core::ParamDef>> summary_outputs;
    // The configuration key the node keeps (nothing: configuration ignored).
    std::string_view setting_key;
    // One execution; `setting` is the configured value, or null.
    NodeOutcome<ValueMap> (*run)(const ValueMap& inputs, const Value& setting);
};

std::unique_ptr<core::NodeFactory> make_security_factory(SecurityNodeType type);

// A byte-string input: Bytes as they are, a String as its UTF-8 bytes;
// absent gives nothing, any other kind InvalidInput "Bytes or String" with
// the value's debug form.
NodeOutcome<std::optional<Bytes>> optional_bytes(const ValueMap& inputs, std::string_view name);
// The same, absent being MissingInput.
NodeOutcome<Bytes> required_bytes(const ValueMap& inputs, std::string_view name);
// InvalidInput for a byte string of the wrong length: got "{n} bytes".
NodeError wrong_length(std::string_view name, std::string_view expected, std::size_t length);
// InvalidInput for a name outside a fixed choice.
NodeError not_one_of(std::string_view name, std::string_view expected, std::string_view got);

std::span<const std::uint8_t> text_bytes(std::string_view text);

// The twelve types, in registration order.
SecurityNodeType encryption_node_type();
SecurityNodeType hashing_node_type();
SecurityNodeType certificate_node_type();
SecurityNodeType input_sanitization_node_type();
SecurityNodeType output_encoding_node_type();
SecurityNodeType secret_rotation_node_type();
SecurityNodeType token_generation_node_type();
SecurityNodeType signature_verification_node_type();
SecurityNodeType data_masking_node_type();
SecurityNodeType compliance_check_node_type();
SecurityNodeType threat_detection_node_type();
SecurityNodeType behavior_analysis_node_type();

// Registers the twelve types in order; a name already present keeps its
// earlier factory (the auth family's TokenGenerationNode comes first in a
// full registry).
void register_security_nodes(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::security
