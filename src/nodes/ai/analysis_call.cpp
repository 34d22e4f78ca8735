/*
 * Turns a text into a system and a user message that demand a JSON answer, sends them to the
 * chosen provider once, and cuts the JSON out of what comes back. A caller builds the messages
 * first, passes them with a ChatTarget to call_analysis_model, and gives the reply text to
 * extract_json_text; parsing that JSON is left to the caller. The provider's own reply envelope is
 * parsed here, and its wire family decides where the text is found. No state is kept between
 * calls, so everything a request needs comes in as arguments.
 */
#include "nodes/ai/analysis_call.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::nodes::ai {

// Both strings are copied, so the examples do not depend on the configuration array they were read
// from. An element with a wrong or missing member is passed over without an error, while empty
// strings count as present and are kept.
std::vector<LabelledExample> read_labelled_examples(const core::ValueArray& elements) {
    std::vector<LabelledExample> out;
    for (const auto& element : elements) {
        if (!element.is_object()) continue;
        const auto* text = element.as_object().find("text");
        const auto* label = element.as_object().find("label");
        if (!text || !text->is_string() || !label || !label->is_string()) continue;
        out.push_back({std::string(text->as_string()), std::string(label->as_string())});
    }
    return out;
}

namespace {
// Puts the instructions under the "system" role and the text to judge under "user", in that order,
// for all three prompt builders.
std::vector<ChatMessage> two(std::string system, std::string user) {
    return {{"system", std::move(system)}, {"user", std::move(user)}};
}
}  // namespace

// The prompt grows in a fixed order: the answer format, the optional aspects, the optional waiver
// of the reasoning, and last the ban on text outside the JSON. The member names asked for are the
// ones the sentiment node reads back, so a rename here must be made there too.
std::vector<ChatMessage> build_sentiment_messages(std::string_view text, const std::vector<std::string>& aspects,
                                                  bool include_reasoning) {
    std::string system =
        "You are a sentiment analysis system. Analyze the sentiment of the given text.\n"
        "Respond ONLY with valid JSON in this exact format:\n"
        "{\"sentiment\": \"positive|negative|neutral|mixed\", \"score\": 0.85, \"confidence\": 0.92, \"reasoning\": "
        "\"brief explanation\"}\n"
        "- sentiment: one of \"positive\", \"negative\", \"neutral\", or \"mixed\"\n"
        "- score: float from 0.0 (most negative) to 1.0 (most positive), 0.5 is neutral\n"
        "- confidence: float from 0.0 to 1.0 indicating how confident you are\n"
        "- reasoning: brief explanation of your assessment";
    if (!aspects.empty()) {
        // Braces are doubled here because this literal is a format string, unlike the plain one
        // above; the model sees single braces. Aspects "price" and "service" give "[price,
        // service]".
        system += fmt::format(
            "\n\nAlso analyze sentiment for these specific aspects: [{}]\n"
            "Add an \"aspects\" array to your response, where each element has:\n"
            "{{\"aspect\": \"name\", \"sentiment\": \"positive|negative|neutral|mixed\", \"score\": 0.7}}",
            fmt::join(aspects, ", "));
    }
    if (!include_reasoning) system += "\n\nYou may omit the \"reasoning\" field or set it to an empty string.";
    system += "\n\nDo not include any text outside the JSON object.";
    return two(std::move(system), fmt::format("Analyze the sentiment of the following text:\n\n{}", text));
}

std::vector<ChatMessage> build_summarization_messages(std::string_view text, SummarizationMode mode,
                                                      SummaryLength length, const std::optional<std::string>& language,
                                                      const std::vector<std::string>& focus_topics,
                                                      std::optional<std::int64_t> token_budget) {
    // Indexed by the numeric value of SummarizationMode, so the rows must keep the order of the
    // enumerators: Bullets is 2 and takes the third row. A new enumerator without a row here would
    // read past the end.
    static constexpr std::string_view kModes[] = {
        "Write a concise abstractive summary that captures the key meaning in your own words",
        "Extract and combine the most important sentences from the original text",
        "Summarize the text as a list of concise bullet points capturing the key information",
        "Generate a single concise headline that captures the main point"};
    // Indexed by SummaryLength in the same way, with MaxTokens as 3. Its row names no figure; the
    // number follows in a separate line when a budget was given.
    static constexpr std::string_view kLengths[] = {
        "Keep the summary very brief: 1-2 sentences, approximately 50 words",
        "Write a moderate summary: 3-5 sentences, approximately 150 words",
        "Write a detailed summary: approximately 300 words", "Limit the summary to the specified token budget"};
    std::string system = fmt::format("You are a text summarization system.\nTask: {}\nLength: {}",
                                     kModes[static_cast<int>(mode)], kLengths[static_cast<int>(length)]);
    // A budget given with another length is ignored. It reaches the model as this sentence of the
    // prompt, since call_analysis_model sets nothing but the temperature in the sampling options.
    if (length == SummaryLength::MaxTokens && token_budget) {
        system += fmt::format("\nStay within approximately {} tokens.", *token_budget);
    }
    if (language) system += fmt::format("\nWrite the summary in {}.", *language);
    if (!focus_topics.empty()) system += fmt::format("\nFocus especially on these topics: {}", fmt::join(focus_topics, ", "));
    system += "\n\nRespond ONLY with valid JSON in this exact format:\n";
    // The sample answer depends on the mode, and "key_points" is asked for with Bullets alone. The
    // doubled backslashes leave a literal \n in the prompt, as a line break inside a JSON string
    // has to be written.
    switch (mode) {
        case SummarizationMode::Bullets:
            system += "{\"summary\": \"- Point 1\\n- Point 2\\n- Point 3\", \"key_points\": [\"Point 1\", \"Point 2\", "
                      "\"Point 3\"]}\n";
            break;
        case SummarizationMode::Headline:
            system += "{\"summary\": \"Your headline here\"}\nThe summary should be a single headline, no period at the "
                      "end.\n";
            break;
        default: system += "{\"summary\": \"Your summary text here.\"}\n"; break;
    }
    system += "Do not include any text outside the JSON object.";
    return two(std::move(system), fmt::format("Summarize the following text:\n\n{}", text));
}

// Labels, the assignment rule and the examples go in as format arguments, so braces inside them
// are copied as they are and not read as placeholders. The literal's own JSON braces are doubled
// for the same reason.
std::vector<ChatMessage> build_classification_messages(std::string_view text, const std::vector<std::string>& labels,
                                                       bool multi_label,
                                                       const std::vector<LabelledExample>& examples) {
    std::string system = fmt::format(
        "You are a text classification system. Classify the given text into one or more of these labels: [{}].\n{}\n"
        "Respond ONLY with valid JSON in this exact format:\n"
        "{{\"label\": \"best_label\", \"labels\": [\"label1\", ...], \"confidence\": 0.95, \"scores\": {{\"label1\": "
        "0.95, \"label2\": 0.05}}, \"reasoning\": \"brief explanation\"}}\n"
        "All labels in the scores object must be from the provided label list.\n"
        "The confidence field is the score of the best label (0.0 to 1.0).\n"
        "Do not include any text outside the JSON object.",
        fmt::join(labels, ", "),
        multi_label ? "You may assign multiple labels if appropriate." : "You must assign exactly one label.");
    if (!examples.empty()) {
        system += "\n\nExamples:";
        for (const auto& e : examples) system += fmt::format("\nText: \"{}\"\nLabel: \"{}\"", e.text, e.label);
    }
    return two(std::move(system), fmt::format("Classify the following text:\n\n{}", text));
}

// Tries four shapes in turn: a reply that opens with a brace, a fence marked json, any other
// fence, and last the span from the first brace to the last. The result is a candidate and not
// proven JSON, so the caller must still parse it.
NodeOutcome<std::string> extract_json_text(std::string_view reply) {
    constexpr std::string_view kFence = "```";
    const std::string_view trimmed = base::trim_white_space(reply);
    if (!trimmed.empty() && trimmed.front() == '{') return std::string(trimmed);
    // The 7 skips the seven characters of the opening marker. Without a closing fence this attempt
    // gives up; the next one then fails on the same fence, and a cut-off block is left to the
    // brace search.
    if (const auto open = trimmed.find("```json"); open != std::string_view::npos) {
        const std::string_view rest = trimmed.substr(open + 7);
        if (const auto close = rest.find(kFence); close != std::string_view::npos) {
            return std::string(base::trim_white_space(rest.substr(0, close)));
        }
    }
    if (const auto open = trimmed.find(kFence); open != std::string_view::npos) {
        std::string_view rest = trimmed.substr(open + 3);
        // Drops the rest of the opening line, which may hold a language tag. When no line break
        // follows the fence, the text right after the backticks is kept whole.
        if (const auto line = rest.find('\n'); line != std::string_view::npos) rest = rest.substr(line + 1);
        if (const auto close = rest.find(kFence); close != std::string_view::npos) {
            return std::string(base::trim_white_space(rest.substr(0, close)));
        }
    }
    // For the reply `Sure: {"label": "a"} done` the first brace is at 6 and the last at 19, so 14
    // characters are cut out. The comparison refuses a closing brace that stands before the
    // opening one, where the length would wrap around.
    const auto first = trimmed.find('{');
    const auto last = trimmed.rfind('}');
    if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
        return std::string(trimmed.substr(first, last - first + 1));
    }
    return base::unexpected(NodeError::execution_failed(
        "could not extract JSON from classification response: " + clip_remote_body(trimmed)));
}

// Members of the wrong kind are left out while the rest is kept: {"aspect": "price", "score":
// "high"} gives an Object with "aspect" alone. An object with none of the three members still
// gives an empty Object.
std::optional<core::Value> aspect_from_json(const JsonValue& element) {
    if (element.kind() != JsonValue::Kind::Object) return std::nullopt;
    core::ValueMap out;
    for (std::string_view key : {"aspect", "sentiment"}) {
        const JsonValue* v = element.find(key);
        if (v && v->kind() == JsonValue::Kind::String) out.insert_or_assign(key, core::Value(v->as_string()));
    }
    if (const JsonValue* v = element.find("score"); v && v->kind() == JsonValue::Kind::Number) {
        out.insert_or_assign(std::string_view("score"), core::Value(v->as_number().as_f64()));
    }
    return core::Value(std::move(out));
}

namespace {
// The reply text at the family's path, when it is a non-empty string.
const std::string* reply_text_of(WireFamily wire, const JsonValue& body) {
    // Both helpers turn a null or an unexpected kind into null, so the paths below can be chained
    // without a check at each step.
    const auto member = [](const JsonValue* v, std::string_view key) -> const JsonValue* {
        return v && v->kind() == JsonValue::Kind::Object ? v->find(key) : nullptr;
    };
    const auto first = [](const JsonValue* v) -> const JsonValue* {
        return v && v->kind() == JsonValue::Kind::Array && !v->as_array().empty() ? &v->as_array().front() : nullptr;
    };
    // The paths are choices[0].message.content, content[0].text and
    // candidates[0].content.parts[0].text. Later elements are not looked at, so a reply whose
    // first element carries no text yields null even if a second one does.
    const JsonValue* text = nullptr;
    switch (wire) {
        case WireFamily::ChatCompletions: text = member(member(first(member(&body, "choices")), "message"), "content"); break;
        case WireFamily::Messages: text = member(first(member(&body, "content")), "text"); break;
        case WireFamily::GenerateContent:
            text = member(first(member(member(first(member(&body, "candidates")), "content"), "parts")), "text");
            break;
    }
    if (!text || text->kind() != JsonValue::Kind::String || text->as_string().empty()) return nullptr;
    // Points into the parsed body, which has to outlive the use of the result.
    return &text->as_string();
}
}  // namespace

// A coroutine that takes its arguments by reference: the client, target and messages must stay
// alive until it has finished. Each failure comes back as ExecutionFailed, and its wording says
// "classification" for all three node types because they share this call.
boost::asio::awaitable<NodeOutcome<std::string>> call_analysis_model(net::HttpClient& client, const ChatTarget& target,
                                                                     const std::vector<ChatMessage>& messages,
                                                                     std::optional<double> temperature) {
    SamplingOptions sampling;
    // An unset temperature becomes 0.0 here, whichever node calls.
    sampling.temperature = temperature.value_or(0.0);
    auto request = build_chat_request(target, messages, {}, sampling);
    if (!request) co_return base::unexpected(NodeError::execution_failed("invalid API key header: " + request.error()));
    // The URL is copied before the request is moved into send, because scrub still needs it
    // afterwards.
    const std::string url = request->url;
    const auto scrub = [&](std::string text) { return scrub_error_text(std::move(text), url, target.key); };
    auto sent = co_await client.send(std::move(*request));
    if (!sent) {
        std::string text = scrub(sent.error().message);
        // TooLarge means the response had begun to arrive and exceeded the size limit, hence the
        // wording about reading; other transport errors are reported as a failed request. The text
        // is scrubbed before it is used, so the error source is built from the scrubbed text too.
        const bool while_reading = sent.error().kind == net::HttpError::Kind::TooLarge;
        co_return base::unexpected(NodeError::execution_failed(
            (while_reading ? "failed to read classification LLM API response: "
                           : "classification LLM API request failed: ") +
                text,
            core::error_source_from_text(text)));
    }
    const std::string body = response_text(sent->body);
    // Anything outside 200 to 299 is an error, a 304 as much as a 500. The body is clipped for the
    // message, and scrubbing runs over the finished text so that a key echoed by the remote side
    // is replaced as well.
    if (sent->status < 200 || sent->status > 299) {
        co_return base::unexpected(NodeError::execution_failed(scrub(fmt::format(
            "classification LLM API returned error status {}: {}", status_with_reason(sent->status),
            clip_remote_body(body)))));
    }
    auto parsed = base::json::from_json<JsonValue>(body);
    if (!parsed) {
        std::string error = parsed.error().to_string();
        co_return base::unexpected(NodeError::execution_failed("classification LLM API returned invalid JSON: " + error,
                                                               core::error_source_from_text(error)));
    }
    // A missing path, a value of another kind and an empty string all end as "empty content". On
    // success the text is copied out before the parsed body it points into is destroyed.
    const std::string* text = reply_text_of(provider_info(target.provider).wire, *parsed);
    if (!text) {
        co_return base::unexpected(NodeError::execution_failed(
            scrub("classification LLM returned empty content. Full response: " + clip_remote_body(body))));
    }
    co_return *text;
}

}  // namespace vantiro::nodes::ai
