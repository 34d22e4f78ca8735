// VisionNode, TextToSpeechNode, ImageGenerationNode and AudioNode: one
// request each to a provider's image, speech or transcription endpoint.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/crypto/secret.hpp"
#include "base/json/codec.hpp"
#include "base/text/encoding.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/ai/ai_frame.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "nodes/ai/provider_mapping.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace ai;
using Kind = JsonValue::Kind;

// Two minutes in milliseconds, passed by MediaFactory::create to the client of each node it makes.
constexpr std::uint64_t kMediaTimeoutMs = 120'000;

// Shorthand for a port definition that takes its description as a view and copies it into an owned
// string. The `{}` passes nothing for the port's fourth argument, so the defaults named in the
// descriptions below are plain text. The run() methods apply the real ones with value_or or an
// initial value.
core::ParamDef param(std::string_view name, ParamType type, bool required, std::string_view description) {
    return port(name, std::move(type), required, {}, std::string(description));
}
ParamType str() { return ParamType::of(ParamKind::String); }

// The steps every media node shares: the OpenAI request with its key, sent
// once, its failure texts scrubbed of the key.
struct Sent {
    // Any HTTP status lands here, 404 and 500 included. send_once fails only when no response came
    // back, so whoever receives a Sent has to test the status before using the body as a result.
    long status = 0;
    std::string body;
};

// `key` and `failed` are views and `client` is a reference, so all three must outlive the
// suspended coroutine. The run() methods meet this by awaiting the call at once, with the key held
// in their own frame and a literal as the failure text.
boost::asio::awaitable<NodeOutcome<Sent>> send_once(net::HttpClient& client, net::HttpRequest request,
                                                    std::string_view key, std::string_view failed) {
    // The URL is copied first because the request is moved into send() on the next line. The error
    // path still needs it: vision_request puts the Google key in the query string, so a transport
    // message quoting the URL could carry the key.
    const std::string url = request.url;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return base::unexpected(NodeError::execution_failed(
        scrub_error_text(fmt::format("{}: {}", failed, sent.error().message), url, key)));
    co_return Sent{sent->status, std::move(sent->body)};
}

// Builds a POST whose URL, headers and body own their text, so the views passed in may end with
// the call. Callers may append further headers to the result, as the Anthropic form does.
net::HttpRequest json_post(std::string url, std::string_view bearer_key, const JsonValue& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("content-type", "application/json");
    // An empty key means no authorization header at all. Anthropic and Google requests pass one
    // because they carry their key elsewhere, in x-api-key and in the query string.
    if (!bearer_key.empty()) r.headers.emplace_back("authorization", fmt::format("Bearer {}", bearer_key));
    r.body = json_text(body);
    return r;
}

// Walks down a JSON tree and returns a pointer into it, or null as soon as a step does not fit.
// For {"choices":[{"message":{"content":"hi"}}]} the steps choices, 0, message, content end at
// "hi"; with an empty choices array the result is null. The pointer is valid only while the tree
// lives, and the value found may be of any kind, so callers check the kind themselves.
const JsonValue* path(const JsonValue* v, std::initializer_list<std::string_view> steps) {
    for (std::string_view step : steps) {
        if (!v) return nullptr;
        // The step "0" means the first element of an array and nothing else. An object member that
        // happened to be named 0 cannot be reached this way, and no other index is supported.
        if (step == "0") {
            v = v->kind() == Kind::Array && !v->as_array().empty() ? &v->as_array().front() : nullptr;
        } else {
            v = v->kind() == Kind::Object ? v->find(step) : nullptr;
        }
    }
    return v;
}

// A JSON reply of any status, then its status: the shape of the image and
// transcription endpoints' failures.
NodeOutcome<JsonValue> json_reply(const Sent& sent, std::string_view parse_failed, std::string_view status_failed,
                                  std::string_view key) {
    // Parsing comes before the status test so that an error reply can be quoted as JSON. A body
    // that is not JSON therefore ends as a parse failure whatever its status was, and that message
    // does not include the status.
    auto parsed = base::json::from_json<JsonValue>(response_text(sent.body));
    if (!parsed) {
        return base::unexpected(
            NodeError::execution_failed(fmt::format("{}: {}", parse_failed, parsed.error().to_string())));
    }
    // The whole 2xx range counts as success, so 200 and 204 pass while 199 and 300 fail. The
    // provider's own explanation is re-serialized, clipped and scrubbed of the key before it
    // enters the error.
    if (sent.status < 200 || sent.status > 299) {
        return base::unexpected(NodeError::execution_failed(scrub_error_text(
            fmt::format("{} {}: {}", status_failed, status_with_reason(sent.status), clip_remote_body(json_text(*parsed))),
            "", key)));
    }
    return std::move(*parsed);
}

// The one setting the media factory reads.
constexpr std::string_view kConfigurationKeys[] = {"ungoverned"};

// Base of the four nodes. It holds what they share, the governance setting and the HTTP client,
// and fixes the order of work: execute() runs the gate and then the derived class's run(). The
// tasks of both coroutines use `this`, so the node must outlive a task that is still pending.
class MediaNode : public core::nodes::PortedNode {
public:
    MediaNode(std::string_view type, std::vector<core::ParamDef> in, std::vector<core::ParamDef> out,
              std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : PortedNode(std::move(in), std::move(out), kConfigurationKeys), type_(type), ungoverned_(ungoverned), client_(std::move(client)) {}
    std::string_view type_name() const final { return type_; }

    // Marked final so that a derived node cannot replace it and skip the gate; new nodes override
    // run() instead. The execution context is not used.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const final {
        // A refusal from the gate ends the task before run() starts, so no input is examined, no
        // key is resolved and no request is sent.
        if (auto refused = governance_gate(type_, ungoverned_)) co_return base::unexpected(std::move(*refused));
        co_return co_await run(std::move(in));
    }

protected:
    // Gets the inputs by value, so the map lives in the coroutine frame. The derived nodes keep
    // pointers into it, such as the result of in.find("prompt"), and those stay usable across the
    // await.
    virtual boost::asio::awaitable<NodeOutcome<ValueMap>> run(ValueMap in) const = 0;
    net::HttpClient& client() const { return *client_; }

private:
    // A view, not a copy: the name must have static storage. The derived constructors pass string
    // literals.
    std::string_view type_;
    std::optional<bool> ungoverned_;
    // Shared ownership keeps the client alive as long as the node. client() dereferences it
    // without a test, so the constructor must be given a non-null pointer.
    std::shared_ptr<net::HttpClient> client_;
};

// ------------------------------------------------------------------ vision

std::vector<core::ParamDef> vision_inputs() {
    // Used both by the node's constructor and by make_vision_factory, so the ports a node accepts
    // and the ports its metadata shows come from one list. The default of 1024 in the text is
    // applied in VisionNode::run and has to be changed in both places.
    return {param("image", str(), true, "Image as base64 string or URL"),
            param("prompt", str(), true, "Text prompt for the vision model"),
            param("model", str(), false, "Model name (env: VISION_MODEL)"),
            param("provider", str(), false, "Provider: openai, anthropic, google"),
            param("max_tokens", ParamType::of(ParamKind::Integer), false, "Maximum response tokens (default: 1024)"),
            ungoverned_port()};
}
std::vector<core::ParamDef> vision_outputs() {
    return {param("response", str(), false, "LLM text response"), param("model", str(), false, "Model name used"),
            param("usage", ParamType::of(ParamKind::Object), false, "Token usage statistics")};
}

// Builds an object from key and value pairs in the order given. Each value is copied, because
// initializer_list elements are const, so nested calls copy their subtrees again. If a key is
// repeated, json_set overwrites the earlier value and the member keeps its first position.
JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonValue o = JsonValue::object({});
    for (const auto& [k, v] : members) json_set(o, k, v);
    return o;
}

// The request of one provider's form, built outside the coroutine (GCC 12
// mishandles braced lists inside coroutine bodies).
net::HttpRequest vision_request(AiProvider provider, const std::string& model, const std::string& key,
                                const std::string& image_text, const std::string& prompt_text, std::int64_t max_tokens) {
    // Decides how OpenAI and Anthropic receive the image: as a link they fetch themselves, or as
    // data placed in the body.
    const bool url = is_http_url(image_text);
    const std::string_view base = provider_info(provider).base_url;
    const auto text_part = object_of({{"type", json_string("text")}, {"text", json_string(prompt_text)}});
    net::HttpRequest request;
    // OpenAI takes text and image as parts of one user message, with the image always under
    // image_url. Base64 input is therefore wrapped as a data URL: "AAAA" becomes
    // "data:image/png;base64,AAAA", while an http or https address goes through unchanged.
    if (provider == AiProvider::OpenAI) {
        const auto image_part = object_of(
            {{"type", json_string("image_url")},
             {"image_url", object_of({{"url", json_string(url ? image_text : "data:image/png;base64," + image_text)}})}});
        const auto message = object_of({{"role", json_string("user")},
                                        {"content", JsonValue::array({text_part, image_part})}});
        request = json_post(fmt::format("{}/chat/completions", base), key,
                            object_of({{"model", json_string(model)},
                                       {"max_tokens", json_int(max_tokens)},
                                       {"messages", JsonValue::array({message})}}));
    } else if (provider == AiProvider::Anthropic) {
        // Anthropic tells the two image forms apart by the source's type and takes bare base64 in
        // `data`, without the data URL prefix that the OpenAI branch adds.
        const auto source = url ? object_of({{"type", json_string("url")}, {"url", json_string(image_text)}})
                                : object_of({{"type", json_string("base64")},
                                             {"media_type", json_string("image/png")},
                                             {"data", json_string(image_text)}});
        const auto message = object_of(
            {{"role", json_string("user")},
             {"content", JsonValue::array({object_of({{"type", json_string("image")}, {"source", source}}), text_part})}});
        // The empty bearer key keeps json_post from adding an authorization header. The key goes
        // into x-api-key below, next to the version header this API expects.
        request = json_post(fmt::format("{}/messages", base), "",
                            object_of({{"model", json_string(model)},
                                       {"max_tokens", json_int(max_tokens)},
                                       {"messages", JsonValue::array({message})}}));
        request.headers.emplace_back("x-api-key", key);
        request.headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
        const auto parts = JsonValue::array(
            {object_of({{"text", json_string(prompt_text)}}),
             object_of({{"inlineData",
                         object_of({{"mimeType", json_string("image/png")}, {"data", json_string(image_text)}})}})});
        // The model is part of the path and the key part of the query, so both are
        // percent-encoded; a character such as `&` or `?` in either would otherwise change the
        // structure of the URL. Because the key is in the URL, error texts that quote the URL must
        // be scrubbed, which send_once does.
        request = json_post(fmt::format("{}/models/{}:generateContent?key={}", base, percent_encode(model),
                                        percent_encode(key)),
                            "",
                            object_of({{"contents", JsonValue::array({object_of({{"parts", parts}})})},
                                       {"generationConfig", object_of({{"maxOutputTokens", json_int(max_tokens)}})}}));
    }
    return request;
}

// Sends one image and one prompt to the chosen provider and turns the three reply layouts into the
// same outputs: response, model and usage. The provider chosen in run() decides the key, the
// request form and the reply paths, so a new provider needs a branch in each of those places.
class VisionNode final : public MediaNode {
public:
    VisionNode(std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : MediaNode("VisionNode", vision_inputs(), vision_outputs(), ungoverned, std::move(client)) {}

private:
    boost::asio::awaitable<NodeOutcome<ValueMap>> run(ValueMap in) const override {
        const Value* image = in.find("image");
        // An input of the wrong type is reported just like an absent one. The same test guards the
        // required inputs of the other nodes here.
        if (!image || !image->is_string()) co_return base::unexpected(NodeError::missing_input("image"));
        const Value* prompt = in.find("prompt");
        if (!prompt || !prompt->is_string()) co_return base::unexpected(NodeError::missing_input("prompt"));
        auto model = resolve_model(in, "VISION_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        const std::int64_t max_tokens = get_optional_integer(in, "max_tokens").value_or(1024);
        // Names are matched exactly, so "OpenAI" is refused and "openai" accepted. An absent
        // provider means openai. The check comes before the key lookup because the key depends on
        // the provider.
        const std::string provider_name = get_optional_string(in, "provider").value_or("openai");
        AiProvider provider = AiProvider::OpenAI;
        if (provider_name == "anthropic") {
            provider = AiProvider::Anthropic;
        } else if (provider_name == "google") {
            provider = AiProvider::Google;
        } else if (provider_name != "openai") {
            co_return base::unexpected(
                NodeError::invalid_input("provider", "openai, anthropic, or google", provider_name));
        }
        auto key = resolve_api_key(provider);
        if (!key) co_return base::unexpected(std::move(key.error()));
        // The image and prompt are copied into strings, and the builder copies again into the JSON
        // body, so the finished request does not refer to the input map.
        net::HttpRequest request =
            vision_request(provider, *model, *key, std::string(image->as_string()), std::string(prompt->as_string()),
                           max_tokens);
        auto sent = co_await send_once(client(), std::move(request), *key, "Vision API request failed");
        if (!sent) co_return base::unexpected(std::move(sent.error()));
        // The same order as in json_reply: parse first, then test the status, so that a JSON error
        // body can be quoted in the failure.
        auto parsed = base::json::from_json<JsonValue>(response_text(sent->body));
        if (!parsed) {
            co_return base::unexpected(NodeError::execution_failed(
                fmt::format("Failed to parse vision API response: {}", parsed.error().to_string())));
        }
        if (sent->status < 200 || sent->status > 299) {
            co_return base::unexpected(NodeError::execution_failed(scrub_error_text(
                fmt::format("Vision API returned {}: {}", status_with_reason(sent->status),
                            clip_remote_body(json_text(*parsed))),
                "", *key)));
        }
        // Stays null when the reply lacks the expected path. That is not an error: the node then
        // succeeds with an empty response.
        const JsonValue* answer = nullptr;
        LlmUsage usage;
        // Each provider puts the answer and the counts under different names, and the counts are
        // mapped to prompt and completion tokens. Only the first choice, content block or part is
        // read. A missing count becomes 0, because path() gives null and token_count turns null
        // into 0.
        if (provider == AiProvider::OpenAI) {
            answer = path(&*parsed, {"choices", "0", "message", "content"});
            usage.prompt_tokens = token_count(path(&*parsed, {"usage", "prompt_tokens"}));
            usage.completion_tokens = token_count(path(&*parsed, {"usage", "completion_tokens"}));
        } else if (provider == AiProvider::Anthropic) {
            answer = path(&*parsed, {"content", "0", "text"});
            usage.prompt_tokens = token_count(path(&*parsed, {"usage", "input_tokens"}));
            usage.completion_tokens = token_count(path(&*parsed, {"usage", "output_tokens"}));
        } else {
            answer = path(&*parsed, {"candidates", "0", "content", "parts", "0", "text"});
            usage.prompt_tokens = token_count(path(&*parsed, {"usageMetadata", "promptTokenCount"}));
            usage.completion_tokens = token_count(path(&*parsed, {"usageMetadata", "candidatesTokenCount"}));
        }
        // Holds just the two counts read above; no total is published here, unlike the map
        // usage_to_value builds.
        ValueMap usage_out;
        usage_out.insert_or_assign(std::string_view("prompt_tokens"), Value(usage.prompt_tokens));
        usage_out.insert_or_assign(std::string_view("completion_tokens"), Value(usage.completion_tokens));
        ValueMap out;
        // The kind test is needed because path() may end at a JSON null or an array, on which
        // as_string() would not be valid.
        out.insert_or_assign(std::string_view("response"),
                             Value(answer && answer->kind() == Kind::String ? answer->as_string() : std::string()));
        out.insert_or_assign(std::string_view("model"), Value(*model));
        out.insert_or_assign(std::string_view("usage"), Value(std::move(usage_out)));
        co_return out;
    }
};

// ---------------------------------------------------------- text to speech

std::vector<core::ParamDef> tts_inputs() {
    return {param("text", str(), true, "Text to convert to speech"),
            param("model", str(), false, "Model name (env: TTS_MODEL)"),
            param("voice", str(), false, "Voice: alloy, echo, fable, onyx, nova, shimmer"),
            param("speed", ParamType::of(ParamKind::Float), false, "Speed multiplier (0.25-4.0, default: 1.0)"),
            ungoverned_port()};
}
std::vector<core::ParamDef> tts_outputs() {
    return {param("audio", str(), false, "Base64-encoded audio data"), param("model", str(), false, "Model name used"),
            param("voice", str(), false, "Voice used")};
}

// Request builders outside the coroutines: GCC 12 mishandles braced lists
// inside coroutine bodies.
net::HttpRequest speech_request(std::string_view model, std::string_view text, std::string_view voice, double speed,
                                std::string_view key) {
    return json_post(fmt::format("{}/audio/speech", provider_info(AiProvider::OpenAI).base_url), key,
                     object_of({{"model", json_string(model)},
                                {"input", json_string(text)},
                                {"voice", json_string(voice)},
                                {"speed", json_float(speed)}}));
}

// Copies its text arguments into the body just as speech_request does. Size, quality and count are
// sent without checks, so an unsupported value comes back as an error status from the endpoint.
net::HttpRequest image_request(std::string_view model, std::string_view prompt, std::int64_t n, std::string_view size,
                               std::string_view quality, std::string_view key) {
    return json_post(fmt::format("{}/images/generations", provider_info(AiProvider::OpenAI).base_url), key,
                     object_of({{"model", json_string(model)},
                                {"prompt", json_string(prompt)},
                                {"n", json_int(n)},
                                {"size", json_string(size)},
                                {"quality", json_string(quality)}}));
}

// Sends text to the speech endpoint and returns the audio as base64. It differs from its siblings
// in that a successful reply is raw audio bytes, so the body is never parsed as JSON.
class TextToSpeechNode final : public MediaNode {
public:
    TextToSpeechNode(std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : MediaNode("TextToSpeechNode", tts_inputs(), tts_outputs(), ungoverned, std::move(client)) {}

private:
    boost::asio::awaitable<NodeOutcome<ValueMap>> run(ValueMap in) const override {
        const Value* text = in.find("text");
        if (!text || !text->is_string()) co_return base::unexpected(NodeError::missing_input("text"));
        auto model = resolve_media_model(in, "TTS_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        const std::string voice = get_optional_string(in, "voice").value_or("alloy");
        double speed = 1.0;
        if (const Value* s = in.find("speed"); s && s->is_float()) speed = s->as_float();
        // Out-of-range speeds are pulled to the nearest limit instead of being refused: 10.0
        // becomes 4.0 and 0.1 becomes 0.25. NaN has no nearest limit and skips the clamp;
        // json_float later writes it as null.
        if (!std::isnan(speed)) speed = std::clamp(speed, 0.25, 4.0);
        auto key = resolve_api_key(AiProvider::OpenAI);
        if (!key) co_return base::unexpected(std::move(key.error()));
        net::HttpRequest request = speech_request(*model, text->as_string(), voice, speed, *key);
        auto sent = co_await send_once(client(), std::move(request), *key, "TTS API request failed");
        if (!sent) co_return base::unexpected(std::move(sent.error()));
        // The status has to be tested before encoding, or the text of an error reply would be
        // returned as if it were audio. The error quotes the body as received, since there is no
        // parsed form of it.
        if (sent->status < 200 || sent->status > 299) {
            co_return base::unexpected(NodeError::execution_failed(scrub_error_text(
                fmt::format("TTS API returned {}: {}", status_with_reason(sent->status), clip_remote_body(sent->body)),
                "", *key)));
        }
        ValueMap out;
        // Node values carry text, so the binary body is encoded to base64, the same form AudioNode
        // accepts as input.
        out.insert_or_assign(std::string_view("audio"), Value(base::base64_encode(base::as_bytes(sent->body))));
        out.insert_or_assign(std::string_view("model"), Value(*model));
        out.insert_or_assign(std::string_view("voice"), Value(voice));
        co_return out;
    }
};

// -------------------------------------------------------- image generation

std::vector<core::ParamDef> image_inputs() {
    return {param("prompt", str(), true, "Text prompt for image generation"),
            param("model", str(), false, "Model name (env: IMAGE_GEN_MODEL)"),
            param("size", str(), false, "Image size (default: 1024x1024)"),
            param("n", ParamType::of(ParamKind::Integer), false, "Number of images to generate (default: 1)"),
            param("quality", str(), false, "Image quality: standard or hd"), ungoverned_port()};
}
std::vector<core::ParamDef> image_outputs() {
    return {param("images", ParamType::array_of(ParamKind::Object), false, "Generated image objects"),
            param("model", str(), false, "Model name used"),
            param("revised_prompt", str(), false, "Revised prompt from the API")};
}

// Requests images from a prompt and passes the reply's `data` entries through as generic values.
// It does not look inside them, so whether an entry holds a link or inline data is left to the
// consumer.
class ImageGenerationNode final : public MediaNode {
public:
    ImageGenerationNode(std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : MediaNode("ImageGenerationNode", image_inputs(), image_outputs(), ungoverned, std::move(client)) {}

private:
    boost::asio::awaitable<NodeOutcome<ValueMap>> run(ValueMap in) const override {
        const Value* prompt = in.find("prompt");
        if (!prompt || !prompt->is_string()) co_return base::unexpected(NodeError::missing_input("prompt"));
        auto model = resolve_media_model(in, "IMAGE_GEN_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        const std::string size = get_optional_string(in, "size").value_or("1024x1024");
        const std::int64_t n = get_optional_integer(in, "n").value_or(1);
        const std::string quality = get_optional_string(in, "quality").value_or("standard");
        // The key is resolved after the inputs, so a missing prompt or model is reported ahead of
        // a missing key.
        auto key = resolve_api_key(AiProvider::OpenAI);
        if (!key) co_return base::unexpected(std::move(key.error()));
        net::HttpRequest request = image_request(*model, prompt->as_string(), n, size, quality, *key);
        auto sent = co_await send_once(client(), std::move(request), *key, "Image generation API request failed");
        if (!sent) co_return base::unexpected(std::move(sent.error()));
        auto reply = json_reply(*sent, "Failed to parse image generation response", "Image generation API returned", *key);
        if (!reply) co_return base::unexpected(std::move(reply.error()));
        core::ValueArray images;
        std::string revised;
        // A reply without a `data` array still succeeds, with an empty image list and an empty
        // revised prompt. A consumer that needs at least one image has to check the list itself.
        if (const JsonValue* data = path(&*reply, {"data"}); data && data->kind() == Kind::Array) {
            for (const auto& item : data->as_array()) images.push_back(core::value_from_json_value(item));
            // Only the first image's revised prompt is published. With n at 3, the other two can
            // still be read from their own entries in `images`, which are converted whole.
            if (const JsonValue* r = path(data, {"0", "revised_prompt"}); r && r->kind() == Kind::String) {
                revised = r->as_string();
            }
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("images"), Value(std::move(images)));
        out.insert_or_assign(std::string_view("model"), Value(*model));
        out.insert_or_assign(std::string_view("revised_prompt"), Value(revised));
        co_return out;
    }
};

// ----------------------------------------------------------- transcription

std::vector<core::ParamDef> audio_inputs() {
    return {param("audio", str(), true, "Base64-encoded audio data"),
            param("model", str(), false, "Model name (env: WHISPER_MODEL)"),
            param("language", str(), false, "Language code"), ungoverned_port()};
}
std::vector<core::ParamDef> audio_outputs() {
    return {param("text", str(), false, "Transcribed text"), param("model", str(), false, "Model name used"),
            param("duration", ParamType::of(ParamKind::Float), false, "Audio duration in seconds")};
}

// A multipart/form-data body: the file part, then the text fields in order.
std::string multipart_body(std::string_view boundary, std::string_view file,
                           const std::vector<std::pair<std::string_view, std::string>>& fields) {
    std::string body = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                                   "Content-Type: audio/wav\r\n\r\n",
                                   boundary);
    // Appended by length, so zero bytes in the audio are kept and do not cut the body short.
    body += file;
    body += "\r\n";
    for (const auto& [name, value] : fields) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
    }
    body += fmt::format("--{}--\r\n", boundary);
    return body;
}

// Decodes base64 audio, uploads it as a multipart form and reads the transcript and duration from
// the JSON reply. It builds its request by hand because json_post handles JSON bodies only.
class AudioNode final : public MediaNode {
public:
    AudioNode(std::optional<bool> ungoverned, std::shared_ptr<net::HttpClient> client)
        : MediaNode("AudioNode", audio_inputs(), audio_outputs(), ungoverned, std::move(client)) {}

private:
    boost::asio::awaitable<NodeOutcome<ValueMap>> run(ValueMap in) const override {
        const Value* audio = in.find("audio");
        if (!audio || !audio->is_string()) co_return base::unexpected(NodeError::missing_input("audio"));
        auto model = resolve_media_model(in, "WHISPER_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        const std::optional<std::string> language = get_optional_string(in, "language");
        auto key = resolve_api_key(AiProvider::OpenAI);
        if (!key) co_return base::unexpected(std::move(key.error()));
        // Decoding happens locally before anything is sent, so malformed audio costs no request.
        // The endpoint wants the file's own bytes, not their base64 text.
        auto bytes = base::base64_decode(audio->as_string());
        if (!bytes) {
            co_return base::unexpected(
                NodeError::execution_failed("invalid base64 audio data: not standard padded base64"));
        }
        // A view into `bytes`, which must stay alive and unchanged until multipart_body has copied
        // it into the request.
        const std::string_view file(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A boundary of random hex that the file's bytes cannot end early.
        std::array<std::uint8_t, 16> random{};
        std::string boundary;
        // Sixteen random bytes give 32 hex digits, so the boundary has 40 characters with its
        // prefix. A clash with the audio is very unlikely, yet it would end the file part too
        // soon, so the loop draws again until the text does not occur in the file.
        do {
            base::crypto::random_bytes(random);
            boundary = "vantiro-" + base::hex_lower(random);
        } while (file.find(boundary) != std::string_view::npos);
        std::vector<std::pair<std::string_view, std::string>> fields;
        fields.emplace_back("model", *model);
        // The verbose form is requested because the `duration` read below is part of it; the plain
        // JSON form carries the text alone.
        fields.emplace_back("response_format", "verbose_json");
        // Left out altogether when not supplied, so that the service detects the language itself.
        if (language) fields.emplace_back("language", *language);
        net::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("{}/audio/transcriptions", provider_info(AiProvider::OpenAI).base_url);
        // The header has the bare boundary, without the leading dashes that multipart_body writes
        // before each part.
        request.headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
        request.headers.emplace_back("authorization", "Bearer " + *key);
        request.body = multipart_body(boundary, file, fields);
        auto sent = co_await send_once(client(), std::move(request), *key, "Whisper API request failed");
        if (!sent) co_return base::unexpected(std::move(sent.error()));
        auto reply = json_reply(*sent, "Failed to parse Whisper response", "Whisper API returned", *key);
        if (!reply) co_return base::unexpected(std::move(reply.error()));
        const JsonValue* text = path(&*reply, {"text"});
        const JsonValue* duration = path(&*reply, {"duration"});
        ValueMap out;
        out.insert_or_assign(std::string_view("text"),
                             Value(text && text->kind() == Kind::String ? text->as_string() : std::string()));
        out.insert_or_assign(std::string_view("model"), Value(*model));
        // Missing or non-numeric duration becomes 0.0, so a zero can mean either unknown or empty.
        // as_f64() converts whichever number form the parser stored, so a whole number such as 3
        // works too.
        out.insert_or_assign(std::string_view("duration"),
                             Value(duration && duration->kind() == Kind::Number ? duration->as_number().as_f64() : 0.0));
        co_return out;
    }
};

// --------------------------------------------------------------- factories

template <class NodeT>
class MediaFactory final : public core::nodes::MetadataFactory {
public:
    // The port lists end up in the metadata only; the nodes build their own from the same
    // functions. The type name is likewise given twice, here and in the node's constructor, and
    // the two must stay equal.
    MediaFactory(std::string_view type, std::string_view description, std::vector<core::ParamDef> in,
                 std::vector<core::ParamDef> out, std::vector<std::string> tags)
        : MetadataFactory(core::nodes::make_metadata(type, description, "ai", metadata_ports(std::move(in)),
                                                     metadata_ports(std::move(out)), std::move(tags))) {}
    // Either step can fail, and its error is returned in place of a node. Each call builds a new
    // client, so nodes do not share one. API keys are not touched here; they are resolved on each
    // run.
    core::CreateResult create(ValueMap config) const override {
        auto ungoverned = ungoverned_from_config(config);
        if (!ungoverned) return base::unexpected(std::move(ungoverned.error()));
        auto client = build_provider_client(kMediaTimeoutMs, 64u << 20);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<NodeT>(*ungoverned, std::move(*client)));
    }
};

}  // namespace

// Instantiates the template with the node class whose ports are passed. The compiler does not
// check that the two belong together, so a mix-up would show ports the node does not have.
std::unique_ptr<core::NodeFactory> make_vision_factory() {
    return std::make_unique<MediaFactory<VisionNode>>("VisionNode", "Multimodal image analysis via vision-capable LLM APIs",
                                                      vision_inputs(), vision_outputs(),
                                                      std::vector<std::string>{"ai", "vision", "multimodal", "image"});
}
std::unique_ptr<core::NodeFactory> make_audio_factory() {
    return std::make_unique<MediaFactory<AudioNode>>("AudioNode", "Audio transcription via OpenAI Whisper API",
                                                     audio_inputs(), audio_outputs(),
                                                     std::vector<std::string>{"ai", "audio", "transcription", "whisper"});
}
std::unique_ptr<core::NodeFactory> make_image_generation_factory() {
    return std::make_unique<MediaFactory<ImageGenerationNode>>(
        "ImageGenerationNode", "Generate images from text prompts via OpenAI DALL-E API", image_inputs(), image_outputs(),
        std::vector<std::string>{"ai", "image", "generation", "dalle"});
}
std::unique_ptr<core::NodeFactory> make_text_to_speech_factory() {
    return std::make_unique<MediaFactory<TextToSpeechNode>>(
        "TextToSpeechNode", "Convert text to speech audio via OpenAI TTS API", tts_inputs(), tts_outputs(),
        std::vector<std::string>{"ai", "tts", "speech", "audio"});
}

}  // namespace vantiro::nodes
