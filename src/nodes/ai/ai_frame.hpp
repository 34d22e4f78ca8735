#pragma once
// What the model-calling nodes share: the providers and their fixed
// endpoints, the build-time governance opt-out and the gate that runs first
// in every execution, model and key resolution from the environment, the
// node's own HTTP client, and the hygiene of error texts (remote bodies
// clipped, request URLs without their query, the key never shown).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_client.hpp"
#include "core/node_api/node.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::ai {

namespace net = base::http;

enum class AiProvider : std::uint8_t { OpenAI, Anthropic, Google, Mistral, Cohere, DeepSeek };

enum class WireFamily : std::uint8_t { ChatCompletions, Messages, GenerateContent };

struct ProviderInfo {
    std::string_view display_name;
    std::vector<std::string_view> key_variables;  // in lookup order
    std::string_view base_url;                    // scheme, host and base path
    WireFamily wire;
};

const ProviderInfo& provider_info(AiProvider provider);
inline std::string_view display_name(AiProvider p) { return provider_info(p).display_name; }

// The provider whose name prefix the lower-cased model carries; InvalidInput
// "model" with the name as received otherwise.
NodeOutcome<AiProvider> detect_provider(std::string_view model);

// The `model` input when a non-empty String, else the variable when set,
// valid UTF-8 and not empty; ExecutionFailed naming the variable otherwise.
NodeOutcome<std::string> resolve_model(const core::ValueMap& inputs, std::string_view variable);

// The speech, image and transcription rule: a String `model` input even when
// empty, else the variable when set and valid UTF-8 even when empty.
NodeOutcome<std::string> resolve_media_model(const core::ValueMap& inputs, std::string_view variable);

// The first of the provider's key variables that is set, valid UTF-8 and
// not empty.
NodeOutcome<std::string> resolve_api_key(AiProvider provider);

// The environment variable when set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// The `ungoverned` configuration key: absent, or its Boolean; any other
// value is InvalidInput.
NodeOutcome<std::optional<bool>> ungoverned_from_config(const core::ValueMap& config);

// Nothing when the node may call its provider; ExecutionFailed with the
// remedies when the governance posture is on and the node is not opted out.
std::optional<NodeError> governance_gate(std::string_view type_name, std::optional<bool> ungoverned);

// The optional Boolean input port that every model-calling node declares
// last.
core::ParamDef ungoverned_port();

// The ports as the registry's metadata lists them: every description dropped
// but the opt-out's.
std::vector<core::ParamDef> metadata_ports(std::vector<core::ParamDef> ports);

// The node's own client to the fixed provider hosts. These endpoints cannot
// be steered by any input, so the client is built without the outbound
// address guard. ExecutionFailed "failed to build HTTP client: {}".
NodeOutcome<std::shared_ptr<net::HttpClient>> build_provider_client(std::uint64_t timeout_ms,
                                                                    std::size_t max_response_bytes = 16u << 20);

// The first 500 bytes of a remote body (made valid UTF-8 first), cut back to
// the start of the character that byte 500 falls in.
std::string clip_remote_body(std::string_view body);

// "{code} {reason}", "<unknown status code>" standing for an unknown reason.
std::string status_with_reason(long status);

// Percent-encoding of one path segment or query value (unreserved bytes kept).
std::string percent_encode(std::string_view text);

// A client's error text made safe to show: the request URL shown without its
// query, and the key (plain or percent-encoded) replaced.
std::string scrub_error_text(std::string text, std::string_view url, std::string_view key);

// A reply body as text, every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string response_text(const std::string& body);

}  // namespace vantiro::nodes::ai
