/*
 * Turns a provider-neutral chat call into an HTTP request and reads the JSON that comes back, with
 * the wire family from provider_info deciding URL, credential placement and body shape on both
 * sides. The caller sends the request itself, then passes the parsed body to parse_chat_reply on
 * success or to error_detail on failure. Nothing is kept between calls.
 */
#include "nodes/ai/chat_call.hpp"

#include <fmt/format.h>

namespace vantiro::nodes::ai {

namespace {
// Bytes a header value may carry: tab, or visible and space, not DEL.
bool valid_header_value(std::string_view value) {
    // Reading bytes as unsigned matters: with a signed char, anything from 0x80 up would be
    // negative and fail the `< 32` test. An empty value passes, while a key ending in a newline
    // (10) is refused.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c == 127)) return false;
    }
    return true;
}
}  // namespace

base::Result<net::HttpRequest, std::string> build_chat_request(const ChatTarget& target,
                                                               const std::vector<ChatMessage>& messages,
                                                               const std::vector<JsonValue>& tools,
                                                               const SamplingOptions& sampling) {
    const ProviderInfo& info = provider_info(target.provider);
    net::HttpRequest request;
    request.method = "POST";
    request.headers.emplace_back("content-type", "application/json");
    JsonValue body;
    switch (info.wire) {
        case WireFamily::ChatCompletions:
            request.url = fmt::format("{}/chat/completions", info.base_url);
            if (!valid_header_value(target.key)) return base::unexpected(std::string("failed to parse header value"));
            request.headers.emplace_back("authorization", "Bearer " + target.key);
            body = build_openai_request(target.model, messages, tools, sampling);
            break;
        case WireFamily::Messages:
            request.url = fmt::format("{}/messages", info.base_url);
            if (!valid_header_value(target.key)) return base::unexpected(std::string("failed to parse header value"));
            request.headers.emplace_back("x-api-key", target.key);
            request.headers.emplace_back("anthropic-version", "2023-06-01");
            body = build_anthropic_request(target.model, messages, tools, sampling);
            break;
        case WireFamily::GenerateContent:
            // This family carries the key in the query, so it needs no header check but must be
            // percent-encoded. The model goes in the path because build_google_request is not
            // given it.
            request.url = fmt::format("{}/models/{}:generateContent?key={}", info.base_url,
                                      percent_encode(target.model), percent_encode(target.key));
            body = build_google_request(messages, sampling);
            break;
    }
    request.body = json_text(body);
    return request;
}

NodeOutcome<LlmReply> parse_chat_reply(AiProvider provider, const JsonValue& reply) {
    switch (provider_info(provider).wire) {
        case WireFamily::ChatCompletions: return parse_openai_reply(reply);
        case WireFamily::Messages: return parse_anthropic_reply(reply);
        case WireFamily::GenerateContent: return parse_google_reply(reply);
    }
    // Reached only if `wire` holds a value outside the three enumerators.
    return parse_openai_reply(reply);
}

std::string error_detail(const JsonValue& body) {
    if (body.kind() == JsonValue::Kind::Object) {
        const JsonValue* error = body.find("error");
        // Each level's kind is checked before it is read, so {"error":{"message":"quota"}} gives
        // "quota" while {"error":"quota"} gives "unknown error".
        if (error && error->kind() == JsonValue::Kind::Object) {
            const JsonValue* message = error->find("message");
            if (message && message->kind() == JsonValue::Kind::String) return message->as_string();
        }
    }
    return "unknown error";
}

}  // namespace vantiro::nodes::ai
