/*
 * Builds a single sign-on provider from a validated config and passes login, callback, session and
 * logout calls to the OIDC or SAML handler that create set up. A login starts at one of the URL
 * methods, and the caller keeps the returned state, verifier and nonce. The answer comes back
 * through handle_callback_with_state, which compares the state before the response is processed.
 * Failures are returned as SsoError values whose kind separates a wrong setup or unsupported call,
 * a refused callback, and a refresh that cannot be done here.
 */
#include "enterprise/sso/sso_provider.hpp"

#include <fmt/format.h>

#include "base/crypto/secret.hpp"
#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "base/text/encoding.hpp"
#include "base/text/utf8.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {

namespace {

using base::json::JsonValue;

constexpr std::string_view k_loopback_http_prefix = "http://localhost";

SsoError config_error(std::string m) { return SsoError(SsoError::Kind::Configuration, std::move(m)); }
SsoError auth_failed(std::string m) { return SsoError(SsoError::Kind::Authentication, std::move(m)); }

// Checks run in order and the first failure is returned. The certificate is only tested for
// presence, not parsed.
SsoResult<base::Unit> validate(const SsoConfig& c) {
    if (c.provider_name.empty()) return base::unexpected(config_error("provider_name must not be empty"));
    if (c.client_id.empty()) return base::unexpected(config_error("client_id must not be empty"));
    if (c.redirect_uri.empty()) return base::unexpected(config_error("redirect_uri must not be empty"));
    if (c.attribute_mapping.user_id.empty()) {
        return base::unexpected(config_error("attribute_mapping.user_id must not be empty"));
    }
    if (c.attribute_mapping.email.empty()) return base::unexpected(config_error("attribute_mapping.email must not be empty"));
    if (c.protocol == SsoProtocol::Oidc && !c.client_secret) {
        return base::unexpected(config_error("client_secret is required for OIDC protocol"));
    }
    if (c.protocol == SsoProtocol::Saml2) {
        if (!c.metadata_url) return base::unexpected(config_error("metadata_url is required for SAML2 protocol"));
        if (!c.idp_certificate_pem || base::trim_white_space(*c.idp_certificate_pem).empty()) {
            return base::unexpected(
                config_error("idp_certificate_pem is required for SAML2 protocol (XML-DSig trust anchor)"));
        }
    }
    if (!c.redirect_uri.starts_with("https://") && !c.redirect_uri.starts_with(k_loopback_http_prefix)) {
        return base::unexpected(config_error(fmt::format("redirect_uri must use HTTPS (or {} for development): {}",
                                                         k_loopback_http_prefix, c.redirect_uri)));
    }
    return base::Unit{};
}

// create builds the handler that matches the configured protocol, so these errors mean that
// protocol and handler disagree. The null checks return them instead of dereferencing null.
SsoError no_oidc() { return config_error("OIDC handler not initialized"); }
SsoError no_saml() { return config_error("SAML handler not initialized"); }

// Makes the state for a SAML login from 16 random bytes in UUID form. The leading underscore keeps
// the value usable as an XML ID, which may not begin with a digit.
std::string saml_request_id() {
    std::array<std::uint8_t, 16> b{};
    base::crypto::random_bytes(b);
    // Sets the version 4 and variant bits of a random UUID and leaves the other bits random: 0xA7
    // in byte 6 becomes 0x47, 0xE5 in byte 8 becomes 0xA5.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out = "_req-";
    base::append_uuid_text(out, b);
    return out;
}

}  // namespace

SsoResult<SsoProtocol> parse_sso_protocol(std::string_view text) {
    // Lowercasing first lets "SAML2" match; the error below therefore shows the lowercased text,
    // not the caller's spelling.
    const std::string lower = base::to_lower_full(text);
    if (lower == "saml2" || lower == "saml") return SsoProtocol::Saml2;
    if (lower == "oidc" || lower == "openid_connect" || lower == "openidconnect") return SsoProtocol::Oidc;
    return base::unexpected(config_error(
        fmt::format("unknown SSO protocol: {} (expected 'saml2', 'saml', 'oidc', or 'openid_connect')", lower)));
}

SsoResult<std::unique_ptr<SsoProvider>> SsoProvider::create(SsoConfig config) {
    // Filled in before the copies below are made, so the provider and its handler hold the same
    // scopes.
    if (config.scopes.empty()) config.scopes = {"openid", "profile", "email"};
    if (auto ok = validate(config); !ok) return base::unexpected(std::move(ok.error()));
    // The constructor is private, which rules out make_unique. config is copied here and again
    // into the handler, so changing one copy later would not reach the other.
    std::unique_ptr<SsoProvider> p(new SsoProvider(config));
    if (config.protocol == SsoProtocol::Oidc) p->oidc_ = std::make_unique<OidcHandler>(config);
    else p->saml_ = std::make_unique<SamlHandler>(config);
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso::provider", "SSO provider initialized",
                  diag::str("provider", p->config_.provider_name), diag::str("protocol", protocol_text(p->protocol())));
    return p;
}

SsoResult<LoginUrl> SsoProvider::login_url() const {
    // Both branches hand the same state to the URL builder and to the caller, who must present it
    // as expected_state at callback time. The verifier and nonce stay empty because this flow uses
    // neither.
    if (protocol() == SsoProtocol::Saml2) {
        if (!saml_) return base::unexpected(no_saml());
        std::string state = saml_request_id();
        auto url = saml_->login_url(state);
        if (!url) return base::unexpected(std::move(url.error()));
        return LoginUrl{std::move(*url), std::move(state), std::nullopt, std::nullopt};
    }
    if (!oidc_) return base::unexpected(no_oidc());
    std::string state = random_url_safe_value();
    auto url = oidc_->authorization_url(state);
    if (!url) return base::unexpected(std::move(url.error()));
    return LoginUrl{std::move(*url), std::move(state), std::nullopt, std::nullopt};
}

SsoResult<std::string> SsoProvider::login_url_with_state(std::string_view state) const {
    // check_callback_state refuses an empty expected state, so a login started with one could not
    // pass that check.
    if (state.empty()) return base::unexpected(config_error("login_url_with_state requires a non-empty state"));
    if (protocol() == SsoProtocol::Saml2) {
        if (!saml_) return base::unexpected(no_saml());
        return saml_->login_url(state);
    }
    if (!oidc_) return base::unexpected(no_oidc());
    return oidc_->authorization_url(state);
}

SsoResult<LoginUrl> SsoProvider::login_url_with_pkce() const {
    if (protocol() == SsoProtocol::Saml2) {
        return base::unexpected(config_error("PKCE is an OIDC-only flow; SAML2 does not support a code_challenge"));
    }
    if (!oidc_) return base::unexpected(no_oidc());
    std::string state = random_url_safe_value();
    // Only the challenge derived from the verifier goes to the URL builder. The caller must keep
    // the verifier for the code exchange, where the identity provider hashes it and compares the
    // result with the challenge.
    std::string verifier = random_url_safe_value();
    auto url = oidc_->authorization_url_with_pkce(state, pkce_s256_challenge(verifier));
    if (!url) return base::unexpected(std::move(url.error()));
    return LoginUrl{std::move(*url), std::move(state), std::move(verifier), std::nullopt};
}

SsoResult<std::string> SsoProvider::login_url_with_state_and_nonce(std::string_view state, std::string_view nonce) const {
    if (state.empty() || nonce.empty()) {
        return base::unexpected(config_error("login_url_with_state_and_nonce requires a non-empty state and nonce"));
    }
    if (protocol() == SsoProtocol::Saml2) {
        return base::unexpected(config_error("nonce is an OIDC-only mechanism; SAML2 does not define an id_token nonce"));
    }
    if (!oidc_) return base::unexpected(no_oidc());
    return oidc_->authorization_url_with_nonce(state, nonce);
}

SsoResult<LoginUrl> SsoProvider::login_url_with_generated_state_and_nonce() const {
    if (protocol() == SsoProtocol::Saml2) {
        return base::unexpected(config_error("nonce is an OIDC-only mechanism; SAML2 does not define an id_token nonce"));
    }
    if (!oidc_) return base::unexpected(no_oidc());
    std::string state = random_url_safe_value();
    std::string nonce = random_url_safe_value();
    auto url = oidc_->authorization_url_with_nonce(state, nonce);
    if (!url) return base::unexpected(std::move(url.error()));
    return LoginUrl{std::move(*url), std::move(state), std::nullopt, std::move(nonce)};
}

SsoResult<LoginUrl> SsoProvider::login_url_with_pkce_and_nonce() const {
    if (protocol() == SsoProtocol::Saml2) {
        return base::unexpected(config_error("PKCE and nonce are OIDC-only flows; SAML2 supports neither"));
    }
    if (!oidc_) return base::unexpected(no_oidc());
    // The values are drawn separately because they guard different steps: state ties the callback
    // to this login, the verifier ties the code to its requester, and the nonce ties the ID token
    // to this login. Using the state as verifier would reveal the verifier in the URL.
    std::string state = random_url_safe_value();
    std::string verifier = random_url_safe_value();
    std::string challenge = pkce_s256_challenge(verifier);
    std::string nonce = random_url_safe_value();
    auto url = oidc_->authorization_url_with_pkce_and_nonce(state, challenge, nonce);
    if (!url) return base::unexpected(std::move(url.error()));
    return LoginUrl{std::move(*url), std::move(state), std::move(verifier), std::move(nonce)};
}

SsoResult<base::Unit> SsoProvider::check_callback_state(std::string_view data, std::string_view expected) const {
    // Without this test, an empty expected value would equal an empty "state" in the callback, and
    // a caller that had lost its stored state would accept it.
    if (expected.empty()) return base::unexpected(auth_failed("expected state is empty; cannot validate CSRF state"));
    auto v = base::json::from_json<JsonValue>(data);
    if (!v) {
        return base::unexpected(
            auth_failed("failed to parse callback data as JSON for state validation: " + v.error().to_string()));
    }
    // The object test comes before find and the string test before as_string, so an array, a
    // missing member and {"state": 5} end in the same error.
    const JsonValue* state = v->kind() == JsonValue::Kind::Object ? v->find("state") : nullptr;
    if (state == nullptr || state->kind() != JsonValue::Kind::String) {
        return base::unexpected(auth_failed("callback is missing 'state'; CSRF validation cannot proceed"));
    }
    if (!base::crypto::ct_equal(state->as_string(), expected)) {
        return base::unexpected(
            auth_failed("OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback"));
    }
    return base::Unit{};
}

SsoResult<SsoSession> SsoProvider::handle_saml_callback(std::string_view response) const {
    if (!saml_) return base::unexpected(no_saml());
    // accept_response records the assertion as used before the claims are mapped. If the mapping
    // then fails, the same response cannot be presented again and the user needs a new login.
    auto a = saml_->accept_response(response);
    if (!a) return base::unexpected(std::move(a.error()));
    auto user = map_claims_to_user(config_.provider_name, config_.attribute_mapping, saml_claims_view(*a));
    if (!user) return base::unexpected(std::move(user.error()));
    return saml_session(*a, std::move(*user));
}

namespace {

// The SAML response of a state-checked callback object.
SsoResult<std::string> saml_response_member(std::string_view data) {
    // Parsed a second time because check_callback_state returns no document. A parse failure, a
    // non-object and a missing or non-string member share one error. The response is returned as
    // its own string because the parsed document ends with this call.
    auto v = base::json::from_json<JsonValue>(data);
    const JsonValue* r = v && v->kind() == JsonValue::Kind::Object ? v->find("SAMLResponse") : nullptr;
    if (r == nullptr || r->kind() != JsonValue::Kind::String) {
        return base::unexpected(auth_failed("callback is missing 'SAMLResponse'"));
    }
    return r->as_string();
}

}  // namespace

SsoResult<SsoSession> SsoProvider::handle_callback_with_state(std::string_view data, std::string_view expected_state,
                                                              const std::optional<std::string>& nonce) const {
    // Checking the state first refuses a callback from another login before its SAML assertion can
    // be recorded as used. The nonce goes only to the OIDC path.
    if (auto ok = check_callback_state(data, expected_state); !ok) return base::unexpected(std::move(ok.error()));
    if (protocol() == SsoProtocol::Saml2) {
        auto response = saml_response_member(data);
        if (!response) return base::unexpected(std::move(response.error()));
        return handle_saml_callback(*response);
    }
    return handle_callback(data, nonce);
}

bool SsoProvider::validate_session(const SsoSession& s) const {
    // A local test that does not ask the identity provider. The comparison is strict, so a session
    // expiring at 12:00:00 is already invalid at 12:00:00.
    return utc_now() < s.expires_at && !s.token.empty() && !s.user.user_id.empty();
}

// Each path returns an error; the protocol and the refresh token only decide which one, telling
// the caller whether to log in again or use refresh_session_async.
SsoResult<SsoSession> SsoProvider::refresh_session(const SsoSession& s) const {
    if (protocol() == SsoProtocol::Saml2) {
        return base::unexpected(
            SsoError(SsoError::Kind::Session, "SAML 2.0 does not support session refresh; re-authenticate via login_url()"));
    }
    if (!s.refresh_token) {
        return base::unexpected(SsoError(SsoError::Kind::Session, "cannot refresh OIDC session without a refresh token"));
    }
    return base::unexpected(SsoError(
        SsoError::Kind::Session,
        "synchronous refresh_session cannot perform the refresh_token grant: it requires a live call to the IdP token "
        "endpoint. Call refresh_session_async(...) (the 'sso-oidc-fetch' feature) for a real token-endpoint refresh. "
        "This path never fabricates a refreshed session by extending the local expiry."));
}

std::optional<std::string> SsoProvider::logout_url(const SsoSession& s) const {
    if (protocol() == SsoProtocol::Saml2) {
        if (!saml_ || !config_.metadata_url) return std::nullopt;
        return fmt::format("{}?SAMLRequest={}&RelayState=logout", *config_.metadata_url,
                           percent_encode_component(s.user.user_id));
    }
    if (!oidc_) return std::nullopt;
    auto url = oidc_->logout_url(s.id_token);
    // A handler error and a result without a URL both become nullopt, so the caller cannot tell
    // them apart.
    if (!url) return std::nullopt;
    return *url;
}

void SsoProvider::set_oidc_discovery(OidcDiscovery d) {
    if (oidc_) oidc_->set_discovery(std::move(d));
}

void SsoProvider::set_oidc_jwks(std::shared_ptr<const auth::jwt::JwksKeySet> jwks) {
    if (oidc_) oidc_->set_jwks(std::move(jwks));
}

SsoResult<std::string> SsoProvider::saml_metadata() const {
    if (protocol() == SsoProtocol::Oidc) {
        return base::unexpected(config_error("SP metadata is a SAML 2.0 concept; this provider is configured for OIDC"));
    }
    if (!saml_) return base::unexpected(no_saml());
    return saml_->sp_metadata();
}

}  // namespace vantiro::enterprise::sso
