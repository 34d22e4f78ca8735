/*
 * Checks the text analysis nodes from both ends: the prompts they send, the parsing of what a
 * model answers, and the checks on configuration and inputs. The prompt and parsing tests call the
 * helper functions directly, while the last test goes through the node factories and a node
 * runner. No test gets as far as a model call, so none needs a network or a key. Much of the
 * expected text is compared literally, so rewording a prompt or an error message means changing it
 * here too.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "nodes/ai/analysis_call.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::ai {
namespace {

TEST(AnalysisPrompts, SentimentSummaryAndClassificationTexts) {
    // The last argument says whether reasoning is wanted. Even with false the prompt still
    // describes the field, and a sentence near the end then makes it optional; with true that
    // sentence is absent, as the check at the end of this group shows.
    auto m = build_sentiment_messages("t", {"food", "service"}, false);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].role, "system");
    EXPECT_NE(m[0].content.find("\n- reasoning: brief explanation of your assessment\n\nAlso analyze sentiment for "
                                "these specific aspects: [food, service]\nAdd an \"aspects\" array"),
              std::string::npos);
    EXPECT_TRUE(m[0].content.ends_with(
        "\"score\": 0.7}\n\nYou may omit the \"reasoning\" field or set it to an empty string.\n\nDo not include any "
        "text outside the JSON object."));
    EXPECT_EQ(m[1].content, "Analyze the sentiment of the following text:\n\nt");
    EXPECT_TRUE(build_sentiment_messages("t", {}, true)[0].content.ends_with(
        "assessment\n\nDo not include any text outside the JSON object."));

    // The budget of 40 appears in the prompt because the length is MaxTokens. The call after this
    // one passes the same 40 with Medium, and there it is ignored.
    EXPECT_EQ(build_summarization_messages("x", SummarizationMode::Headline, SummaryLength::MaxTokens, "German",
                                           {"a", "b"}, 40)[0]
                  .content,
              "You are a text summarization system.\nTask: Generate a single concise headline that captures the main "
              "point\nLength: Limit the summary to the specified token budget\nStay within approximately 40 tokens.\n"
              "Write the summary in German.\nFocus especially on these topics: a, b\n\nRespond ONLY with valid JSON in "
              "this exact format:\n{\"summary\": \"Your headline here\"}\nThe summary should be a single headline, no "
              "period at the end.\nDo not include any text outside the JSON object.");
    EXPECT_EQ(build_summarization_messages("x", SummarizationMode::Bullets, SummaryLength::Medium, std::nullopt, {}, 40)[0]
                  .content.find("Stay within"),
              std::string::npos);
    // The false flag selects the single-label rule, although the opening sentence still speaks of
    // one or more labels. The examples go at the end of the system message, so the user message
    // holds nothing but the text.
    const auto c = build_classification_messages("x", {"a", "b", "c"}, false, {{"t1", "a"}, {"t2", "b"}});
    EXPECT_TRUE(c[0].content.starts_with("You are a text classification system. Classify the given text into one or "
                                         "more of these labels: [a, b, c].\nYou must assign exactly one label.\n"));
    EXPECT_TRUE(c[0].content.ends_with(
        "JSON object.\n\nExamples:\nText: \"t1\"\nLabel: \"a\"\nText: \"t2\"\nLabel: \"b\""));
    EXPECT_EQ(c[1].content, "Classify the following text:\n\nx");
}

TEST(AnalysisPrompts, JsonExtraction) {
    // A reply that starts with a brace after trimming is kept to its end, so " trailing" stays.
    // Otherwise the content of a code fence is taken, with any case of the json tag and even if
    // the fence never closes. Failing that, the text from the first to the last brace is used,
    // which drops ", really".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  {\"a\":1} trailing", "{\"a\":1} trailing"},
        {"Here:\n```json\n{\"a\":1}\n```\nbye", "{\"a\":1}"},
        {"```\n{\"b\":2}\n```", "{\"b\":2}"},
        {"```JSON\n{\"c\":3}\n```", "{\"c\":3}"},
        {"so ```json {\"d\":4} never closed", "{\"d\":4}"},
        {"the answer is {\"e\":5}, really", "{\"e\":5}"},
    };
    for (const auto& [reply, expected] : cases) {
        auto got = extract_json_text(reply);
        ASSERT_TRUE(got) << reply;
        EXPECT_EQ(*got, expected) << reply;
    }
    // Both braces are present but the closing one comes first, so there is no span to take and the
    // error quotes the reply.
    EXPECT_EQ(extract_json_text("} then {").error().to_string(),
              "node execution failed: could not extract JSON from classification response: } then {");
    // A reply of 600 characters is quoted up to 500, which keeps error messages bounded.
    const std::string long_text(600, 'z');
    EXPECT_EQ(extract_json_text(long_text).error().to_string(),
              "node execution failed: could not extract JSON from classification response: " + std::string(500, 'z'));
}

TEST(AnalysisPrompts, AspectsAndLabelledExamples) {
    auto parse = [](std::string_view t) { return *base::json::from_json<JsonValue>(t); };
    // A field of the wrong type is left out without rejecting the aspect: sentiment 3 disappears,
    // and the integer score 1 becomes 1.0. Only a value that is not an object gives no aspect at
    // all.
    EXPECT_EQ(base::json::to_json(*aspect_from_json(parse(R"({"aspect":"food","score":1,"sentiment":3})"))),
              R"({"aspect":"food","score":1.0})");
    EXPECT_FALSE(aspect_from_json(parse(R"("food")")));
    EXPECT_EQ(base::json::to_json(*aspect_from_json(parse("{}"))), "{}");
    // Of the seven entries two survive. Text and label must both be strings under exactly these
    // lower-case keys, but they may be empty, and extra keys such as z are ignored.
    const core::ValueMap in = testing::inputs_of(
        R"({"e":[{"text":"a","label":"x"},{"text":"b","label":3},{"label":"y"},"s",null,{"text":"","label":"","z":1},)"
        R"({"Text":"c","label":"z"}]})");
    const auto examples = read_labelled_examples(in.find("e")->as_array());
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_EQ(examples[0].text + examples[0].label, "ax");
    EXPECT_EQ(examples[1].text + examples[1].label, "");
}

TEST(AnalysisNodes, ConstructionChecksModesLengthsAndCounts) {
    const auto summary = make_summarization_factory();
    EXPECT_TRUE(summary->create(testing::inputs_of(R"({"mode":"BULLET_POINTS","length":"MaxTokens"})")));
    // A mode that is not a string does not fail creation, while an unknown string does. The error
    // shows the lower-cased value, "summary" for "Summary".
    EXPECT_TRUE(summary->create(testing::inputs_of(R"({"mode":2})")));
    EXPECT_EQ(summary->create(testing::inputs_of(R"({"mode":"Summary"})")).error().to_string(),
              "invalid input 'mode': expected abstractive, extractive, bullets, or headline, got summary");
    // The leading space is not trimmed, so " short" is no known length.
    EXPECT_EQ(summary->create(testing::inputs_of(R"({"length":" short"})")).error().to_string(),
              "invalid input 'length': expected short, medium, long, or max_tokens, got  short");
    EXPECT_FALSE(make_sentiment_factory()->create(testing::inputs_of(R"({"timeout_ms":-3})")));
    EXPECT_FALSE(make_classification_factory()->create(testing::inputs_of(R"({"ungoverned":[]})")));
    ::unsetenv("DEFAULT_LLM_MODEL");
    // No model is configured at this point, yet the errors concern the text and the labels, so
    // these inputs are checked before the model is resolved. The label 1 is not a string and is
    // dropped, which leaves an empty list.
    const auto node = testing::make_node(*make_classification_factory());
    EXPECT_EQ(testing::outcome_json(testing::run_node(*node, testing::inputs_of(R"({"text":""})"))),
              "invalid input 'text': expected non-empty string, got empty string");
    EXPECT_EQ(testing::outcome_json(testing::run_node(*node, testing::inputs_of(R"({"text":"x","labels":[1]})"))),
              "invalid input 'labels': expected at least one classification label, got empty labels list");
}

}  // namespace
}  // namespace vantiro::nodes::ai
