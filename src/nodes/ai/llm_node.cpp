// LLMNode: one chat conversation sent to a hosted language model of one of
// six providers, with tool definitions, sampling options and retries with
// exponential back-off on 429 and 5xx answers.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/ai/ai_frame.hpp"
#include "nodes/ai/ai_nodes.hpp"
#include "nodes/ai/chat_call.hpp"
#include "nodes/http/http_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace ai;

constexpr std::string_view kTypeName = "LLMNode";
constexpr std::string_view kTarget = "vantiro_nodes::ai::llm_node";

// The keys handed to PortedNode. The last three are spelled again in LlmFactory::create, so a
// rename has to be made in both places.
constexpr std::string_view kConfigurationKeys[] = {"ungoverned", "max_retries", "retry_backoff_ms", "timeout_ms"};

// Shared by the node's constructor and the factory's metadata, which keeps the two in step.
// execute looks these names up as plain strings, so a renamed port would simply read as absent
// there.
std::vector<core::ParamDef> inputs() {
    return {port("prompt", ParamType::of(ParamKind::String), false, {}, "Simple text prompt (creates a user message)"),
            port("messages", ParamType::of(ParamKind::Any), false, {}, "Chat messages array or single string"),
            port("model", ParamType::of(ParamKind::String), false, {},
                 "Model name (falls back to DEFAULT_LLM_MODEL env var)"),
            port("system_prompt", ParamType::of(ParamKind::String), false, {}, "System prompt prepended to messages"),
            port("tools", ParamType::array_of(ParamKind::Object), false, {}, "Tool definitions for function calling"),
            port("temperature", ParamType::of(ParamKind::Float), false, {}, "Sampling temperature (0.0 to 2.0)"),
            port("max_tokens", ParamType::of(ParamKind::Integer), false, {}, "Maximum tokens in the response"),
            ungoverned_port()};
}
// The names must match the keys attempt_once writes on success, where all seven are set.
std::vector<core::ParamDef> outputs() {
    return {port("response", ParamType::of(ParamKind::String), false, {}, "Generated text content"),
            port("messages", ParamType::array_of(ParamKind::Object), false, {}, "Assistant response as message array"),
            port("tool_calls", ParamType::array_of(ParamKind::Object), false, {}, "Tool calls requested by the model"),
            port("finish_reason", ParamType::of(ParamKind::String), false, {},
                 "Why generation stopped (stop, length, tool_calls)"),
            port("usage", ParamType::of(ParamKind::Object), false, {}, "Token usage statistics"),
            port("model", ParamType::of(ParamKind::String), false, {}, "Model name used"),
            port("provider", ParamType::of(ParamKind::String), false, {}, "Provider name used")};
}

// The defaults repeat the fallbacks that LlmFactory::create passes to config_count, so change both
// together. The node itself does not read timeout_ms: the factory has already used it to build the
// client.
struct LlmSettings {
    std::optional<bool> ungoverned;
    std::uint32_t max_retries = 3;
    std::uint64_t retry_backoff_ms = 1'000;
    std::uint64_t timeout_ms = 120'000;
};

// Splits the work in two: execute prepares the conversation and owns the retry loop, while
// attempt_once makes a single exchange and judges whether its failure may be repeated. The node's
// members are not changed by a run.
class LlmNode final : public core::nodes::PortedNode {
public:
    LlmNode(LlmSettings s, std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), s_(s), client_(std::move(client)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Builds everything the request needs once, ahead of the loop, so that each attempt sends the
    // same conversation, tools and options. Local failures such as an unknown provider or a
    // missing key return at once and are not retried.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        if (auto refused = governance_gate(kTypeName, s_.ungoverned)) co_return base::unexpected(std::move(*refused));
        // `ctx` is a reference, so the two ids are copied before the first suspension and the
        // retry event below does not depend on it.
        const std::string run_id = ctx.run_id;
        const std::string node_id = ctx.node_id;
        auto model = resolve_model(in, "DEFAULT_LLM_MODEL");
        if (!model) co_return base::unexpected(std::move(model.error()));
        std::vector<ChatMessage> messages;
        // Message order is fixed by these three steps: system prompt first, then the given
        // messages, then the prompt as the last user turn. With system prompt S, messages [A, B]
        // and prompt P the model sees S, A, B, P. Absent, non-string and empty prompts add
        // nothing.
        if (const auto* v = in.find("system_prompt"); v && v->is_string() && !v->as_string().empty()) {
            messages.push_back({"system", std::string(v->as_string())});
        }
        for (auto& m : messages_from_input(in.find("messages"))) messages.push_back(std::move(m));
        if (const auto* v = in.find("prompt"); v && v->is_string() && !v->as_string().empty()) {
            messages.push_back({"user", std::string(v->as_string())});
        }
        // Checked before provider and key are resolved, so an empty conversation is reported as
        // such even when no key is configured.
        if (messages.empty()) co_return base::unexpected(NodeError::missing_input("prompt or messages"));
        auto provider = detect_provider(*model);
        if (!provider) co_return base::unexpected(std::move(provider.error()));
        auto key = resolve_api_key(*provider);
        if (!key) co_return base::unexpected(std::move(key.error()));
        const std::vector<JsonValue> tools = tools_from_input(in.find("tools"));
        SamplingOptions sampling;
        if (const auto* v = in.find("temperature"); v && v->is_float()) sampling.temperature = v->as_float();
        if (const auto* v = in.find("max_tokens"); v && v->is_int()) sampling.max_tokens = v->as_int();
        // Nothing below may read `in`; the values still needed are in locals that last through all
        // attempts.
        in.clear();
        // Lives in this coroutine's frame, as do the messages, tools and sampling options.
        // attempt_once takes them by reference across its own suspensions, which holds because it
        // is awaited right here.
        const ChatTarget target{*provider, *model, *key};

        // The loop needs no end condition because the final attempt always returns. With
        // max_retries 3 the attempts are 0, 1, 2 and 3, so up to four requests are sent; with 0
        // the first attempt is also the final one.
        for (std::uint32_t attempt = 0;; ++attempt) {
            if (attempt > 0) {
                // The first attempt goes out without delay, so the back-off is computed from
                // attempt 1 upwards.
                const std::uint64_t wait = http::retry_backoff_ms(s_.retry_backoff_ms, attempt);
                VANTIRO_EVENT(diag::Level::Debug, kTarget, "retrying LLM API request", diag::str("run_id", run_id),
                              diag::str("node_id", node_id), diag::uint("attempt", attempt),
                              diag::uint("backoff_ms", wait));
                // The timer runs on this coroutine's own executor and is awaited, so the back-off
                // suspends the run without blocking a thread.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(wait));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            const bool final_attempt = attempt >= s_.max_retries;
            // The attempt is told whether it is the final one because that changes how a 429 or
            // 5xx answer is worded.
            auto outcome = co_await attempt_once(target, messages, tools, sampling, final_attempt);
            if (outcome.reply) co_return std::move(*outcome.reply);
            // Reading `error` relies on the rule that an Attempt without a reply carries an error.
            if (!outcome.retryable || final_attempt) co_return base::unexpected(std::move(*outcome.error));
        }
    }

private:
    // Exactly one of `reply` and `error` is set: fail() builds the error form, and the end of
    // attempt_once builds the other. `retryable` has meaning only beside an error.
    struct Attempt {
        std::optional<ValueMap> reply;
        std::optional<NodeError> error;
        bool retryable = false;
    };
    static Attempt fail(NodeError e, bool retryable) { return Attempt{std::nullopt, std::move(e), retryable}; }

    // Makes one exchange and turns every outcome it handles into an Attempt, leaving waiting and
    // counting to execute. The checks run in the order transport, JSON, status, reply shape, and
    // each later one relies on those before it.
    boost::asio::awaitable<Attempt> attempt_once(const ChatTarget& target, const std::vector<ChatMessage>& messages,
                                                 const std::vector<JsonValue>& tools, const SamplingOptions& sampling,
                                                 bool final_attempt) const {
        auto request = build_chat_request(target, messages, tools, sampling);
        // Nothing has been sent at this point. The text from build_chat_request does not contain
        // the key, so it is used without scrubbing.
        if (!request) co_return fail(NodeError::execution_failed("invalid API key header: " + request.error()), true);
        // Copied because the request is moved into send. For the GenerateContent family this URL
        // contains the key, which is why scrubbing is given the URL as well as the key.
        const std::string url = request->url;
        auto sent = co_await client_->send(std::move(*request));
        const auto scrub = [&](std::string text) { return scrub_error_text(std::move(text), url, target.key); };
        if (!sent) {
            // Scrubbed first, so that both the message and the error source made from it are built
            // from the cleaned text.
            std::string text = scrub(sent.error().message);
            if (sent.error().kind == net::HttpError::Kind::TooLarge) {
                co_return fail(NodeError::execution_failed("failed to read LLM API response body: " + text,
                                                           core::error_source_from_text(text)),
                               true);
            }
            co_return fail(
                NodeError::execution_failed("LLM API request failed: " + text, core::error_source_from_text(text)),
                true);
        }
        const long status = sent->status;
        const std::string body = response_text(sent->body);
        // The body is parsed before the status is looked at, because the status branches below
        // read their detail from the parsed JSON. A 502 with an HTML page therefore ends in the
        // invalid JSON error, which carries the status and may be retried.
        auto parsed = base::json::from_json<JsonValue>(body);
        if (!parsed) {
            std::string error = parsed.error().to_string();
            co_return fail(NodeError::execution_failed(
                               scrub(fmt::format("LLM API returned invalid JSON (status {}): {}. Body: {}",
                                                 status_with_reason(status), error, clip_remote_body(body))),
                               core::error_source_from_text(error)),
                           true);
        }
        // Only an attempt with retries left returns here. On the final one a 503 falls through to
        // the general status check below, which reports it as "returned error status" and as not
        // retryable.
        if (status == 429 || (status >= 500 && status <= 599)) {
            const std::string detail = clip_remote_body(error_detail(*parsed));
            if (!final_attempt) {
                co_return fail(NodeError::execution_failed(scrub(
                                   fmt::format("LLM API returned status {}: {}", status_with_reason(status), detail))),
                               true);
            }
        }
        // Takes in the other non-2xx answers too, such as 400 or 401. They are not retryable, so
        // execute returns them after a single attempt.
        if (status < 200 || status > 299) {
            const std::string detail = clip_remote_body(error_detail(*parsed));
            co_return fail(NodeError::execution_failed(scrub(
                               fmt::format("LLM API returned error status {}: {}", status_with_reason(status), detail))),
                           false);
        }
        auto reply = parse_chat_reply(target.provider, *parsed);
        if (!reply) {
            // The shape messages quote the whole reply; keep them bounded.
            auto* failed = reply.error().get_if<NodeError::ExecutionFailed>();
            // An ExecutionFailed gives up its bare message, since it is wrapped in a new
            // ExecutionFailed just below; other kinds are flattened to text. The status was 2xx
            // here, so the request is not repeated.
            std::string text = failed ? failed->message : reply.error().to_string();
            co_return fail(NodeError::execution_failed(scrub(std::move(text))), false);
        }
        ValueMap out;
        core::ValueArray messages_out;
        // The content is copied, not moved, because `response` needs the same text. `messages`
        // holds just this assistant message, not the conversation that was sent.
        messages_out.push_back(chat_message_to_value({"assistant", reply->content}));
        core::ValueArray calls;
        // A reply without tool calls still produces the output, as an empty array.
        for (const auto& c : reply->tool_calls) calls.push_back(tool_call_to_value(c));
        out.insert_or_assign(std::string_view("response"), Value(reply->content));
        out.insert_or_assign(std::string_view("messages"), Value(std::move(messages_out)));
        out.insert_or_assign(std::string_view("tool_calls"), Value(std::move(calls)));
        out.insert_or_assign(std::string_view("finish_reason"), Value(reply->finish_reason));
        out.insert_or_assign(std::string_view("usage"), usage_to_value(reply->usage));
        out.insert_or_assign(std::string_view("model"), Value(target.model));
        out.insert_or_assign(std::string_view("provider"), Value(display_name(target.provider)));
        co_return Attempt{std::move(out), std::nullopt, false};
    }

    LlmSettings s_;
    std::shared_ptr<net::HttpClient> client_;
};

class LlmFactory final : public core::nodes::MetadataFactory {
public:
    LlmFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Multi-provider LLM chat completions (OpenAI, Anthropic, Google, Mistral, Cohere)", "ai",
              metadata_ports(inputs()), metadata_ports(outputs()),
              {"ai", "llm", "chat", "completion", "openai", "anthropic", "gemini"})) {}

    // Reads the settings one by one and stops at the first bad one, before a client is built. The
    // client then belongs to the node and serves all its runs and retries.
    core::CreateResult create(ValueMap config) const override {
        LlmSettings s;
        auto ungoverned = ungoverned_from_config(config);
        if (!ungoverned) return base::unexpected(std::move(ungoverned.error()));
        s.ungoverned = *ungoverned;
        auto retries = config_count(config, "max_retries", 3);
        if (!retries) return base::unexpected(std::move(retries.error()));
        s.max_retries = static_cast<std::uint32_t>(*retries);
        auto backoff = config_count(config, "retry_backoff_ms", 1'000);
        if (!backoff) return base::unexpected(std::move(backoff.error()));
        s.retry_backoff_ms = *backoff;
        auto timeout = config_count(config, "timeout_ms", 120'000);
        if (!timeout) return base::unexpected(std::move(timeout.error()));
        s.timeout_ms = *timeout;
        auto client = build_provider_client(s.timeout_ms);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<LlmNode>(s, std::move(*client)));
    }
};

}  // namespace

// The only name this source defines outside the unnamed namespace, and so the way in to the node:
// the caller owns the factory, and its create makes the nodes.
std::unique_ptr<core::NodeFactory> make_llm_factory() { return std::make_unique<LlmFactory>(); }

}  // namespace vantiro::nodes
