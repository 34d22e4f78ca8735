// EmbeddingNode: one text or a batch of texts turned into vectors by a
// hosted embedding model, in one request.
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/ai/ai_frame.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "nodes/ai/provider_mapping.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace ai;

constexpr std::string_view kTypeName = "EmbeddingNode";

// The keys handed to PortedNode. "timeout_ms" is spelled again in EmbeddingFactory::create, so a
// rename has to be made in both places.
constexpr std::string_view kConfigurationKeys[] = {"ungoverned", "timeout_ms"};

// Called by the node's constructor and by the factory's metadata, so a port changed here changes
// in both. The names must match the keys that execute and its helpers look up.
std::vector<core::ParamDef> inputs() {
    return {port("text", ParamType::of(ParamKind::String), false, {}, "Single text to embed"),
            port("texts", ParamType::array_of(ParamKind::String), false, {}, "Multiple texts to embed"),
            port("model", ParamType::of(ParamKind::String), false, {},
                 "Embedding model name (falls back to EMBEDDING_MODEL env var)"),
            ungoverned_port()};
}
// The names must match the keys execute writes at its end. `embedding` is the one output that can
// be absent from a successful result.
std::vector<core::ParamDef> outputs() {
    return {port("embedding", ParamType::array_of(ParamKind::Float), false, {}, "Embedding vector for single text input"),
            port("embeddings", ParamType::array_of(ParamKind::Any), false, {},
                 "Array of embedding vectors for batch input"),
            port("dimensions", ParamType::of(ParamKind::Integer), false, {}, "Dimensionality of the embeddings"),
            port("model", ParamType::of(ParamKind::String), false, {}, "Model name used"),
            port("usage", ParamType::of(ParamKind::Object), false, {}, "Token usage statistics")};
}

// Holds just what was fixed at creation. execute is const and keeps everything belonging to a run
// in its coroutine frame, so runs of one node share only the HTTP client and the setting.
class EmbeddingNode final : public core::nodes::PortedNode {
public:
    EmbeddingNode(std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), ungoverned_(ungoverned), client_(std::move(client)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Resolves everything that can fail locally first, then sends one request and checks the
    // answer from the outside in: transport, status, JSON, `data` array, then each item. The first
    // failure ends the run with an error; nothing is retried here, unlike in LlmNode.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // The gate comes before any input or key is looked up, so a refused node does no further
        // work.
        if (auto refused = governance_gate(kTypeName, ungoverned_)) co_return base::unexpected(std::move(*refused));
        auto model = resolve_model(in, "EMBEDDING_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        // The provider is derived from the model name and in turn selects the key, so these three
        // steps cannot be reordered.
        auto provider = detect_provider(*model);
        if (!provider) co_return base::unexpected(std::move(provider.error()));
        auto key = resolve_api_key(*provider);
        if (!key) co_return base::unexpected(std::move(key.error()));
        auto texts = embedding_texts(in);
        if (!texts) co_return base::unexpected(std::move(texts.error()));
        // The inputs are emptied before the network wait. Nothing below may read `in`; model, key
        // and texts are already held in locals.
        in.clear();

        const ProviderInfo& info = provider_info(*provider);
        net::HttpRequest request;
        request.method = "POST";
        request.headers.emplace_back("content-type", "application/json");
        // Google takes the key as a query parameter, so it is percent-encoded into the URL; the
        // other providers get it as a bearer header.
        if (*provider == AiProvider::Google) {
            request.url = fmt::format("{}/models/{}:embedContent?key={}", info.base_url, percent_encode(*model),
                                      percent_encode(*key));
        } else {
            request.url = fmt::format("{}/embeddings", info.base_url);
            request.headers.emplace_back("authorization", "Bearer " + *key);
        }
        JsonValue body = JsonValue::object({});
        json_set(body, "model", json_string(*model));
        // The choice depends on the count, not on which port was used: one text is sent as
        // "input":"a", while two are sent as "input":["a","b"].
        if (texts->size() == 1) {
            json_set(body, "input", json_string(texts->front()));
        } else {
            JsonValue::Array list;
            for (const auto& t : *texts) list.push_back(json_string(t));
            json_set(body, "input", JsonValue::array(std::move(list)));
        }
        request.body = json_text(body);
        // Copied because `request` is moved into send below, and error texts still have to be
        // scrubbed of this URL afterwards. The lambda holds references to `url` and `key`, so both
        // must outlive its last use.
        const std::string url = request.url;
        const auto scrub = [&](std::string text) { return scrub_error_text(std::move(text), url, *key); };

        auto sent = co_await client_->send(std::move(request));
        if (!sent) {
            std::string text = scrub(sent.error().message);
            // TooLarge arises once a response is already being read, so it gets the reading
            // message; other transport errors are reported as a failed request.
            const bool while_reading = sent.error().kind == net::HttpError::Kind::TooLarge;
            co_return base::unexpected(NodeError::execution_failed(
                (while_reading ? "failed to read embedding API response: " : "embedding API request failed: ") +
                    text,
                core::error_source_from_text(text)));
        }
        const std::string text = response_text(sent->body);
        // The status is tested before parsing, so an error answer that is not JSON, such as an
        // HTML page, is still reported with its status and clipped body.
        if (sent->status < 200 || sent->status > 299) {
            co_return base::unexpected(NodeError::execution_failed(scrub(fmt::format(
                "embedding API returned error status {}: {}", status_with_reason(sent->status), clip_remote_body(text)))));
        }
        auto parsed = base::json::from_json<JsonValue>(text);
        if (!parsed) {
            std::string error = parsed.error().to_string();
            co_return base::unexpected(NodeError::execution_failed("embedding API returned invalid JSON: " + error,
                                                                   core::error_source_from_text(error)));
        }
        // find is called on objects only. A top-level array or string leaves `data` null and takes
        // the same error path as a missing field.
        const JsonValue* data = parsed->kind() == JsonValue::Kind::Object ? parsed->find("data") : nullptr;
        if (!data || data->kind() != JsonValue::Kind::Array) {
            co_return base::unexpected(NodeError::execution_failed(
                scrub("embedding response missing 'data' array: " + clip_remote_body(json_text(*parsed)))));
        }
        core::ValueArray vectors;
        vectors.reserve(data->as_array().size());
        for (const auto& item : data->as_array()) {
            const JsonValue* embedding = item.kind() == JsonValue::Kind::Object ? item.find("embedding") : nullptr;
            // One malformed item fails the whole batch, so a caller never receives a partial list
            // whose positions no longer match the texts.
            if (!embedding || embedding->kind() != JsonValue::Kind::Array) {
                co_return base::unexpected(
                    NodeError::execution_failed("embedding response item missing 'embedding' array"));
            }
            core::ValueArray vector;
            vector.reserve(embedding->as_array().size());
            for (const auto& x : embedding->as_array()) {
                if (x.kind() == JsonValue::Kind::Number) vector.emplace_back(x.as_number().as_f64());
            }
            vectors.emplace_back(std::move(vector));
        }
        ValueMap out;
        // Measured on the first vector and before `vectors` is moved away below. Two vectors of 3
        // numbers give dimensions 3; an empty `data` array gives 0.
        const std::int64_t dimensions =
            vectors.empty() ? 0 : static_cast<std::int64_t>(vectors.front().as_array().size());
        out.insert_or_assign(std::string_view("dimensions"), Value(dimensions));
        // Copies the first vector, so it has to stay ahead of the move into `embeddings`. For a
        // batch it is set too, to the first entry.
        if (!vectors.empty()) out.insert_or_assign(std::string_view("embedding"), vectors.front());
        out.insert_or_assign(std::string_view("embeddings"), Value(std::move(vectors)));
        out.insert_or_assign(std::string_view("model"), Value(*model));
        // `parsed` is known to be an object here, since `data` was found in it; the usage pointer
        // may still be null when the reply has none.
        out.insert_or_assign(std::string_view("usage"), usage_to_value(parse_openai_usage(parsed->find("usage"))));
        co_return out;
    }

private:
    std::optional<bool> ungoverned_;
    std::shared_ptr<net::HttpClient> client_;
};

class EmbeddingFactory final : public core::nodes::MetadataFactory {
public:
    EmbeddingFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Text-to-vector embedding generation via LLM APIs",
                                                     "ai", metadata_ports(inputs()), metadata_ports(outputs()),
                                                     {"ai", "embedding", "vector", "nlp"})) {}

    // Settings are read before the client is built, and the first bad one is returned as the
    // creation error, so no node exists with a half-read configuration.
    core::CreateResult create(ValueMap config) const override {
        auto ungoverned = ungoverned_from_config(config);
        if (!ungoverned) return base::unexpected(std::move(ungoverned.error()));
        auto timeout = config_count(config, "timeout_ms", 60'000);
        if (!timeout) return base::unexpected(std::move(timeout.error()));
        // The second argument is 64 * 2^20 = 67,108,864. LlmFactory passes none and so takes the
        // default.
        auto client = build_provider_client(*timeout, 64u << 20);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<EmbeddingNode>(*ungoverned, std::move(*client)));
    }
};

}  // namespace

// The one name this source gives to the outside; node and factory classes stay in the unnamed
// namespace. The caller owns the result.
std::unique_ptr<core::NodeFactory> make_embedding_factory() { return std::make_unique<EmbeddingFactory>(); }

}  // namespace vantiro::nodes
