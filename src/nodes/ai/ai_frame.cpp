/*
 * Groundwork for nodes that call AI providers directly: it picks the provider, model and key,
 * checks the governance gate, builds the HTTP client and turns replies and errors into reportable
 * text. A model name leads through detect_provider to an AiProvider, which selects the table row
 * holding the key variables, base URL and wire family. Steps that can fail return a NodeOutcome
 * carrying a NodeError, while governance_gate returns an error only when the call must be refused.
 * The functions share no mutable state; the environment is read afresh by each lookup, so a
 * changed variable affects the next call.
 */
#include "nodes/ai/ai_frame.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/async/shared_runtime.hpp"
#include "base/http/percent_encoding.hpp"
#include "base/http/status_text.hpp"
#include "base/text/utf8.hpp"
#include "core/governance_posture.hpp"
#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::nodes::ai {

// The enum value is used directly as the row index, with no bounds check, so the rows must stay in
// the order of AiProvider's values. The table is static, which keeps the returned reference valid
// after the call.
const ProviderInfo& provider_info(AiProvider provider) {
    static const std::array<ProviderInfo, 6> kProviders = {{
        {"OpenAI", {"OPENAI_API_KEY"}, "https://api.openai.com/v1", WireFamily::ChatCompletions},
        {"Anthropic", {"ANTHROPIC_API_KEY"}, "https://api.anthropic.com/v1", WireFamily::Messages},
        {"Google", {"GOOGLE_API_KEY", "GEMINI_API_KEY"}, "https://generativelanguage.googleapis.com/v1beta",
         WireFamily::GenerateContent},
        {"Mistral", {"MISTRAL_API_KEY"}, "https://api.mistral.ai/v1", WireFamily::ChatCompletions},
        {"Cohere", {"COHERE_API_KEY"}, "https://api.cohere.ai/v1", WireFamily::ChatCompletions},
        {"DeepSeek", {"DEEPSEEK_API_KEY"}, "https://api.deepseek.com", WireFamily::ChatCompletions},
    }};
    return kProviders[static_cast<std::size_t>(provider)];
}

NodeOutcome<AiProvider> detect_provider(std::string_view model) {
    struct Prefix {
        std::string_view text;
        AiProvider provider;
    };
    static constexpr Prefix kPrefixes[] = {
        {"gpt-", AiProvider::OpenAI},        {"o1-", AiProvider::OpenAI},
        {"o3-", AiProvider::OpenAI},         {"o4-", AiProvider::OpenAI},
        {"claude-", AiProvider::Anthropic},  {"gemini-", AiProvider::Google},
        {"mistral-", AiProvider::Mistral},   {"mixtral-", AiProvider::Mistral},
        {"command-", AiProvider::Cohere},    {"deepseek-", AiProvider::DeepSeek},
    };
    // Matching ignores case, so "GPT-4o" is lowered to "gpt-4o" and hits "gpt-". The hyphen is
    // part of each prefix: a bare "o1" matches nothing and is an error. No prefix begins another,
    // so the order of the table does not affect the result.
    const std::string lower = unicode_lower(model);
    for (const auto& p : kPrefixes) {
        if (lower.starts_with(p.text)) return p.provider;
    }
    return base::unexpected(NodeError::invalid_input(
        "model",
        "model name with recognized prefix (gpt-, o1-, o3-, o4-, claude-, gemini-, mistral-, mixtral-, command-, "
        "deepseek-)",
        std::string(model)));
}

// Unset and invalid UTF-8 both yield nothing, but a variable set to an empty string yields an
// empty string; callers decide whether that counts as a value.
std::optional<std::string> env_text(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (!raw) return std::nullopt;
    // Copied at once, because the buffer getenv returns can be changed by a later change to the
    // environment.
    std::string text(raw);
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

namespace {
NodeError no_model(std::string_view variable) {
    return NodeError::execution_failed(
        fmt::format("no model specified: provide 'model' input or set {} in .env", variable));
}
}  // namespace

// The input wins over the environment. An empty or non-string "model" input counts as absent and
// falls through to the variable, and an empty variable counts as unset, so a successful result is
// never empty.
NodeOutcome<std::string> resolve_model(const core::ValueMap& inputs, std::string_view variable) {
    if (const auto* v = inputs.find("model"); v && v->is_string() && !v->as_string().empty()) {
        return std::string(v->as_string());
    }
    if (auto env = env_text(variable); env && !env->empty()) return std::move(*env);
    return base::unexpected(no_model(variable));
}

// Differs from resolve_model in accepting empty text: a "model" input of "" is returned as it is
// without consulting the variable, and a variable set to "" also succeeds. Callers must be ready
// for an empty name.
NodeOutcome<std::string> resolve_media_model(const core::ValueMap& inputs, std::string_view variable) {
    if (const auto* v = inputs.find("model"); v && v->is_string()) return std::string(v->as_string());
    if (auto env = env_text(variable)) return std::move(*env);
    return base::unexpected(no_model(variable));
}

NodeOutcome<std::string> resolve_api_key(AiProvider provider) {
    const ProviderInfo& info = provider_info(provider);
    // Variables are tried in table order and empty ones skipped: for Google, GOOGLE_API_KEY wins
    // when both are filled, and GEMINI_API_KEY is used when the first is empty. The error lists
    // the variable names only.
    for (std::string_view variable : info.key_variables) {
        if (auto env = env_text(variable); env && !env->empty()) return std::move(*env);
    }
    return base::unexpected(NodeError::execution_failed(fmt::format(
        "API key not found for provider {}: set {} in .env", info.display_name, fmt::join(info.key_variables, " or "))));
}

// Keeps three outcomes apart: a missing key gives an empty optional, a boolean gives its value,
// and any other kind is an error. The string "true" is therefore rejected rather than read as an
// opt-out.
NodeOutcome<std::optional<bool>> ungoverned_from_config(const core::ValueMap& config) {
    const core::Value* v = config.find("ungoverned");
    if (!v) return std::optional<bool>{};
    if (v->is_bool()) return std::optional<bool>{v->as_bool()};
    return base::unexpected(NodeError::invalid_input(
        "ungoverned",
        "a boolean: `true` opts this node's direct model egress out of the governance_required posture; `false` (or "
        "omitting the key) keeps it gated",
        std::string(v->kind_name())));
}

std::optional<NodeError> governance_gate(std::string_view type_name, std::optional<bool> ungoverned) {
    // An empty optional counts as false, so only an explicit true opts out, and it does so before
    // the posture is consulted.
    if (ungoverned.value_or(false)) return std::nullopt;
    if (!core::governance_posture::is_governance_required()) return std::nullopt;
    return NodeError::execution_failed(fmt::format(
        "A bare un-governed real-egress client was constructed while the {}\n"
        "posture is active \u2014 a direct model call must not bypass governance unless explicitly\n"
        "allowed. "
        "Remedies for the {} node, whose direct model egress this posture gates:\n"
        "(1) make the model call through a governed surface \u2014 a Zorlen Agent or LlmClient\n"
        "carrying the (governance, role_address) pair \u2014 instead of the raw AI node; or\n"
        "(2) set \"ungoverned\": true in the node's build-time config to opt this\n"
        "latency/cost-sensitive path out of governance.",
        core::governance_posture::kEnvVar, type_name));
}

core::ParamDef ungoverned_port() {
    return core::nodes::port(
        "ungoverned", core::ParamType::of(core::ParamKind::Bool), false, {},
        "Build-time-only opt-out from the governance_required posture. Read from the node's config at construction; "
        "a value arriving at runtime (workflow input or upstream output) is IGNORED and cannot disable the gate.");
}

// Clears every port description except the one on "ungoverned", whose text tells users that
// runtime values are ignored.
std::vector<core::ParamDef> metadata_ports(std::vector<core::ParamDef> ports) {
    for (auto& p : ports) {
        if (p.name.view() != "ungoverned") p.description.reset();
    }
    return ports;
}

// Both failure points, the shared runtime and the client itself, are reported under the same
// prefix. The timeout is compared while still unsigned, before the signed cast: where long has 32
// bits, 3000000000 exceeds 2147483647 and becomes 0.
NodeOutcome<std::shared_ptr<net::HttpClient>> build_provider_client(std::uint64_t timeout_ms,
                                                                    std::size_t max_response_bytes) {
    const auto failed = [](std::string text) { return io_failure("failed to build HTTP client", std::move(text)); };
    auto runtime = async::infra_shared_runtime();
    if (!runtime) return base::unexpected(failed(runtime.error().message));
    net::HttpClientOptions options;
    // libcurl takes a signed long of milliseconds; 0 means no limit.
    options.timeout = std::chrono::milliseconds(
        timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ? 0
                                                                                   : static_cast<std::int64_t>(timeout_ms));
    options.follow_redirects = false;
    options.max_response_bytes = max_response_bytes;
    options.policy.allow_loopback = true;
    options.policy.allow_private = true;
    auto client = net::HttpClient::create(std::move(*runtime), std::move(options));
    if (!client) return base::unexpected(failed(std::move(client.error())));
    return std::move(*client);
}

// Limits the text to 500 bytes, not characters, measured after invalid bytes have been replaced,
// since replacement can lengthen it.
std::string clip_remote_body(std::string_view body) {
    std::string text = base::utf8_lossy(body);
    if (text.size() <= 500) return text;
    // Backs up while the first dropped byte is a UTF-8 continuation byte, so no character is
    // split. With a three-byte character at offsets 499 to 501, offset 500 is a continuation byte,
    // cut moves to 499, and the whole character is dropped.
    std::size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

std::string status_with_reason(long status) {
    std::string text = base::http::status_text(status);
    // A text equal to the bare number means no reason phrase was found, so a marker is appended in
    // its place.
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

std::string percent_encode(std::string_view text) { return base::http::percent_encode_component(text); }

namespace {
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty pattern matches at every position, so the loop would keep inserting without end.
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not matched again; a key of "red" would otherwise be found inside "[redacted]" forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}
}  // namespace

std::string scrub_error_text(std::string text, std::string_view url, std::string_view key) {
    // The URL goes first, while it still appears in the text verbatim; redacting a key inside its
    // query beforehand would stop the full URL from matching. Only the part before '?' is kept,
    // and a URL without a query is left alone.
    if (const auto q = url.find('?'); q != std::string_view::npos) replace_all(text, url, url.substr(0, q));
    if (!key.empty()) {
        const std::string encoded = percent_encode(key);
        replace_all(text, key, "[redacted]");
        // The key may also appear percent-encoded, as "a+b" does in the form "a%2Bb". When
        // encoding changes nothing, the first pass has already covered it.
        if (encoded != key) replace_all(text, encoded, "[redacted]");
    }
    return text;
}

// Invalid UTF-8 is replaced rather than rejected, and the length is not limited, unlike in
// clip_remote_body.
std::string response_text(const std::string& body) { return base::utf8_lossy(body); }

}  // namespace vantiro::nodes::ai
