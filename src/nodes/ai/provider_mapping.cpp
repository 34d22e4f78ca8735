/*
 * Translates between the program's own chat values and the JSON of the OpenAI, Anthropic and
 * Google APIs. Inputs are first normalized into ChatMessage lists and OpenAI-shaped tool objects,
 * then a build function per provider rearranges them into its request body. On the way back, a
 * parse function per provider reduces the reply to one LlmReply with content, finish reason, tool
 * calls and usage. Malformed list elements are mostly skipped, while a reply without its main
 * array is an error. The functions keep no shared state and do no I/O.
 */
#include "nodes/ai/provider_mapping.hpp"

#include <cmath>
#include <limits>

#include "base/json/codec.hpp"
#include "core/value_json.hpp"
#include "nodes/ai/ai_frame.hpp"

namespace vantiro::nodes::ai {

using base::json::Number;
using Kind = JsonValue::Kind;

JsonValue json_string(std::string_view text) { return JsonValue::string(std::string(text)); }
// JSON has no spelling for NaN or infinity, so those become null and the document stays valid.
JsonValue json_float(double value) {
    return std::isfinite(value) ? JsonValue::number(Number::from_f64(value)) : JsonValue::null();
}
// Non-negative values are stored as unsigned and negative ones as signed, so 5 is U64 and -5 is
// I64. The cast cannot change the value because it is reached only when the value is at least
// zero.
JsonValue json_int(std::int64_t value) {
    return value < 0 ? JsonValue::number(Number::from_i64(value))
                     : JsonValue::number(Number::from_u64(static_cast<std::uint64_t>(value)));
}
// Converts by writing the value as JSON text and parsing that again. A value whose text does not
// parse becomes null, so a caller cannot tell a failure from a real null.
JsonValue json_from_value(const core::Value& value) {
    std::string text;
    value_to_json_text(value, text);
    auto parsed = base::json::from_json<JsonValue>(text);
    return parsed ? std::move(*parsed) : JsonValue::null();
}
std::string json_text(const JsonValue& value) {
    std::string out;
    base::json::write_json_value(out, value);
    return out;
}
// Sets or replaces one member of what must already be an object. The search is linear, which suits
// the small objects built here, and a replaced member keeps its position, so the output order is
// that of first insertion.
void json_set(JsonValue& object, std::string_view key, JsonValue value) {
    auto& members = object.as_object();
    for (auto& [k, v] : members) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    members.emplace_back(std::string(key), std::move(value));
}

namespace {

JsonValue object() { return JsonValue::object({}); }

// Does not check that v is an object, so callers must know it is. The pointer refers to text
// inside v and is valid only as long as v is.
const std::string* string_member(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.find(key);
    return m && m->kind() == Kind::String ? &m->as_string() : nullptr;
}

// Unlike string_member, this accepts a value of any kind and gives null for a non-object. Replies
// can thus be walked one level at a time without separate kind checks.
const JsonValue* member_of(const JsonValue& v, std::string_view key, Kind kind) {
    if (v.kind() != Kind::Object) return nullptr;
    const JsonValue* m = v.find(key);
    return m && m->kind() == kind ? m : nullptr;
}

// Joins the system messages with line breaks, so "a" and "b" give "a\nb". `any` is reported
// separately because the text alone cannot distinguish no system message from one with empty
// content, and the builders add the system field in the second case.
std::string joined_system(const std::vector<ChatMessage>& messages, bool& any) {
    std::string out;
    any = false;
    for (const auto& m : messages) {
        if (m.role != "system") continue;
        if (any) out += '\n';
        out += m.content;
        any = true;
    }
    return out;
}

JsonValue role_content(std::string_view role, std::string_view content) {
    JsonValue m = object();
    json_set(m, "role", json_string(role));
    json_set(m, "content", json_string(content));
    return m;
}

}  // namespace

// Both members must be present and be strings, otherwise there is no message. The role is not
// compared with a list of known names.
std::optional<ChatMessage> message_from_value(const core::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto* role = value.as_object().find("role");
    const auto* content = value.as_object().find("content");
    if (!role || !content || !role->is_string() || !content->is_string()) return std::nullopt;
    return ChatMessage{std::string(role->as_string()), std::string(content->as_string())};
}

// A plain string counts as a single user message. In an array, elements that are not proper
// messages are dropped silently, so the result may be shorter than the input or empty; other kinds
// of value give an empty list.
std::vector<ChatMessage> messages_from_input(const core::Value* value) {
    std::vector<ChatMessage> out;
    if (!value) return out;
    if (value->is_string()) {
        out.push_back({"user", std::string(value->as_string())});
    } else if (value->is_array()) {
        for (const auto& element : value->as_array()) {
            if (auto m = message_from_value(element)) out.push_back(std::move(*m));
        }
    }
    return out;
}

// Wraps flat {name, description, parameters} objects in the OpenAI function form, which
// anthropic_tool_from_openai later takes apart. An entry without a string name is skipped since it
// could not be called. A missing description becomes an empty string and missing parameters an
// empty object, so both members are always there.
std::vector<JsonValue> tools_from_input(const core::Value* value) {
    std::vector<JsonValue> out;
    if (!value || !value->is_array()) return out;
    for (const auto& element : value->as_array()) {
        if (!element.is_object()) continue;
        const auto& map = element.as_object();
        const auto* name = map.find("name");
        if (!name || !name->is_string()) continue;
        JsonValue function = object();
        json_set(function, "name", json_string(name->as_string()));
        const auto* description = map.find("description");
        json_set(function, "description",
                 json_string(description && description->is_string() ? description->as_string() : ""));
        const auto* parameters = map.find("parameters");
        json_set(function, "parameters", parameters ? json_from_value(*parameters) : object());
        JsonValue tool = object();
        json_set(tool, "type", json_string("function"));
        json_set(tool, "function", std::move(function));
        out.push_back(std::move(tool));
    }
    return out;
}

JsonValue build_openai_request(std::string_view model, const std::vector<ChatMessage>& messages,
                               const std::vector<JsonValue>& tools, const SamplingOptions& sampling) {
    JsonValue body = object();
    json_set(body, "model", json_string(model));
    JsonValue::Array list;
    // System messages stay in the list at their original place, whereas the Anthropic and Google
    // builders take them out.
    for (const auto& m : messages) list.push_back(role_content(m.role, m.content));
    json_set(body, "messages", JsonValue::array(std::move(list)));
    // Optional settings are omitted when unset, not sent as null, so the provider's own defaults
    // apply.
    if (!tools.empty()) json_set(body, "tools", JsonValue::array(tools));
    if (sampling.temperature) json_set(body, "temperature", json_float(*sampling.temperature));
    if (sampling.max_tokens) json_set(body, "max_tokens", json_int(*sampling.max_tokens));
    return body;
}

// Unwraps the function object and renames `parameters` to `input_schema`. A tool without a
// function object or a name gives nullopt, and the caller leaves it out.
std::optional<JsonValue> anthropic_tool_from_openai(const JsonValue& tool) {
    const JsonValue* function = member_of(tool, "function", Kind::Object);
    if (!function) return std::nullopt;
    const JsonValue* name = function->find("name");
    if (!name) return std::nullopt;
    JsonValue out = object();
    json_set(out, "name", *name);
    const JsonValue* description = function->find("description");
    json_set(out, "description", description ? *description : json_string(""));
    if (const JsonValue* parameters = function->find("parameters")) {
        json_set(out, "input_schema", *parameters);
    } else {
        // Used when the tool has no parameters member: the smallest schema that describes an
        // object, since Anthropic expects a schema for each tool.
        JsonValue schema = object();
        json_set(schema, "type", json_string("object"));
        json_set(out, "input_schema", std::move(schema));
    }
    return out;
}

JsonValue build_anthropic_request(std::string_view model, const std::vector<ChatMessage>& messages,
                                  const std::vector<JsonValue>& tools, const SamplingOptions& sampling) {
    JsonValue body = object();
    json_set(body, "model", json_string(model));
    JsonValue::Array list;
    for (const auto& m : messages) {
        // Anthropic takes the system text as a top-level field, not as a message role, so these
        // messages are held back here and joined further down.
        if (m.role != "system") list.push_back(role_content(m.role, m.content));
    }
    json_set(body, "messages", JsonValue::array(std::move(list)));
    // Always present because this API requires a limit; 4096 stands in when the caller gave none.
    // The other two builders leave the setting out in that case.
    json_set(body, "max_tokens", json_int(sampling.max_tokens.value_or(4096)));
    bool any_system = false;
    std::string system = joined_system(messages, any_system);
    if (any_system) json_set(body, "system", json_string(system));
    if (!tools.empty()) {
        JsonValue::Array converted;
        for (const auto& t : tools) {
            if (auto c = anthropic_tool_from_openai(t)) converted.push_back(std::move(*c));
        }
        json_set(body, "tools", JsonValue::array(std::move(converted)));
    }
    if (sampling.temperature) json_set(body, "temperature", json_float(*sampling.temperature));
    return body;
}

// There is no model parameter because Google's API names the model in the URL, not in the body.
// Tools are not part of this request form.
JsonValue build_google_request(const std::vector<ChatMessage>& messages, const SamplingOptions& sampling) {
    const auto text_parts = [](std::string_view text) {
        JsonValue part = object();
        json_set(part, "text", json_string(text));
        return JsonValue::array({std::move(part)});
    };
    JsonValue body = object();
    JsonValue::Array contents;
    for (const auto& m : messages) {
        if (m.role == "system") continue;
        JsonValue entry = object();
        // Google calls the assistant's side "model". Any other role still present at this point is
        // sent as "user".
        json_set(entry, "role", json_string(m.role == "assistant" ? "model" : "user"));
        json_set(entry, "parts", text_parts(m.content));
        contents.push_back(std::move(entry));
    }
    json_set(body, "contents", JsonValue::array(std::move(contents)));
    bool any_system = false;
    std::string system = joined_system(messages, any_system);
    if (any_system) {
        JsonValue instruction = object();
        json_set(instruction, "parts", text_parts(system));
        json_set(body, "systemInstruction", std::move(instruction));
    }
    // The config object is created only if it will have a member, so an empty generationConfig is
    // never sent.
    if (sampling.temperature || sampling.max_tokens) {
        JsonValue config = object();
        if (sampling.temperature) json_set(config, "temperature", json_float(*sampling.temperature));
        if (sampling.max_tokens) json_set(config, "maxOutputTokens", json_int(*sampling.max_tokens));
        json_set(body, "generationConfig", std::move(config));
    }
    return body;
}

// Reads a count leniently: a missing value, a non-number or a number held as floating point gives
// 0 instead of an error, so odd usage data cannot fail an otherwise good reply.
std::int64_t token_count(const JsonValue* value) {
    if (!value || value->kind() != Kind::Number) return 0;
    const Number& n = value->as_number();
    switch (n.kind) {
        case Number::Kind::U64:
            // An unsigned value above the signed maximum, 9223372036854775807, would not fit the
            // return type and is reported as 0 instead of turning negative.
            return n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? 0
                       : static_cast<std::int64_t>(n.u);
        case Number::Kind::I64: return n.i;
        case Number::Kind::F64: return 0;
    }
    return 0;
}

// Id and function name are required, since a result could not be matched to its call without them.
// The arguments stay as unparsed JSON text, the way OpenAI sends them, and default to "{}" so that
// later parsing finds an object.
std::optional<LlmToolCall> parse_openai_tool_call(const JsonValue& element) {
    if (element.kind() != Kind::Object) return std::nullopt;
    const std::string* id = string_member(element, "id");
    const JsonValue* function = member_of(element, "function", Kind::Object);
    if (!id || !function) return std::nullopt;
    const std::string* name = string_member(*function, "name");
    if (!name) return std::nullopt;
    const std::string* arguments = string_member(*function, "arguments");
    return LlmToolCall{*id, *name, arguments ? *arguments : std::string("{}")};
}

LlmUsage parse_openai_usage(const JsonValue* usage) {
    LlmUsage out;
    if (!usage || usage->kind() != Kind::Object) return out;
    out.prompt_tokens = token_count(usage->find("prompt_tokens"));
    out.completion_tokens = token_count(usage->find("completion_tokens"));
    out.total_tokens = token_count(usage->find("total_tokens"));
    return out;
}

// Reads the first choice only. Missing or empty choices and a missing message are errors; absent
// content is not, because a reply that only calls tools has null content.
NodeOutcome<LlmReply> parse_openai_reply(const JsonValue& reply) {
    const JsonValue* choices = member_of(reply, "choices", Kind::Array);
    if (!choices) {
        return base::unexpected(
            NodeError::execution_failed("OpenAI response missing 'choices' array: " + clip_remote_body(json_text(reply))));
    }
    if (choices->as_array().empty()) {
        return base::unexpected(NodeError::execution_failed("OpenAI response has empty 'choices' array"));
    }
    const JsonValue& choice = choices->as_array().front();
    const JsonValue* message = choice.kind() == Kind::Object ? choice.find("message") : nullptr;
    if (!message) return base::unexpected(NodeError::execution_failed("OpenAI response choice missing 'message'"));
    LlmReply out;
    if (const std::string* content = message->kind() == Kind::Object ? string_member(*message, "content") : nullptr) {
        out.content = *content;
    }
    // string_member is allowed here because a message was found above, which proves that the
    // choice is an object.
    const std::string* finish = string_member(choice, "finish_reason");
    out.finish_reason = finish ? *finish : "stop";
    // member_of checks the kind of the message itself, so a message that is not an object simply
    // has no tool calls. Malformed calls are skipped one by one and the others are kept.
    if (const JsonValue* calls = member_of(*message, "tool_calls", Kind::Array)) {
        for (const auto& c : calls->as_array()) {
            if (auto call = parse_openai_tool_call(c)) out.tool_calls.push_back(std::move(*call));
        }
    }
    out.usage = parse_openai_usage(reply.find("usage"));
    return out;
}

// An empty content array is accepted and gives an empty reply, while the other two parsers treat
// an empty main array as an error. Text and tool calls arrive mixed in one list and are sorted
// into separate fields here.
NodeOutcome<LlmReply> parse_anthropic_reply(const JsonValue& reply) {
    const JsonValue* content = member_of(reply, "content", Kind::Array);
    if (!content) {
        return base::unexpected(
            NodeError::execution_failed("Anthropic response missing 'content' array: " + clip_remote_body(json_text(reply))));
    }
    LlmReply out;
    for (const auto& block : content->as_array()) {
        if (block.kind() != Kind::Object) continue;
        const std::string* type = string_member(block, "type");
        // A block without a type is treated as text. Blocks of other types match neither branch
        // below and are ignored.
        const std::string_view kind = type ? std::string_view(*type) : std::string_view("text");
        if (kind == "text") {
            if (const std::string* text = string_member(block, "text")) {
                // The line break goes only between texts, so blocks "a" and "b" give "a\nb" with
                // nothing before or after.
                if (!out.content.empty()) out.content += '\n';
                out.content += *text;
            }
        } else if (kind == "tool_use") {
            const std::string* id = string_member(block, "id");
            const std::string* name = string_member(block, "name");
            if (!id || !name) continue;
            const JsonValue* input = block.find("input");
            // Anthropic sends the input as a JSON object, so it is written back to text to match
            // the argument string of an OpenAI call. Consumers then handle one form.
            out.tool_calls.push_back({*id, *name, input ? json_text(*input) : std::string("{}")});
        }
    }
    const std::string* stop = string_member(reply, "stop_reason");
    out.finish_reason = stop ? *stop : "end_turn";
    if (const JsonValue* usage = member_of(reply, "usage", Kind::Object)) {
        out.usage.prompt_tokens = token_count(usage->find("input_tokens"));
        out.usage.completion_tokens = token_count(usage->find("output_tokens"));
        // Wrapping sum: two counts near the top of the range give a defined
        // (if meaningless) total rather than undefined behaviour.
        out.usage.total_tokens = static_cast<std::int64_t>(static_cast<std::uint64_t>(out.usage.prompt_tokens) +
                                                           static_cast<std::uint64_t>(out.usage.completion_tokens));
    }
    return out;
}

// A candidate without content is still a reply, with empty text and its finish reason. No tool
// calls are read from this provider.
NodeOutcome<LlmReply> parse_google_reply(const JsonValue& reply) {
    const JsonValue* candidates = member_of(reply, "candidates", Kind::Array);
    if (!candidates) {
        return base::unexpected(
            NodeError::execution_failed("Google response missing 'candidates' array: " + clip_remote_body(json_text(reply))));
    }
    if (candidates->as_array().empty()) {
        return base::unexpected(NodeError::execution_failed("Google response has empty 'candidates' array"));
    }
    const JsonValue& candidate = candidates->as_array().front();
    LlmReply out;
    if (const JsonValue* content = member_of(candidate, "content", Kind::Object)) {
        if (const JsonValue* parts = member_of(*content, "parts", Kind::Array)) {
            for (const auto& part : parts->as_array()) {
                if (part.kind() != Kind::Object) continue;
                // Parts are joined without a separator, so "Hel" and "lo" give "Hello"; the
                // Anthropic parser puts a line break between its blocks.
                if (const std::string* text = string_member(part, "text")) out.content += *text;
            }
        }
    }
    // The kind check is needed here because a candidate of another kind passes the code above
    // unharmed, and string_member would call find() on it.
    const std::string* finish = candidate.kind() == Kind::Object ? string_member(candidate, "finishReason") : nullptr;
    out.finish_reason = finish ? *finish : "STOP";
    if (const JsonValue* usage = member_of(reply, "usageMetadata", Kind::Object)) {
        out.usage.prompt_tokens = token_count(usage->find("promptTokenCount"));
        out.usage.completion_tokens = token_count(usage->find("candidatesTokenCount"));
        out.usage.total_tokens = token_count(usage->find("totalTokenCount"));
    }
    return out;
}

// These key names are the usage form shown to the rest of the program, whichever provider supplied
// the counts.
core::Value usage_to_value(const LlmUsage& usage) {
    core::ValueMap map;
    map.insert_or_assign(std::string_view("prompt_tokens"), core::Value(usage.prompt_tokens));
    map.insert_or_assign(std::string_view("completion_tokens"), core::Value(usage.completion_tokens));
    map.insert_or_assign(std::string_view("total_tokens"), core::Value(usage.total_tokens));
    return core::Value(std::move(map));
}

core::Value chat_message_to_value(const ChatMessage& message) {
    core::ValueMap map;
    map.insert_or_assign(std::string_view("role"), core::Value(message.role));
    map.insert_or_assign(std::string_view("content"), core::Value(message.content));
    return core::Value(std::move(map));
}

// The name is published as `function_name`, and the arguments remain JSON text that the consumer
// has to parse.
core::Value tool_call_to_value(const LlmToolCall& call) {
    core::ValueMap map;
    map.insert_or_assign(std::string_view("id"), core::Value(call.id));
    map.insert_or_assign(std::string_view("function_name"), core::Value(call.name));
    map.insert_or_assign(std::string_view("arguments"), core::Value(call.arguments));
    return core::Value(std::move(map));
}

// A list in `texts` wins over `text` if at least one of its elements is a string. Other elements
// are dropped, so the result can be shorter than the input and positions can shift: ["a", 1, "b"]
// gives "a" and "b". If nothing remains, the single text is tried, which must not be empty, and
// after that the input counts as missing.
NodeOutcome<std::vector<std::string>> embedding_texts(const core::ValueMap& inputs) {
    std::vector<std::string> out;
    if (const auto* texts = inputs.find("texts"); texts && texts->is_array()) {
        for (const auto& t : texts->as_array()) {
            if (t.is_string()) out.emplace_back(t.as_string());
        }
        if (!out.empty()) return out;
    }
    if (const auto* text = inputs.find("text"); text && text->is_string() && !text->as_string().empty()) {
        out.emplace_back(text->as_string());
        return out;
    }
    return base::unexpected(NodeError::missing_input("text or texts"));
}

// A case-sensitive prefix test that examines nothing after the scheme. vision_request relies on it
// to choose between a link and base64 data.
bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace vantiro::nodes::ai
