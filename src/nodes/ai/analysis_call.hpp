#pragma once
// What the classification, summarisation and sentiment nodes share: their
// prompts, one model call without retries that gives the reply text, and
// the cutting of the JSON object out of that text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nodes/ai/chat_call.hpp"

namespace vantiro::nodes::ai {

enum class SummarizationMode : std::uint8_t { Abstractive, Extractive, Bullets, Headline };
enum class SummaryLength : std::uint8_t { Short, Medium, Long, MaxTokens };

struct LabelledExample {
    std::string text;
    std::string label;
};

// The Objects with String "text" and "label", in order; others skipped.
std::vector<LabelledExample> read_labelled_examples(const core::ValueArray& elements);

std::vector<ChatMessage> build_sentiment_messages(std::string_view text, const std::vector<std::string>& aspects,
                                                  bool include_reasoning);
std::vector<ChatMessage> build_summarization_messages(std::string_view text, SummarizationMode mode,
                                                      SummaryLength length, const std::optional<std::string>& language,
                                                      const std::vector<std::string>& focus_topics,
                                                      std::optional<std::int64_t> token_budget);
std::vector<ChatMessage> build_classification_messages(std::string_view text, const std::vector<std::string>& labels,
                                                       bool multi_label,
                                                       const std::vector<LabelledExample>& examples);

// The JSON object text of a model reply (fenced, bare or inside prose).
NodeOutcome<std::string> extract_json_text(std::string_view reply);

// One element of a sentiment answer's "aspects": its String "aspect" and
// "sentiment" and numeric "score"; nothing for a non-object.
std::optional<core::Value> aspect_from_json(const JsonValue& element);

// One request (no retry) in the target's wire family; the reply's text.
boost::asio::awaitable<NodeOutcome<std::string>> call_analysis_model(net::HttpClient& client, const ChatTarget& target,
                                                                     const std::vector<ChatMessage>& messages,
                                                                     std::optional<double> temperature);

}  // namespace vantiro::nodes::ai
