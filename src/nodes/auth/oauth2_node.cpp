// OAuth2Node: the authorization code grant with PKCE (S256). "authorize"
// builds the browser URL with a fresh verifier and state; "exchange"
// redeems the code at the token endpoint.
//
// The token endpoint comes from workflow data and receives the client
// secret, so the request takes the node library's outbound policy (private
// and loopback addresses only when allowed), follows no redirect and is
// bounded in time.
#include "base/async/shared_runtime.hpp"
#include "base/http/form_urlencoded.hpp"
#include "base/http/http_client.hpp"
#include "base/http/status_text.hpp"
#include "base/json/codec.hpp"
#include "base/json/json_value.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"
#include "nodes/common/outbound_policy.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
namespace net = base::http;

// Time limit given to the client that exchange() creates.
constexpr std::chrono::seconds kExchangeTimeout{30};

// Only client_id and redirect_uri are marked required, because both modes use them. The inputs
// that belong to one mode are checked in authorize() or exchange().
std::vector<core::ParamDef> inputs() {
    return {port("mode", ParamType::of(ParamKind::String), false, {}, "'authorize' (default) or 'exchange'"),
            port("client_id", ParamType::of(ParamKind::String), true, {}, "OAuth2 client ID"),
            port("auth_url", ParamType::of(ParamKind::String), false, {}, "Authorization endpoint URL"),
            port("redirect_uri", ParamType::of(ParamKind::String), true, {}, "Redirect URI"),
            port("scopes", ParamType::array_of(ParamKind::String), false, {}, "Requested scopes"),
            port("state", ParamType::of(ParamKind::String), false, {}, "State parameter (auto-generated if not provided)"),
            port("code", ParamType::of(ParamKind::String), false, {}, "Authorization code (exchange mode)"),
            port("code_verifier", ParamType::of(ParamKind::String), false, {}, "PKCE code verifier (exchange mode)"),
            port("token_url", ParamType::of(ParamKind::String), false, {}, "Token endpoint URL (exchange mode)"),
            port("client_secret", ParamType::of(ParamKind::String), false, {}, "Client secret (exchange mode)")};
}
// authorize fills auth_url, code_verifier and state; exchange fills the other four, each only if
// the endpoint sent it in a usable type.
std::vector<core::ParamDef> outputs() {
    return {port("auth_url", ParamType::of(ParamKind::String), false, {}, "Complete authorization URL to redirect to"),
            port("code_verifier", ParamType::of(ParamKind::String), false, {}, "PKCE code verifier to store for exchange step"),
            port("state", ParamType::of(ParamKind::String), false, {}, "State parameter to verify on callback"),
            port("access_token", ParamType::of(ParamKind::String), false, {}, "Access token (exchange mode)"),
            port("refresh_token", ParamType::of(ParamKind::String), false, {}, "Refresh token if provided (exchange mode)"),
            port("expires_in", ParamType::of(ParamKind::Integer), false, {}, "Token expiry in seconds (exchange mode)"),
            port("token_type", ParamType::of(ParamKind::String), false, {}, "Token type, usually 'Bearer' (exchange mode)")};
}

// Builds the URL without any network access. The caller must keep two of the results: the
// verifier, to hand back as code_verifier in the exchange, and the state, to compare with the one
// that arrives on the callback.
NodeOutcome<ValueMap> authorize(const ValueMap& in, const std::string& client_id, const std::string& redirect_uri) {
    auto auth_url = get_required_string(in, "auth_url");
    if (!auth_url) return base::unexpected(std::move(auth_url.error()));
    // A given state is used unchanged; a random one is made only when the input is absent.
    const std::string state = [&] {
        auto given = get_optional_string(in, "state");
        return given ? std::move(*given) : random_base64url(16);
    }();
    // The verifier is new on each call and is returned to the caller, while the URL carries only
    // the challenge derived from it. The token endpoint can then check that whoever redeems the
    // code also started the flow.
    const std::string verifier = random_base64url(32);
    const std::string challenge = pkce_challenge(verifier);
    std::vector<std::string> scopes;
    // Anything but an array counts as no scopes, and entries that are not strings are skipped.
    if (const Value* s = in.find("scopes"); s != nullptr && s->is_array())
        for (const Value& v : s->as_array())
            if (v.is_string()) scopes.emplace_back(v.as_string());
    // OAuth2 expects one space-separated value: "openid" and "email" become "openid email".
    const std::string scope = fmt::format("{}", fmt::join(scopes, " "));
    // The pairs are views, so the strings they point to, including state, challenge and scope,
    // must stay alive until append_query has run.
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", redirect_uri},
        {"state", state},          {"code_challenge", challenge}, {"code_challenge_method", "S256"}};
    // Without scopes the parameter is left out, not sent empty, and the server applies its own
    // default.
    if (!scopes.empty()) pairs.emplace_back("scope", scope);
    auto url = append_query(*auth_url, pairs);
    if (!url) return base::unexpected(NodeError::invalid_input("auth_url", "valid URL", url.error()));
    ValueMap out;
    out.insert_or_assign(std::string_view("auth_url"), Value(*url));
    out.insert_or_assign(std::string_view("code_verifier"), Value(verifier));
    out.insert_or_assign(std::string_view("state"), Value(state));
    return out;
}

// Copies the known fields of the token endpoint's answer when they have the expected type and
// drops the rest silently. An answer that is valid JSON but not an object yields an empty map, not
// an error, so a caller has to look whether access_token is there.
ValueMap token_outputs(const base::json::JsonValue& answer) {
    ValueMap out;
    if (answer.kind() != base::json::JsonValue::Kind::Object) return out;
    for (const std::string_view key : {"access_token", "refresh_token", "token_type"}) {
        const auto* v = answer.find(key);
        if (v != nullptr && v->kind() == base::json::JsonValue::Kind::String) out.insert_or_assign(key, Value(v->as_string()));
    }
    // Only whole numbers that fit a signed 64-bit integer are passed on. A fraction, or a number
    // sent as a string such as "3600", leaves the output unset.
    if (const auto* v = answer.find("expires_in"); v != nullptr && v->kind() == base::json::JsonValue::Kind::Number) {
        const auto& n = v->as_number();
        if (n.kind == base::json::Number::Kind::I64) out.insert_or_assign(std::string_view("expires_in"), Value(n.i));
        else if (n.kind == base::json::Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(INT64_MAX))
            out.insert_or_assign(std::string_view("expires_in"), Value(static_cast<std::int64_t>(n.u)));
    }
    return out;
}

// Redeems the code with a single POST: inputs first, then policy, runtime and client, then the
// request and its answer. The parameters are taken by value so that they live in the coroutine
// frame and remain valid while the request is suspended.
boost::asio::awaitable<NodeOutcome<ValueMap>> exchange(ValueMap in, std::string client_id, std::string redirect_uri) {
    auto code = get_required_string(in, "code");
    if (!code) co_return base::unexpected(std::move(code.error()));
    auto verifier = get_required_string(in, "code_verifier");
    if (!verifier) co_return base::unexpected(std::move(verifier.error()));
    auto token_url = get_required_string(in, "token_url");
    if (!token_url) co_return base::unexpected(std::move(token_url.error()));
    // Public clients have no secret; the form then still contains client_secret, with an empty
    // value.
    const std::string secret = get_optional_string(in, "client_secret").value_or("");

    // Used for each failure up to and including the send, so these share one prefix. An answer
    // with a bad status or body is reported with its own text.
    const auto failed = [](std::string text) {
        return base::unexpected(NodeError::execution_failed("token exchange request failed: " + std::move(text)));
    };
    // If no policy can be obtained the exchange ends here; no request goes out without one.
    auto policy = outbound_policy();
    if (!policy) co_return failed(std::move(policy.error()));
    auto runtime = async::infra_shared_runtime();
    if (!runtime) co_return failed(runtime.error().message);
    net::HttpClientOptions options;
    options.timeout = kExchangeTimeout;
    // A 3xx answer is handed back as it is and then fails the status check below.
    options.follow_redirects = false;
    options.policy = std::move(*policy);
    auto client = net::HttpClient::create(std::move(*runtime), std::move(options));
    if (!client) co_return failed(std::move(client.error()));

    net::HttpRequest request;
    request.method = "POST";
    request.url = *token_url;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // These are views as well; the body is built from them before the request is moved into send.
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"grant_type", "authorization_code"}, {"code", *code},           {"redirect_uri", redirect_uri},
        {"client_id", client_id},             {"client_secret", secret}, {"code_verifier", *verifier}};
    net::append_form_pairs(request.body, pairs);
    // The client is a local of this coroutine and so outlives the suspended send.
    auto sent = co_await (*client)->send(std::move(request));
    if (!sent) co_return failed(std::move(sent.error().message));
    // Any status from 200 to 299 counts as success. OAuth2 servers explain a refusal in the body,
    // for example an expired code, so the body is added to the error.
    if (sent->status < 200 || sent->status > 299)
        co_return base::unexpected(NodeError::execution_failed(
            fmt::format("token exchange failed with status {}: {}", net::status_text(sent->status), sent->body)));
    // The answer has to be JSON; a form-encoded one fails here even with status 200.
    auto answer = base::json::from_json<base::json::JsonValue>(sent->body);
    if (!answer)
        co_return base::unexpected(NodeError::execution_failed("failed to parse token response: " + answer.error().to_string()));
    co_return token_outputs(*answer);
}

// Holds no state of its own: the verifier and state of a flow travel through outputs and inputs,
// so the two modes may run in different node instances.
class OAuth2Node final : public core::nodes::PortedNode {
public:
    OAuth2Node() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "OAuth2Node"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const std::string mode = get_optional_string(in, "mode").value_or("authorize");
        // Both shared inputs are checked before the mode, so an unknown mode with no client_id is
        // reported as the missing client_id.
        auto client_id = get_required_string(in, "client_id");
        if (!client_id) co_return base::unexpected(std::move(client_id.error()));
        auto redirect_uri = get_required_string(in, "redirect_uri");
        if (!redirect_uri) co_return base::unexpected(std::move(redirect_uri.error()));
        if (mode == "exchange") {
            // `in` can be moved away because mode, client_id and redirect_uri are separate strings
            // by now. The awaitable is move-only, hence the std::move when it is awaited.
            auto op = exchange(std::move(in), std::move(*client_id), std::move(*redirect_uri));
            co_return co_await std::move(op);
        }
        // Runs without suspending, so references to the locals are enough here.
        if (mode == "authorize") co_return authorize(in, *client_id, *redirect_uri);
        co_return base::unexpected(NodeError::invalid_input("mode", "'authorize' or 'exchange'", mode));
    }
};

// Supplies the same port lists for the metadata that the node uses for itself. No setting is read,
// so a configuration has no effect on the node that is built.
class OAuth2Factory final : public core::nodes::MetadataFactory {
public:
    OAuth2Factory()
        : MetadataFactory(auth_metadata({"OAuth2Node", "OAuth2 authorization code flow with PKCE (RFC 7636)",
                                         {"auth", "oauth2", "pkce", "security"}, inputs(), outputs(), std::nullopt,
                                         std::nullopt})) {}
    core::CreateResult create(ValueMap /*config*/) const override { return core::NodePtr(std::make_unique<OAuth2Node>()); }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_oauth2_factory() { return std::make_unique<OAuth2Factory>(); }

}  // namespace vantiro::nodes::auth
