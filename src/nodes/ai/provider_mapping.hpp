#pragma once
// The three wire families of the providers: node inputs into chat messages
// and tool definitions, those into request bodies, and reply bodies into one
// provider-independent reply. Plain functions without state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.hpp"
#include "core/value.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::ai {

using base::json::JsonValue;

struct ChatMessage {
    std::string role;
    std::string content;
};

struct LlmToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text
};

struct LlmUsage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
};

struct LlmReply {
    std::string content;
    std::string finish_reason;
    std::vector<LlmToolCall> tool_calls;
    LlmUsage usage;
};

struct SamplingOptions {
    std::optional<double> temperature;
    std::optional<std::int64_t> max_tokens;
};

std::optional<ChatMessage> message_from_value(const core::Value& value);
std::vector<ChatMessage> messages_from_input(const core::Value* value);
std::vector<JsonValue> tools_from_input(const core::Value* value);

JsonValue build_openai_request(std::string_view model, const std::vector<ChatMessage>& messages,
                               const std::vector<JsonValue>& tools, const SamplingOptions& sampling);
JsonValue build_anthropic_request(std::string_view model, const std::vector<ChatMessage>& messages,
                                  const std::vector<JsonValue>& tools, const SamplingOptions& sampling);
JsonValue build_google_request(const std::vector<ChatMessage>& messages, const SamplingOptions& sampling);
std::optional<JsonValue> anthropic_tool_from_openai(const JsonValue& tool);

NodeOutcome<LlmReply> parse_openai_reply(const JsonValue& reply);
NodeOutcome<LlmReply> parse_anthropic_reply(const JsonValue& reply);
NodeOutcome<LlmReply> parse_google_reply(const JsonValue& reply);
std::optional<LlmToolCall> parse_openai_tool_call(const JsonValue& element);
LlmUsage parse_openai_usage(const JsonValue* usage);

// A token count: an integer within the signed 64-bit range, else 0.
std::int64_t token_count(const JsonValue* value);

core::Value usage_to_value(const LlmUsage& usage);
core::Value chat_message_to_value(const ChatMessage& message);
core::Value tool_call_to_value(const LlmToolCall& call);

// The texts of the embedding node: the String elements of `texts` when it
// holds at least one, else a non-empty `text`; MissingInput "text or texts".
NodeOutcome<std::vector<std::string>> embedding_texts(const core::ValueMap& inputs);

bool is_http_url(std::string_view text);

// Small builders of JSON trees.
JsonValue json_string(std::string_view text);
JsonValue json_float(double value);  // null when not finite
JsonValue json_int(std::int64_t value);
JsonValue json_from_value(const core::Value& value);
std::string json_text(const JsonValue& value);
// Sets a member of an object, replacing an earlier one of the same key.
void json_set(JsonValue& object, std::string_view key, JsonValue value);

}  // namespace vantiro::nodes::ai
