// ClassificationNode, SummarizationNode and SentimentNode: one text judged by
// a hosted language model that answers in JSON; every member missing from
// the answer takes a fixed default.
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "nodes/ai/analysis_call.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace ai;
using Kind = JsonValue::Kind;

// Shared by the three input lists. The port can stay unconnected because resolve_model then turns
// to the environment variable.
core::ParamDef model_port() {
    return port("model", ParamType::of(ParamKind::String), false, {},
                "Model name (falls back to DEFAULT_LLM_MODEL env var)");
}
core::ParamDef out(std::string_view name, ParamType type, std::string_view description) {
    return port(name, std::move(type), false, {}, std::string(description));
}
core::ParamDef used_model() { return out("model", ParamType::of(ParamKind::String), "Model name used"); }
core::ParamDef used_provider() { return out("provider", ParamType::of(ParamKind::String), "Provider name used"); }

// Settings every analysis node reads besides its own.
struct AnalysisSettings {
    // Absent stays distinct from false until governance_gate judges it.
    std::optional<bool> ungoverned;
    // Left unset, this becomes 0.0 in call_analysis_model.
    std::optional<double> temperature;
    // Used when the factory builds the HTTP client; the node keeps a copy but its execute does not
    // read it.
    std::uint64_t timeout_ms = 120'000;
};

// Reads configuration and input maps alike. A missing key or a value that is not an array gives an
// empty list, and elements that are not strings are dropped: ["a", 3, "b"] becomes ["a", "b"].
std::vector<std::string> string_list(const ValueMap& config, std::string_view key) {
    std::vector<std::string> out;
    if (const Value* v = config.find(key); v && v->is_array()) {
        for (const Value& e : v->as_array()) {
            if (e.is_string()) out.emplace_back(e.as_string());
        }
    }
    return out;
}

// Falls back when the root is not an object, the member is missing or it is not a number, so a
// quoted "0.9" gives the fallback. A number is passed on without a range check, even one above the
// 1.0 that the prompts name.
double number_or(const JsonValue& root, std::string_view key, double fallback) {
    const JsonValue* v = root.kind() == Kind::Object ? root.find(key) : nullptr;
    return v && v->kind() == Kind::Number ? v->as_number().as_f64() : fallback;
}
// Same rule for strings. An empty string in the answer counts as present and does not bring in the
// fallback.
std::string string_or(const JsonValue& root, std::string_view key, std::string_view fallback) {
    const JsonValue* v = root.kind() == Kind::Object ? root.find(key) : nullptr;
    return std::string(v && v->kind() == Kind::String ? std::string_view(v->as_string()) : fallback);
}
// The pointer refers into root. An empty array is returned as a valid pointer, which lets a caller
// tell it from a missing member.
const JsonValue* array_member(const JsonValue& root, std::string_view key) {
    const JsonValue* v = root.kind() == Kind::Object ? root.find(key) : nullptr;
    return v && v->kind() == Kind::Array ? v : nullptr;
}

// The settings each analysis factory reads: the shared ones (ungoverned,
// temperature, timeout_ms) and the type's own.
constexpr std::string_view kClassificationKeys[] = {"ungoverned", "temperature", "timeout_ms",
                                                    "examples",   "multi_label", "labels"};
constexpr std::string_view kSummarizationKeys[] = {"ungoverned", "temperature", "timeout_ms",  "mode",
                                                   "length",     "language",    "focus_topics"};
constexpr std::string_view kSentimentKeys[] = {"ungoverned", "temperature", "timeout_ms", "include_reasoning", "aspects"};

// The analysis node's steps shared by the three types.
class AnalysisNode : public core::nodes::PortedNode {
public:
    // The type and what views are stored without a copy, so they must refer to text that outlives
    // the node; the three subclasses pass string literals. The key list is handed to the base
    // class along with the ports.
    AnalysisNode(std::string_view type, std::string_view what, std::vector<core::ParamDef> in,
                 std::vector<core::ParamDef> outputs, std::span<const std::string_view> configuration_keys,
                 AnalysisSettings s, std::shared_ptr<net::HttpClient> client)
        : PortedNode(std::move(in), std::move(outputs), configuration_keys), type_(type), what_(what), s_(s), client_(std::move(client)) {}
    std::string_view type_name() const final { return type_; }

    // Runs gate, input checks, prompt, model, provider and key in that order, so no request is
    // sent until each of them has succeeded, and the first failure ends the run. The input map is
    // taken by value and lives in the coroutine, so it is still there for read_answer after the
    // wait on the network.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const final {
        // A refused node reports the governance error even if its inputs are wrong as well.
        if (auto refused = governance_gate(type_, s_.ungoverned)) co_return base::unexpected(std::move(*refused));
        const Value* text_value = in.find("text");
        // A text of another kind is reported as missing, while an empty String gets its own
        // InvalidInput below.
        if (!text_value || !text_value->is_string()) co_return base::unexpected(NodeError::missing_input("text"));
        const std::string text(text_value->as_string());
        if (text.empty()) {
            co_return base::unexpected(NodeError::invalid_input("text", "non-empty string", "empty string"));
        }
        // Runs before the model and key are resolved, so a node's own input error, such as an
        // empty label list, is reported ahead of an incomplete environment.
        auto prepared = prepare(text, in);
        if (!prepared) co_return base::unexpected(std::move(prepared.error()));
        // Each of these three steps feeds the next: the model name selects the provider, and the
        // provider selects which key variables are searched.
        auto model = resolve_model(in, "DEFAULT_LLM_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        auto provider = detect_provider(*model);
        if (!provider) co_return base::unexpected(std::move(provider.error()));
        auto key = resolve_api_key(*provider);
        if (!key) co_return base::unexpected(std::move(key.error()));
        // The call below holds references to this target and to the prepared messages; both are
        // locals of this coroutine and stay in place while it is suspended.
        const ChatTarget target{*provider, *model, *key};
        auto reply = co_await call_analysis_model(*client_, target, *prepared, s_.temperature);
        if (!reply) co_return base::unexpected(std::move(reply.error()));
        auto json_text = extract_json_text(*reply);
        if (!json_text) co_return base::unexpected(std::move(json_text.error()));
        // The second parse of the exchange: call_analysis_model has already parsed the provider's
        // envelope, and this one reads the JSON that the model wrote inside its text.
        auto parsed = base::json::from_json<JsonValue>(*json_text);
        if (!parsed) {
            std::string error = parsed.error().to_string();
            // The message quotes the clipped reply, which is remote text, so the whole of it goes
            // through the scrubber with the key. The error source is built from the parser's
            // message alone.
            co_return base::unexpected(NodeError::execution_failed(
                scrub_error_text(fmt::format("failed to parse {} response as JSON: {}. Response: {}", what_, error,
                                             clip_remote_body(*reply)),
                                 "", target.key),
                core::error_source_from_text(error)));
        }
        // Cannot fail: valid JSON of the wrong shape is filled with defaults. A fenced reply
        // holding just [1] passes extraction and parsing, and then every member takes its default.
        ValueMap outputs = read_answer(*parsed, text, in);
        // Added after read_answer, so these two values come from the resolved model and provider
        // and not from anything the model claimed in its answer.
        outputs.insert_or_assign(std::string_view("model"), Value(*model));
        outputs.insert_or_assign(std::string_view("provider"), Value(display_name(*provider)));
        co_return outputs;
    }

protected:
    // The two messages, or the node's own input failure.
    virtual NodeOutcome<std::vector<ChatMessage>> prepare(const std::string& text, const ValueMap& in) const = 0;
    // Receives the same text and input map as prepare did. An implementation fills its type's
    // output ports except "model" and "provider", which execute adds, and has to supply a value
    // for whatever the answer lacks, since it has no way to report an error.
    virtual ValueMap read_answer(const JsonValue& answer, const std::string& text, const ValueMap& in) const = 0;

private:
    std::string_view type_;
    // Names the analysis in the error for a reply that does not parse.
    std::string_view what_;
    AnalysisSettings s_;
    // Built once by the factory with the configured timeout and used by each execution of this
    // node.
    std::shared_ptr<net::HttpClient> client_;
};

// Runs at node creation, so a bad "ungoverned" or "timeout_ms" prevents the node from being made.
// A "temperature" that is not a Float raises no error and leaves the setting unset.
NodeOutcome<AnalysisSettings> analysis_settings(const ValueMap& config, std::uint64_t default_timeout) {
    AnalysisSettings s;
    auto ungoverned = ungoverned_from_config(config);
    if (!ungoverned) return base::unexpected(std::move(ungoverned.error()));
    s.ungoverned = *ungoverned;
    if (const Value* t = config.find("temperature"); t && t->is_float()) s.temperature = t->as_float();
    auto timeout = config_count(config, "timeout_ms", default_timeout);
    if (!timeout) return base::unexpected(std::move(timeout.error()));
    s.timeout_ms = *timeout;
    return s;
}

// ---------------------------------------------------------- classification

std::vector<core::ParamDef> classification_inputs() {
    // Called for the factory's metadata and again by the node's constructor, so both describe the
    // same ports. "labels" is not required here because the configuration can supply them.
    return {port("text", ParamType::of(ParamKind::String), true, {}, "Text to classify"),
            port("labels", ParamType::array_of(ParamKind::String), false, {},
                 "Runtime override for classification labels"),
            model_port(), ungoverned_port()};
}
// The names must match the keys that read_answer writes plus the two that execute adds.
std::vector<core::ParamDef> classification_outputs() {
    return {out("label", ParamType::of(ParamKind::String), "Best matching label"),
            out("labels", ParamType::array_of(ParamKind::String), "All matching labels (multi-label mode)"),
            out("confidence", ParamType::of(ParamKind::Float), "Confidence score for the best label (0.0-1.0)"),
            out("scores", ParamType::of(ParamKind::Object), "Scores per label"),
            out("reasoning", ParamType::of(ParamKind::String), "Model reasoning for the classification"),
            used_model(), used_provider()};
}

// Asks for one or several labels out of a given list, with optional labelled examples in the
// prompt. The examples and the multi-label flag are fixed at creation, while the labels can be
// replaced on each run.
class ClassificationNode final : public AnalysisNode {
public:
    ClassificationNode(AnalysisSettings s, std::shared_ptr<net::HttpClient> client, std::vector<std::string> labels,
                       std::vector<LabelledExample> examples, bool multi_label)
        : AnalysisNode("ClassificationNode", "classification", classification_inputs(), classification_outputs(),
                       kClassificationKeys, s,
                       std::move(client)),
          labels_(std::move(labels)), examples_(std::move(examples)), multi_label_(multi_label) {}

private:
    // Input labels replace the configured ones and are not merged with them: configured ["a", "b"]
    // with input ["x"] gives ["x"]. An input list that is empty or holds no strings leaves the
    // configured list in force.
    std::vector<std::string> labels_of(const ValueMap& in) const {
        std::vector<std::string> given = string_list(in, "labels");
        return given.empty() ? labels_ : given;
    }
    NodeOutcome<std::vector<ChatMessage>> prepare(const std::string& text, const ValueMap& in) const override {
        const std::vector<std::string> labels = labels_of(in);
        // Also protects read_answer, which takes the first element of the same list and would have
        // undefined behaviour on an empty one.
        if (labels.empty()) {
            return base::unexpected(
                NodeError::invalid_input("labels", "at least one classification label", "empty labels list"));
        }
        return build_classification_messages(text, labels, multi_label_, examples_);
    }
    ValueMap read_answer(const JsonValue& p, const std::string& /*text*/, const ValueMap& in) const override {
        // An answer without a label takes the first label of the list used for the prompt.
        // labels_of returns a temporary, and string_or copies the text before that temporary goes
        // away. A label that the model returns is not compared with the list.
        const std::string label = string_or(p, "label", labels_of(in).front());
        core::ValueArray labels;
        // An array is taken as the model gave it, even when empty; the single label stands in when
        // there is no array. {"label": "spam"} gives ["spam"], but with "labels": [] beside it the
        // output is an empty array.
        if (const JsonValue* list = array_member(p, "labels")) {
            for (const auto& l : list->as_array()) {
                if (l.kind() == Kind::String) labels.emplace_back(l.as_string());
            }
        } else {
            labels.emplace_back(label);
        }
        ValueMap scores;
        if (const JsonValue* s = p.kind() == Kind::Object ? p.find("scores") : nullptr; s && s->kind() == Kind::Object) {
            for (const auto& [k, v] : s->as_object()) {
                // A score that is not a number is kept as 0.0 and not dropped: {"spam": 0.9,
                // "ham": "low"} gives 0.9 and 0.0, so the label still appears in the output.
                scores.insert_or_assign(std::string_view(k), Value(v.kind() == Kind::Number ? v.as_number().as_f64() : 0.0));
            }
        }
        ValueMap o;
        o.insert_or_assign(std::string_view("label"), Value(label));
        o.insert_or_assign(std::string_view("labels"), Value(std::move(labels)));
        o.insert_or_assign(std::string_view("confidence"), Value(number_or(p, "confidence", 0.0)));
        o.insert_or_assign(std::string_view("scores"), Value(std::move(scores)));
        o.insert_or_assign(std::string_view("reasoning"), Value(string_or(p, "reasoning", "")));
        return o;
    }

    // May be empty after creation; the lack of labels is reported at execution, when the input
    // brings none either.
    std::vector<std::string> labels_;
    std::vector<LabelledExample> examples_;
    bool multi_label_;
};

// ----------------------------------------------------------- summarization

std::vector<core::ParamDef> summarization_inputs() {
    // "max_tokens" is an input, so the budget can change from run to run, while the length mode
    // that makes use of it is fixed in the configuration.
    return {port("text", ParamType::of(ParamKind::String), true, {}, "Text to summarize"),
            port("max_tokens", ParamType::of(ParamKind::Integer), false, {},
                 "Maximum tokens for the summary (for MaxTokens length mode)"),
            model_port(), ungoverned_port()};
}
std::vector<core::ParamDef> summarization_outputs() {
    return {out("summary", ParamType::of(ParamKind::String), "The generated summary"),
            out("word_count", ParamType::of(ParamKind::Integer), "Word count of the summary"),
            out("reduction_ratio", ParamType::of(ParamKind::Float), "Compression ratio (summary words / original words)"),
            out("key_points", ParamType::array_of(ParamKind::String), "Key points extracted (Bullets mode)"),
            used_model(), used_provider()};
}

// The initial values are what a configuration without "mode" or "length" gets.
struct SummarySettings {
    SummarizationMode mode = SummarizationMode::Abstractive;
    SummaryLength length = SummaryLength::Medium;
    std::optional<std::string> language;
    std::vector<std::string> focus_topics;
};

// Condenses the text in the configured style and measures the result itself, so the word figures
// do not depend on what the model reports.
class SummarizationNode final : public AnalysisNode {
public:
    SummarizationNode(AnalysisSettings s, std::shared_ptr<net::HttpClient> client, SummarySettings summary)
        : AnalysisNode("SummarizationNode", "summarization", summarization_inputs(), summarization_outputs(),
                       kSummarizationKeys, s,
                       std::move(client)),
          summary_(std::move(summary)) {}

private:
    // The budget is passed on whatever the length setting; the prompt builder leaves it out unless
    // the length is MaxTokens.
    NodeOutcome<std::vector<ChatMessage>> prepare(const std::string& text, const ValueMap& in) const override {
        return build_summarization_messages(text, summary_.mode, summary_.length, summary_.language,
                                            summary_.focus_topics, get_optional_integer(in, "max_tokens"));
    }
    ValueMap read_answer(const JsonValue& p, const std::string& text, const ValueMap& /*in*/) const override {
        const std::string summary = string_or(p, "summary", "");
        core::ValueArray points;
        // Read in every mode, although the prompt asks for key points in Bullets mode alone;
        // without such an array the output is empty.
        if (const JsonValue* list = array_member(p, "key_points")) {
            for (const auto& k : list->as_array()) {
                if (k.kind() == Kind::String) points.emplace_back(k.as_string());
            }
        }
        const std::int64_t words = count_words(summary);
        const std::int64_t input_words = count_words(text);
        ValueMap o;
        o.insert_or_assign(std::string_view("summary"), Value(summary));
        o.insert_or_assign(std::string_view("word_count"), Value(words));
        // Both counts come from the same function, so the ratio compares like with like: 30
        // summary words for 120 input words give 0.25. An input counted as zero words gives 0.0
        // instead of a division by zero, and a summary longer than its source gives more than 1.
        o.insert_or_assign(std::string_view("reduction_ratio"),
                           Value(input_words == 0 ? 0.0 : static_cast<double>(words) / static_cast<double>(input_words)));
        o.insert_or_assign(std::string_view("key_points"), Value(std::move(points)));
        return o;
    }

    SummarySettings summary_;
};

// Names are matched in lower case and some have aliases, so "Title" selects Headline. An unknown
// name fails the creation of the node, and the error quotes it in lower case.
NodeOutcome<SummarySettings> summary_settings(const ValueMap& config) {
    SummarySettings s;
    if (auto mode = get_optional_string(config, "mode")) {
        const std::string m = unicode_lower(*mode);
        if (m == "abstractive") s.mode = SummarizationMode::Abstractive;
        else if (m == "extractive") s.mode = SummarizationMode::Extractive;
        else if (m == "bullets" || m == "bullet" || m == "bullet_points") s.mode = SummarizationMode::Bullets;
        else if (m == "headline" || m == "title") s.mode = SummarizationMode::Headline;
        else return base::unexpected(NodeError::invalid_input("mode", "abstractive, extractive, bullets, or headline", m));
    }
    // Follows the same rule as the mode, with three spellings for MaxTokens.
    if (auto length = get_optional_string(config, "length")) {
        const std::string l = unicode_lower(*length);
        if (l == "short") s.length = SummaryLength::Short;
        else if (l == "medium") s.length = SummaryLength::Medium;
        else if (l == "long") s.length = SummaryLength::Long;
        else if (l == "max_tokens" || l == "maxtokens" || l == "tokens") s.length = SummaryLength::MaxTokens;
        else return base::unexpected(NodeError::invalid_input("length", "short, medium, long, or max_tokens", l));
    }
    // Goes into the prompt as written, without a check against known languages.
    s.language = get_optional_string(config, "language");
    s.focus_topics = string_list(config, "focus_topics");
    return s;
}

// --------------------------------------------------------------- sentiment

std::vector<core::ParamDef> sentiment_inputs() {
    // There is no port for aspects, so they are fixed by the configuration for all runs.
    return {port("text", ParamType::of(ParamKind::String), true, {}, "Text to analyze for sentiment"), model_port(),
            ungoverned_port()};
}
std::vector<core::ParamDef> sentiment_outputs() {
    return {out("sentiment", ParamType::of(ParamKind::String), "Overall sentiment: positive, negative, neutral, or mixed"),
            out("score", ParamType::of(ParamKind::Float), "Sentiment score (0.0=negative, 0.5=neutral, 1.0=positive)"),
            out("confidence", ParamType::of(ParamKind::Float), "Confidence in the analysis (0.0-1.0)"),
            out("aspects", ParamType::array_of(ParamKind::Object), "Aspect-based sentiment results"),
            out("reasoning", ParamType::of(ParamKind::String), "Model reasoning for the sentiment assessment"),
            used_model(), used_provider()};
}

// Rates the overall tone of the text and, when aspects are configured, that of each aspect.
class SentimentNode final : public AnalysisNode {
public:
    SentimentNode(AnalysisSettings s, std::shared_ptr<net::HttpClient> client, std::vector<std::string> aspects,
                  bool include_reasoning)
        : AnalysisNode("SentimentNode", "sentiment", sentiment_inputs(), sentiment_outputs(), kSentimentKeys, s,
                       std::move(client)),
          aspects_(std::move(aspects)), include_reasoning_(include_reasoning) {}

private:
    NodeOutcome<std::vector<ChatMessage>> prepare(const std::string& text, const ValueMap& /*in*/) const override {
        return build_sentiment_messages(text, aspects_, include_reasoning_);
    }
    ValueMap read_answer(const JsonValue& p, const std::string& /*text*/, const ValueMap& /*in*/) const override {
        core::ValueArray aspects;
        // Elements that are not objects are skipped and the rest keep their order. Nothing
        // compares them with the configured aspects, so the list can hold fewer or others than
        // were asked for.
        if (const JsonValue* list = array_member(p, "aspects")) {
            for (const auto& a : list->as_array()) {
                if (auto v = aspect_from_json(a)) aspects.push_back(std::move(*v));
            }
        }
        ValueMap o;
        o.insert_or_assign(std::string_view("sentiment"), Value(string_or(p, "sentiment", "neutral")));
        // The prompt defines 0.5 as neutral, so a missing score agrees with the "neutral" default
        // of the sentiment, while the 0.0 confidence marks the absence of any figure.
        o.insert_or_assign(std::string_view("score"), Value(number_or(p, "score", 0.5)));
        o.insert_or_assign(std::string_view("confidence"), Value(number_or(p, "confidence", 0.0)));
        o.insert_or_assign(std::string_view("aspects"), Value(std::move(aspects)));
        o.insert_or_assign(std::string_view("reasoning"), Value(string_or(p, "reasoning", "")));
        return o;
    }

    std::vector<std::string> aspects_;
    // Changes the prompt alone; reasoning that the model sends anyway is still put out.
    bool include_reasoning_;
};

// --------------------------------------------------------------- factories

template <class Create>
class AnalysisFactory final : public core::nodes::MetadataFactory {
public:
    AnalysisFactory(core::NodeMetadata m, Create create) : MetadataFactory(std::move(m)), create_(std::move(create)) {}
    // Shared settings are checked before the type's own, so their errors come first. The callable
    // then builds the node, and it must be callable as const because create is.
    core::CreateResult create(ValueMap config) const override {
        auto s = analysis_settings(config, 120'000);
        if (!s) return base::unexpected(std::move(s.error()));
        return create_(config, *s);
    }

private:
    Create create_;
};

// Lets the compiler deduce the type of the lambda, which has no name that a caller could write.
// The metadata receives the ports through metadata_ports, while the node itself keeps them with
// all their descriptions.
template <class Create>
std::unique_ptr<core::NodeFactory> analysis_factory(std::string_view type, std::string_view description,
                                                    std::vector<core::ParamDef> in, std::vector<core::ParamDef> outputs,
                                                    std::vector<std::string> tags, Create create) {
    return std::make_unique<AnalysisFactory<Create>>(
        core::nodes::make_metadata(type, description, "ai", metadata_ports(std::move(in)),
                                   metadata_ports(std::move(outputs)), std::move(tags)),
        std::move(create));
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_classification_factory() {
    return analysis_factory(
        "ClassificationNode", "Zero-shot and few-shot text classification via LLM", classification_inputs(),
        classification_outputs(), {"ai", "classification", "nlp", "zero-shot", "few-shot"},
        [](const ValueMap& config, const AnalysisSettings& s) -> core::CreateResult {
            // Malformed examples are dropped, and a configuration without labels is accepted here
            // because the input may bring them later.
            std::vector<LabelledExample> examples;
            if (const Value* e = config.find("examples"); e && e->is_array()) examples = read_labelled_examples(e->as_array());
            const Value* multi = config.find("multi_label");
            auto client = build_provider_client(s.timeout_ms);
            if (!client) return base::unexpected(std::move(client.error()));
            // Multi-label is off unless the configuration holds the Boolean true; a missing value
            // or one of another kind counts as false without an error.
            return core::NodePtr(std::make_unique<ClassificationNode>(s, std::move(*client), string_list(config, "labels"),
                                                                      std::move(examples),
                                                                      multi && multi->is_bool() && multi->as_bool()));
        });
}

std::unique_ptr<core::NodeFactory> make_summarization_factory() {
    return analysis_factory(
        "SummarizationNode", "Text summarization via LLM with configurable modes and length", summarization_inputs(),
        summarization_outputs(), {"ai", "summarization", "nlp", "text"},
        [](const ValueMap& config, const AnalysisSettings& s) -> core::CreateResult {
            // Mode and length are checked before the client is built, so a misspelt name is what
            // gets reported.
            auto summary = summary_settings(config);
            if (!summary) return base::unexpected(std::move(summary.error()));
            auto client = build_provider_client(s.timeout_ms);
            if (!client) return base::unexpected(std::move(client.error()));
            return core::NodePtr(std::make_unique<SummarizationNode>(s, std::move(*client), std::move(*summary)));
        });
}

std::unique_ptr<core::NodeFactory> make_sentiment_factory() {
    return analysis_factory(
        "SentimentNode", "Sentiment analysis via LLM with aspect-based support", sentiment_inputs(), sentiment_outputs(),
        {"ai", "sentiment", "nlp", "analysis"},
        [](const ValueMap& config, const AnalysisSettings& s) -> core::CreateResult {
            const Value* reasoning = config.find("include_reasoning");
            auto client = build_provider_client(s.timeout_ms);
            if (!client) return base::unexpected(std::move(client.error()));
            // Reasoning is on unless the configuration holds the Boolean false. With no value the
            // first half is already true; with false it is false, and so is the second half.
            return core::NodePtr(std::make_unique<SentimentNode>(s, std::move(*client), string_list(config, "aspects"),
                                                                 !(reasoning && reasoning->is_bool()) || reasoning->as_bool()));
        });
}

}  // namespace vantiro::nodes
