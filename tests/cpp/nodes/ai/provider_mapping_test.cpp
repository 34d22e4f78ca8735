/*
 * Checks how one provider-neutral chat call is turned into the request bodies of OpenAI, Anthropic
 * and Google, and how their answers are turned back into one reply type. Around that it covers
 * choosing the provider, model and key, reading node inputs, and cleaning error text. The mapping
 * tests work on JSON literals alone, and the node tests stop before a request is sent. Some tests
 * change environment variables or the process-wide governance setting, so they must put these back
 * for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/json/codec.hpp"
#include "core/governance_posture.hpp"
#include "nodes/ai/ai_frame.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "nodes/ai/provider_mapping.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::ai {
namespace {

// Invalid JSON is recorded as a test failure and replaced by a default value, so the remaining
// rows of a table still run.
JsonValue parse(std::string_view text) {
    auto v = base::json::from_json<JsonValue>(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : JsonValue{};
}

// Flattens a reply to content|finish reason|tool calls|prompt,completion,total tokens so that a
// table row can state it as one string. A plain "hi" without usage reads "hi|stop||0,0,0"; an
// error gives its message instead.
std::string reply_text(const NodeOutcome<LlmReply>& r) {
    if (!r) return r.error().to_string();
    std::string calls;
    for (const auto& c : r->tool_calls) calls += "[" + c.id + "|" + c.name + "|" + c.arguments + "]";
    return fmt::format("{}|{}|{}|{},{},{}", r->content, r->finish_reason, calls, r->usage.prompt_tokens,
                       r->usage.completion_tokens, r->usage.total_tokens);
}

TEST(AiProviders, DetectionByPrefixKeepsTheCaseOfARefusedName) {
    // Matching ignores case and needs only the prefix, so even the bare "gpt-" is accepted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"GPT-4o-mini", "OpenAI"},   {"o1-preview", "OpenAI"},      {"O3-mini", "OpenAI"},
        {"o4-mini", "OpenAI"},       {"gpt-", "OpenAI"},            {"Claude-3-5-sonnet", "Anthropic"},
        {"gemini-1.5", "Google"},    {"mixtral-8x7b", "Mistral"},   {"mistral-large", "Mistral"},
        {"command-r-plus", "Cohere"}, {"deepseek-chat", "DeepSeek"},
    };
    for (const auto& [model, provider] : cases) {
        auto p = detect_provider(model);
        ASSERT_TRUE(p) << model;
        EXPECT_EQ(display_name(*p), provider) << model;
    }
    // The hyphen belongs to the prefix, which is why "o1", "deepseek" and "gpt4" are refused
    // although their longer forms are known.
    for (std::string_view refused : {"o1", "deepseek", "Llama-3", "text-embedding-3-small", "gpt4"}) {
        auto p = detect_provider(refused);
        ASSERT_FALSE(p) << refused;
        const auto* e = p.error().get_if<core::NodeError::InvalidInput>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, "model");
        // The comparison is exact, so "Llama-3" must come back with its capital and not in the
        // lower-cased form used for matching.
        EXPECT_EQ(e->got, refused);
    }
}

TEST(AiProviders, ModelAndKeyComeFromTheEnvironmentAtEveryCall) {
    ::unsetenv("H23_TEST_MODEL");
    // An empty model input counts as absent and falls through to the environment variable. A
    // non-string such as 5 does the same further down, while a non-empty string wins over the
    // variable.
    core::ValueMap in = testing::inputs_of(R"({"model":""})");
    EXPECT_EQ(resolve_model(in, "H23_TEST_MODEL").error().to_string(),
              "node execution failed: no model specified: provide 'model' input or set H23_TEST_MODEL in .env");
    ::setenv("H23_TEST_MODEL", "gpt-x", 1);
    EXPECT_EQ(*resolve_model(in, "H23_TEST_MODEL"), "gpt-x");
    EXPECT_EQ(*resolve_model(testing::inputs_of(R"({"model":"claude-y"})"), "H23_TEST_MODEL"), "claude-y");
    EXPECT_EQ(*resolve_model(testing::inputs_of(R"({"model":5})"), "H23_TEST_MODEL"), "gpt-x");
    // The media rule keeps an empty model input and an empty variable.
    EXPECT_EQ(*resolve_media_model(in, "H23_TEST_MODEL"), "");
    ::setenv("H23_TEST_MODEL", "", 1);
    // Neither an input nor a non-empty variable is present here, and the result is still an empty
    // model name and not an error, unlike with resolve_model.
    EXPECT_EQ(*resolve_media_model({}, "H23_TEST_MODEL"), "");
    ::unsetenv("H23_TEST_MODEL");

    ::setenv("GOOGLE_API_KEY", "", 1);
    ::unsetenv("GEMINI_API_KEY");
    // GOOGLE_API_KEY is set but empty, which counts as not set. The same rule lets GEMINI_API_KEY
    // supply the key below.
    EXPECT_EQ(resolve_api_key(AiProvider::Google).error().to_string(),
              "node execution failed: API key not found for provider Google: set GOOGLE_API_KEY or GEMINI_API_KEY in "
              ".env");
    ::setenv("GEMINI_API_KEY", "g-key", 1);
    EXPECT_EQ(*resolve_api_key(AiProvider::Google), "g-key");
    ::unsetenv("GOOGLE_API_KEY");
    ::unsetenv("GEMINI_API_KEY");
}

TEST(AiProviders, RequestBodiesOfTheThreeFamilies) {
    const std::vector<ChatMessage> messages = {
        {"system", "s1"}, {"user", "u"}, {"system", "s2"}, {"assistant", "a"}, {"tool", "t"}};
    // Looks up "t" inside a temporary value, so the result is cloned; without the copy it would
    // refer to data destroyed at the end of this statement.
    core::Value tools_in = core::Value(testing::inputs_of(
        R"({"t":[{"name":"f","parameters":{"type":"object"}},{"name":5},{"name":"g","description":"d"},7]})"))
                               .as_object()
                               .find("t")
                               ->clone();
    // Of the four entries, the one whose name is 5 and the bare 7 are dropped, which leaves f and
    // g. The second tool had no parameters and receives an empty object in their place.
    const auto tools = tools_from_input(&tools_in);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(json_text(tools[1]), R"({"type":"function","function":{"name":"g","description":"d","parameters":{}}})");

    // JSON has no NaN, so that temperature is written as null. An option that is not given, here
    // the token limit, leaves its key out altogether.
    EXPECT_EQ(json_text(build_openai_request("gpt-4", {{"system", "s"}, {"user", "u"}}, {},
                                             {std::nan(""), std::nullopt})),
              R"({"model":"gpt-4","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
              R"("temperature":null})");
    // Both system messages leave the list and are joined by a newline in the separate "system"
    // field. No token limit was given, so 4096 is filled in, and the tools are rewritten from the
    // OpenAI shape: parameters become input_schema, and a missing description becomes an empty
    // string.
    EXPECT_EQ(json_text(build_anthropic_request("claude-3", messages, tools, {0.5, std::nullopt})),
              R"({"model":"claude-3","messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"},)"
              R"({"role":"tool","content":"t"}],"max_tokens":4096,"system":"s1\ns2","tools":[{"name":"f",)"
              R"("description":"","input_schema":{"type":"object"}},{"name":"g","description":"d","input_schema":{}}],)"
              R"("temperature":0.5})");
    // The assistant role becomes "model", and the tool message is sent as "user". generationConfig
    // holds only the option that was given and is left out when there is none, as the next check
    // shows.
    EXPECT_EQ(json_text(build_google_request(messages, {std::nullopt, 100})),
              R"({"contents":[{"role":"user","parts":[{"text":"u"}]},{"role":"model","parts":[{"text":"a"}]},)"
              R"({"role":"user","parts":[{"text":"t"}]}],"systemInstruction":{"parts":[{"text":"s1\ns2"}]},)"
              R"("generationConfig":{"maxOutputTokens":100}})");
    EXPECT_EQ(json_text(build_google_request({{"user", "x"}}, {})), R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})");
    // Tools given but none convertible: an empty array.
    EXPECT_EQ(json_text(build_anthropic_request("c", {}, {parse(R"({"type":"function"})")}, {})),
              R"({"model":"c","messages":[],"max_tokens":4096,"tools":[]})");
}

TEST(AiProviders, RepliesOfTheThreeFamilies) {
    // In the first row the null content becomes empty text, string arguments are kept verbatim,
    // object arguments become {}, and the call without an id is dropped. Usage counts must be
    // integers, so 12.0 reads as 0, and the total of 99 is taken from the answer and not added up.
    const std::pair<std::string_view, std::string_view> openai[] = {
        {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}},)"
         R"({"id":"c2","function":{"name":"g","arguments":{"x":1}}},{"function":{"name":"h"}}]},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":3,"completion_tokens":12.0,"total_tokens":99}})",
         R"(|tool_calls|[c1|f|{"a":1}][c2|g|{}]|3,0,99)"},
        {R"({"choices":[{"message":{"content":"hi"}}]})", "hi|stop||0,0,0"},
        {R"({"choices":[]})", "node execution failed: OpenAI response has empty 'choices' array"},
        {R"({"choices":[{}]})", "node execution failed: OpenAI response choice missing 'message'"},
        {R"({"x": 1})", R"(node execution failed: OpenAI response missing 'choices' array: {"x":1})"},
    };
    for (const auto& [body, expected] : openai) EXPECT_EQ(reply_text(parse_openai_reply(parse(body))), expected) << body;

    // Text blocks are joined by a newline, even the one without a type. A tool call needs an id,
    // so g is dropped, and a missing input becomes {}. A null stop reason reads as end_turn. The
    // total is calculated: 10 + 5 gives 15, while in the second row 10.0 counts as 0 and the total
    // is 5.
    const std::pair<std::string_view, std::string_view> anthropic[] = {
        {R"({"content":[{"type":"text","text":"a"},{"text":"b"},{"type":"tool_use","id":"t1","name":"f"},)"
         R"({"type":"tool_use","name":"g"},{"type":"tool_use","id":"t2","name":"h","input":{"k":[1]}},{"type":"image"},3],)"
         R"("stop_reason":null,"usage":{"input_tokens":10,"output_tokens":5}})",
         R"(a
b|end_turn|[t1|f|{}][t2|h|{"k":[1]}]|10,5,15)"},
        {R"({"content":[],"usage":{"input_tokens":10.0,"output_tokens":5}})", "|end_turn||0,5,5"},
        {R"([1])", "node execution failed: Anthropic response missing 'content' array: [1]"},
    };
    for (const auto& [body, expected] : anthropic) {
        EXPECT_EQ(reply_text(parse_anthropic_reply(parse(body))), expected) << body;
    }

    // Text parts are joined without a separator, "Hel" and "lo" giving "Hello", and parts without
    // text are skipped. A candidate with no content is not an error: it gives empty text and keeps
    // its finish reason.
    const std::pair<std::string_view, std::string_view> google[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"x":1},{"text":"lo"}]}}],)"
         R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":3}})",
         "Hello|STOP||1,2,3"},
        {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "|MAX_TOKENS||0,0,0"},
        {R"({"candidates":[]})", "node execution failed: Google response has empty 'candidates' array"},
        {R"({})", "node execution failed: Google response missing 'candidates' array: {}"},
    };
    for (const auto& [body, expected] : google) EXPECT_EQ(reply_text(parse_google_reply(parse(body))), expected) << body;
    // Counts beyond the signed range, negative counts taken as they are.
    const JsonValue big = parse("18446744073709551615");
    // The value parsed just before, 2^64 - 1, does not fit a signed 64-bit count and reads as 0. A
    // negative integer fits and is passed on without being raised to 0.
    const JsonValue negative = parse("-4");
    EXPECT_EQ(token_count(&big), 0);
    EXPECT_EQ(token_count(&negative), -4);
}

TEST(AiProviders, MessageToolAndEmbeddingInputs) {
    // A message needs both a role and content, so only the last entry of "m" survives, and its
    // extra key is ignored.
    const core::ValueMap in = testing::inputs_of(
        R"({"m":[1,{"role":"user"},{"role":"user","content":"ok","x":1}],"e":"","texts":[1,"a",null,"b"],"text":"x"})");
    const auto messages = messages_from_input(in.find("m"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "ok");
    // A plain string is read as one message, even when it is empty.
    ASSERT_EQ(messages_from_input(in.find("e")).size(), 1u);
    EXPECT_TRUE(messages_from_input(in.find("texts")).empty());  // an array of non-messages gives none
    // Entries that are not strings are skipped. The list also wins here over "text", which is used
    // only when the list yields nothing, as the next check shows.
    EXPECT_EQ(*embedding_texts(in), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*embedding_texts(testing::inputs_of(R"({"texts":[],"text":"x"})")), std::vector<std::string>{"x"});
    // An empty text counts as missing, so with an empty list beside it nothing is left to embed.
    EXPECT_EQ(embedding_texts(testing::inputs_of(R"({"texts":[],"text":""})")).error().to_string(),
              "missing required input: text or texts");
    EXPECT_TRUE(is_http_url("https://x"));
    // The scheme is compared with its case, so an upper-case HTTP is not recognised.
    EXPECT_FALSE(is_http_url("HTTP://x"));
    EXPECT_FALSE(is_http_url("ftp://x"));
}

TEST(AiProviders, RemoteBodiesAreClippedAtACharacterBoundaryAndKeysScrubbed) {
    // After 499 one-byte letters the two-byte character fills bytes 500 and 501. Cutting at 500
    // would leave half a character, so the clip goes back to 499.
    std::string body(499, 'a');
    body += "\xC3\xA9";  // é straddles byte 500
    body += std::string(600, 'b');
    EXPECT_EQ(clip_remote_body(body), std::string(499, 'a'));
    EXPECT_EQ(clip_remote_body("short"), "short");
    // The key appears in two forms: encoded as "s+k" in the URL and plain as "s k" in the text.
    // The URL loses its whole query, and the plain key is replaced by a marker.
    EXPECT_EQ(scrub_error_text("GET https://h/p?key=s+k failed, key s k", "https://h/p?key=s+k", "s k"),
              "GET https://h/p failed, key [redacted]");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(AiNodes, CreationRefusesBadOptOutsAndNegativeCounts) {
    const auto llm = make_llm_factory();
    const auto embedding = make_embedding_factory();
    // The expected texts are searched for as substrings, so a row may give only the telling part,
    // such as the type found or the name of the setting.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"ungoverned":"true"})",
         "invalid input 'ungoverned': expected a boolean: `true` opts this node's direct model egress out of the "
         "governance_required posture; `false` (or omitting the key) keeps it gated, got string"},
        {R"({"ungoverned":1})", "got integer"},
        {R"({"max_retries":-1})", "invalid input 'max_retries': expected a non-negative integer, got -1"},
        {R"({"retry_backoff_ms":-5})", "'retry_backoff_ms'"},
        {R"({"timeout_ms":-1})", "'timeout_ms'"},
    };
    for (const auto& [config, expected] : cases) {
        auto created = llm->create(testing::inputs_of(config));
        ASSERT_FALSE(created) << config;
        EXPECT_NE(created.error().to_string().find(expected), std::string::npos) << created.error().to_string();
    }
    EXPECT_FALSE(embedding->create(testing::inputs_of(R"({"timeout_ms":-1})")));
    // A fractional timeout does not fail creation; of these two values only the negative integer
    // is refused.
    EXPECT_TRUE(embedding->create(testing::inputs_of(R"({"timeout_ms":2.5,"ungoverned":false})")));
    const core::NodeMetadata& m = llm->metadata();
    EXPECT_EQ(m.inputs.size(), 8u);
    EXPECT_EQ(m.outputs.size(), 7u);
    // Exactly one input may carry a description, and that is "ungoverned".
    for (const auto& p : m.inputs) EXPECT_EQ(p.description.has_value(), p.name.view() == "ungoverned");
    // Fixes the length of that description in bytes, so an edit to its wording must update this
    // number.
    EXPECT_EQ(m.inputs.back().description->size(), 210u);
}

TEST(AiNodes, TheGateRefusesBeforeAnythingElseUnlessTheConfigurationOptsOut) {
    // The setting is shared by the whole process. The checks below use EXPECT and not ASSERT, so a
    // failing one still lets the test reach the reset at its end.
    core::governance_posture::set_governance_required(true);
    ::unsetenv("DEFAULT_LLM_MODEL");
    const auto factory = make_llm_factory();
    const auto gated = testing::make_node(*factory);
    // Both nodes come from one factory and differ only in their build-time configuration, so a
    // different outcome can only come from the opt-out.
    const auto opted_out = testing::make_node(*factory, testing::inputs_of(R"({"ungoverned":true})"));
    // An opt-out arriving as an input changes nothing.
    const std::string refused = testing::run_node(*gated, testing::inputs_of(R"({"ungoverned":true})")).error().to_string();
    EXPECT_NE(refused.find("Remedies for the LLMNode node"), std::string::npos) << refused;
    EXPECT_NE(refused.find("(2) set \"ungoverned\": true in the node's build-time config"), std::string::npos);
    // Past the gate the opted-out node stops at the model.
    EXPECT_NE(testing::run_node(*opted_out, {}).error().to_string().find("no model specified"), std::string::npos);
    core::governance_posture::set_governance_required(false);
    // The node that was refused above now passes the gate and stops at the missing model, so the
    // setting is read on each run and not stored when the node is built.
    EXPECT_NE(testing::run_node(*gated, {}).error().to_string().find("DEFAULT_LLM_MODEL"), std::string::npos);
    // Removes the override instead of leaving it at false, so that later tests see the setting as
    // it was without one.
    core::governance_posture::clear_governance_required_override();
}

}  // namespace
}  // namespace vantiro::nodes::ai
