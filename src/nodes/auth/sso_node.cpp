// SSONode: a PKCE (S256) login URL for GitHub, Google or Azure AD, with the
// provider's token and user-information endpoints.
#include <array>

#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// One row of the provider table. The views refer to string literals, which live as long as the
// program, so a row can be read at any time without owning its text.
struct Provider {
    std::string_view name;
    std::string_view auth;  // "{tenant}" stands for the tenant
    std::string_view token;
    std::string_view userinfo;
    std::vector<std::string_view> scopes;
};

// Built once, on the first call, and then shared; C++ makes that initialization thread-safe.
// Returning a reference matters, because run() keeps an iterator into the array after its search.
const std::array<Provider, 3>& providers() {
    static const std::array<Provider, 3> table = {{
        {"azure_ad", "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize",
         "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0/me",
         {"openid", "profile", "email"}},
        {"github", "https://github.com/login/oauth/authorize", "https://github.com/login/oauth/access_token",
         "https://api.github.com/user", {"read:user", "user:email"}},
        {"google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
         "https://www.googleapis.com/oauth2/v3/userinfo", {"openid", "profile", "email"}},
    }};
    return table;
}

// Replaces the first "{tenant}" only; the 8 is the length of that placeholder. With the tenant
// "common", "/{tenant}/oauth2" becomes "/common/oauth2". A template without the placeholder comes
// back unchanged, so the tenant has no effect for github and google.
std::string with_tenant(std::string_view templ, std::string_view tenant) {
    std::string out(templ);
    if (const auto at = out.find("{tenant}"); at != std::string::npos) out.replace(at, 8, tenant);
    return out;
}

// Builds everything from the inputs and the table and contacts no provider itself. The required
// inputs are checked in turn, so the first one that fails decides the error.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto provider_name = get_required_string(in, "provider");
    if (!provider_name) return base::unexpected(std::move(provider_name.error()));
    auto client_id = get_required_string(in, "client_id");
    if (!client_id) return base::unexpected(std::move(client_id.error()));
    auto redirect_uri = get_required_string(in, "redirect_uri");
    if (!redirect_uri) return base::unexpected(std::move(redirect_uri.error()));
    const std::string tenant = get_optional_string(in, "tenant").value_or("common");
    const auto& table = providers();
    // The name must match exactly, so "GitHub" is refused while "github" is found.
    const auto it = std::find_if(table.begin(), table.end(), [&](const Provider& p) { return p.name == *provider_name; });
    if (it == table.end())
        return base::unexpected(NodeError::invalid_input("provider", "'github', 'google', or 'azure_ad'", *provider_name));
    // A state given by the caller is used as it is, otherwise a random one is made. Either way it
    // goes both into the URL and into the outputs, so the caller can compare it with the one that
    // comes back on the callback.
    const std::string state = [&] {
        auto given = get_optional_string(in, "state");
        return given ? std::move(*given) : random_base64url(16);
    }();
    std::vector<std::string> scopes;
    // A given list replaces the provider's defaults and is not added to them. Elements that are
    // not strings are skipped, and an empty list gives an empty scope, not the defaults.
    if (const Value* s = in.find("scopes"); s != nullptr && s->is_array()) {
        for (const Value& v : s->as_array())
            if (v.is_string()) scopes.emplace_back(v.as_string());
    } else {
        scopes.assign(it->scopes.begin(), it->scopes.end());
    }
    // OAuth 2.0 separates scopes by spaces: the github defaults become "read:user user:email".
    const std::string scope = fmt::format("{}", fmt::join(scopes, " "));
    // PKCE splits the secret in two steps: the login URL carries only the challenge derived from
    // the verifier, and the verifier itself is shown later, at the token exchange.
    const std::string verifier = random_base64url(32);
    const std::string challenge = pkce_challenge(verifier);
    // These pairs are views into the local strings above, so those strings must outlive the
    // append_query call. The method "S256" has to agree with the way pkce_challenge derives its
    // result.
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"response_type", "code"}, {"client_id", *client_id}, {"redirect_uri", *redirect_uri}, {"state", state},
        {"scope", scope},          {"code_challenge", challenge}, {"code_challenge_method", "S256"}};
    auto url = append_query(with_tenant(it->auth, tenant), pairs);
    if (!url) return base::unexpected(NodeError::execution_failed("failed to parse auth URL: " + url.error()));
    ValueMap out;
    out.insert_or_assign(std::string_view("auth_url"), Value(*url));
    out.insert_or_assign(std::string_view("state"), Value(state));
    // The token endpoint takes the same tenant as the login URL, so both steps address the same
    // directory. The user-information address has no placeholder and is passed on as it stands.
    out.insert_or_assign(std::string_view("token_url"), Value(with_tenant(it->token, tenant)));
    out.insert_or_assign(std::string_view("userinfo_url"), Value(it->userinfo));
    out.insert_or_assign(std::string_view("provider"), Value(*provider_name));
    // Nothing is kept between runs, so the caller must hold on to this verifier until the code is
    // exchanged; a second run makes a new one that does not fit the first URL.
    out.insert_or_assign(std::string_view("code_verifier"), Value(verifier));
    return out;
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_sso_factory() {
    std::vector<core::ParamDef> inputs = {
        port("provider", ParamType::of(ParamKind::String), true, {}, "SSO provider: 'github', 'google', 'azure_ad'"),
        port("client_id", ParamType::of(ParamKind::String), true, {}, "OAuth2 client ID"),
        port("client_secret", ParamType::of(ParamKind::String), false, {}, "OAuth2 client secret"),
        port("redirect_uri", ParamType::of(ParamKind::String), true, {}, "Redirect URI for callback"),
        port("scopes", ParamType::array_of(ParamKind::String), false, {}, "Requested scopes (defaults per provider)"),
        port("state", ParamType::of(ParamKind::String), false, {}, "State parameter (auto-generated if not provided)"),
        port("tenant", ParamType::of(ParamKind::String), false, {}, "Azure AD tenant ID (default: 'common')")};
    std::vector<core::ParamDef> outputs = {
        port("auth_url", ParamType::of(ParamKind::String), false, {}, "Complete authorization URL"),
        port("state", ParamType::of(ParamKind::String), false, {}, "State parameter for callback verification"),
        port("token_url", ParamType::of(ParamKind::String), false, {}, "Token endpoint URL"),
        port("userinfo_url", ParamType::of(ParamKind::String), false, {}, "User info endpoint URL"),
        port("provider", ParamType::of(ParamKind::String), false, {}, "Provider name"),
        port("code_verifier", ParamType::of(ParamKind::String), false, {}, "PKCE code verifier for token exchange")};
    // The summaries copy ports by index: provider, client_id and redirect_uri, then auth_url,
    // state and token_url. They must be built before the full lists are moved away below.
    std::vector<core::ParamDef> summary_in = {inputs[0], inputs[1], inputs[3]};
    std::vector<core::ParamDef> summary_out = {outputs[0], outputs[1], outputs[2]};
    return make_simple_factory({"SSONode", "SSO provider configuration for GitHub, Google, and Azure AD",
                                {"auth", "sso", "oauth2", "github", "google", "azure"}, std::move(inputs),
                                std::move(outputs), std::move(summary_in), std::move(summary_out)},
                               run);
}

}  // namespace vantiro::nodes::auth
