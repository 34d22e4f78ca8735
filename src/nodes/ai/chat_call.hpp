#pragma once
// One chat request to a provider in its wire family, and the reading of a
// successful reply; shared by the language-model and analysis nodes.
#include <string>
#include <vector>

#include "nodes/ai/ai_frame.hpp"
#include "nodes/ai/provider_mapping.hpp"

namespace vantiro::nodes::ai {

struct ChatTarget {
    AiProvider provider;
    std::string model;
    std::string key;
};

// The POST request with its JSON body and credential, or the text of an
// invalid credential header (the key itself never quoted).
base::Result<net::HttpRequest, std::string> build_chat_request(const ChatTarget& target,
                                                               const std::vector<ChatMessage>& messages,
                                                               const std::vector<JsonValue>& tools,
                                                               const SamplingOptions& sampling);

// The reply of the target's wire family.
NodeOutcome<LlmReply> parse_chat_reply(AiProvider provider, const JsonValue& reply);

// The `message` of the body's `error` object, else "unknown error".
std::string error_detail(const JsonValue& body);

}  // namespace vantiro::nodes::ai
