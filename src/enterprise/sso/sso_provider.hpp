#pragma once
// Single sign-on through one identity provider: OpenID Connect (login URLs
// with state, PKCE and nonce; code exchange and refresh; ID tokens checked
// against a given or fetched key set) or SAML 2.0 (AuthnRequest URL, SP
// metadata, signed responses checked by our own verifier). A sign-on ends
// in an SsoSession whose user comes from the configured claim mapping.
//
// A provider is built valid or not at all and keeps no login state: the
// generated state, nonce and PKCE verifier go back to the caller, who hands
// them in again at callback time. Shared state: the OIDC key-set cache
// (keyed by key-set URL, its own lock, never held across a fetch) and the
// SAML replay cache (its own lock). Every operation may run on any thread;
// the two setters need the caller's exclusive access.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/jwt/jwks.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json_value.hpp"
#include "base/json/record.hpp"
#include "base/time/date_time.hpp"
#include "enterprise/errors.hpp"
#include "enterprise/sso/claims.hpp"
#include "enterprise/sso/saml_verifier.hpp"
#include "enterprise/sso/sso_encoding.hpp"

namespace vantiro::enterprise::sso {

template <class T>
using SsoResult = base::Result<T, SsoError>;

// "saml2"/"saml" and "oidc"/"openid_connect"/"openidconnect", any case.
SsoResult<SsoProtocol> parse_sso_protocol(std::string_view text);

struct SsoConfig {
    SsoProtocol protocol = SsoProtocol::Oidc;
    std::string provider_name;
    // OAuth client id (OIDC) or the SP entity ID (SAML).
    std::string client_id;
    // Required for OIDC; never handed back. HS* ID tokens verify with it only
    // when it is at least as long as the hash output.
    std::optional<std::string> client_secret;
    // SAML: the IdP single-sign-on URL, required. OIDC: kept, unused.
    std::optional<std::string> metadata_url;
    // "https://..." or "http://localhost..."; the SAML ACS URL.
    std::string redirect_uri;
    SsoAttributeMapping attribute_mapping;
    // Expected ID-token and assertion issuer; no check when absent.
    std::optional<std::string> issuer;
    // OIDC scopes; "openid", "profile", "email" when none are given.
    std::vector<std::string> scopes;
    // SAML: the IdP signing certificate (PEM), the only trust anchor.
    std::optional<std::string> idp_certificate_pem;
};

struct SsoSession {
    SsoUser user;
    std::string token;  // OIDC access token; SAML assertion ID
    base::DateTime expires_at;
    std::optional<std::string> idp_session_id;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
};

// --- OpenID Connect records -------------------------------------------------

struct OidcDiscovery {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> userinfo_endpoint;
    std::string jwks_uri;
    std::optional<std::string> end_session_endpoint;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> scopes_supported;
    std::vector<std::string> id_token_signing_alg_values_supported;

    static constexpr std::string_view json_name = "OidcDiscovery";
    static constexpr auto json_fields() {
        using base::json::field;
        using base::json::kDefault;
        using D = OidcDiscovery;
        return std::tuple{field("issuer", &D::issuer),
                          field("authorization_endpoint", &D::authorization_endpoint),
                          field("token_endpoint", &D::token_endpoint),
                          field("userinfo_endpoint", &D::userinfo_endpoint, kDefault),
                          field("jwks_uri", &D::jwks_uri),
                          field("end_session_endpoint", &D::end_session_endpoint, kDefault),
                          field("response_types_supported", &D::response_types_supported, kDefault),
                          field("scopes_supported", &D::scopes_supported, kDefault),
                          field("id_token_signing_alg_values_supported", &D::id_token_signing_alg_values_supported,
                                kDefault)};
    }
};

struct OidcTokenResponse {
    std::string access_token;
    std::string token_type;
    std::string id_token;  // empty when absent
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;

    static constexpr std::string_view json_name = "OIDCTokenResponse";
    static constexpr auto json_fields() {
        using base::json::field;
        using base::json::kDefault;
        using T = OidcTokenResponse;
        return std::tuple{field("access_token", &T::access_token),   field("token_type", &T::token_type),
                          field("id_token", &T::id_token, kDefault), field("refresh_token", &T::refresh_token, kDefault),
                          field("expires_in", &T::expires_in, kDefault), field("scope", &T::scope, kDefault)};
    }
};

// A verified ID token's payload.
struct OidcIdTokenClaims {
    std::string iss;
    std::string sub;
    std::vector<std::string> aud;  // one or several
    std::int64_t exp = 0;
    std::int64_t iat = 0;
    std::optional<std::string> nonce;
    std::optional<std::string> email;
    std::optional<bool> email_verified;
    std::optional<std::string> name;
    std::optional<std::string> given_name;
    std::optional<std::string> family_name;
    std::map<std::string, base::json::JsonValue> extra_claims;
};
// The payload JSON as a claims record, or the reader's message.
base::Result<OidcIdTokenClaims, std::string> read_id_token_claims(std::string_view json);
base::Result<OidcIdTokenClaims, std::string> id_token_claims_from(const base::json::JsonValue& doc);

class OidcHandler {
public:
    explicit OidcHandler(SsoConfig config) : config_(std::move(config)) {}

    void set_discovery(OidcDiscovery d) { discovery_ = std::move(d); }
    void set_jwks(std::shared_ptr<const auth::jwt::JwksKeySet> jwks) { jwks_ = std::move(jwks); }
    const std::optional<OidcDiscovery>& discovery() const { return discovery_; }
    const SsoConfig& config() const { return config_; }

    SsoResult<std::string> authorization_url(std::string_view state) const;
    SsoResult<std::string> authorization_url_with_pkce(std::string_view state, std::string_view challenge) const;
    SsoResult<std::string> authorization_url_with_nonce(std::string_view state, std::string_view nonce) const;
    SsoResult<std::string> authorization_url_with_pkce_and_nonce(std::string_view state, std::string_view challenge,
                                                                 std::string_view nonce) const;
    // The session's ID token is the hint; without one the hint is left out.
    SsoResult<std::optional<std::string>> logout_url(const std::optional<std::string>& id_token_hint) const;

    // With the configured key set only (never the network).
    SsoResult<OidcIdTokenClaims> verify_id_token(std::string_view token) const;
    SsoResult<base::Unit> check_id_token_claims(const OidcIdTokenClaims& c,
                                                const std::optional<std::string>& expected_nonce) const;
    // With the configured key set, else the cached or fetched one.
    boost::asio::awaitable<SsoResult<OidcIdTokenClaims>> verify_id_token_fetching(std::shared_ptr<async::Runtime> rt,
                                                                                 std::string token,
                                                                                 std::chrono::milliseconds timeout) const;

private:
    SsoResult<std::string> base_url(std::string_view state) const;
    SsoResult<base::Unit> check_advertised_algorithm(auth::jwt::Algorithm alg) const;
    SsoResult<OidcIdTokenClaims> verify_with_jwks(std::string_view token,
                                                  const std::shared_ptr<const auth::jwt::JwksKeySet>& set,
                                                  auth::jwt::Algorithm alg) const;
    SsoResult<OidcIdTokenClaims> verify_with_client_secret(std::string_view token, auth::jwt::Algorithm alg) const;
    std::shared_ptr<const auth::jwt::DecodingKey> decoding_key_for(
        const std::shared_ptr<const auth::jwt::JwksKeySet>& set, std::size_t index) const;
    boost::asio::awaitable<SsoResult<std::shared_ptr<const auth::jwt::JwksKeySet>>> cached_or_fetched_jwks(
        std::shared_ptr<async::Runtime> rt, std::chrono::milliseconds timeout) const;

    SsoConfig config_;
    std::optional<OidcDiscovery> discovery_;
    std::shared_ptr<const auth::jwt::JwksKeySet> jwks_;
    struct CacheEntry {
        std::string jwks_uri;
        std::shared_ptr<const auth::jwt::JwksKeySet> keys;
        std::chrono::steady_clock::time_point fetched_at;
    };
    // Verification keys built from the key set last used (held here, so its
    // address cannot be reused by another set while it is the key).
    mutable std::mutex keys_mu_;
    mutable std::shared_ptr<const auth::jwt::JwksKeySet> keys_set_;            // guarded by keys_mu_
    mutable std::vector<std::shared_ptr<const auth::jwt::DecodingKey>> keys_;  // guarded by keys_mu_
    mutable std::mutex cache_mu_;
    mutable std::optional<CacheEntry> cache_;  // guarded by cache_mu_
};

// --- SAML 2.0 ---------------------------------------------------------------

struct SamlAssertion {
    std::string assertion_id;
    std::string issuer;
    std::string name_id;
    std::optional<std::string> name_id_format;
    std::vector<std::string> audiences;
    std::optional<base::DateTime> not_before;
    std::optional<base::DateTime> not_on_or_after;
    std::optional<std::string> session_index;
    base::DateTime issue_instant;
    std::map<std::string, std::vector<std::string>> attributes;
    bool signature_verified = false;
};

class SamlHandler {
public:
    static constexpr std::int64_t k_clock_skew_secs = 120;
    // Accepted assertion IDs kept for replay detection, at most.
    static constexpr std::size_t k_replay_capacity = 65'536;

    explicit SamlHandler(SsoConfig config) : config_(std::move(config)) {}
    const SsoConfig& config() const { return config_; }

    SsoResult<std::string> login_url(std::string_view state) const;
    std::string sp_metadata() const;
    // Bounds, decodes, verifies, checks issuer, audience, validity and
    // replay, and records the assertion as used.
    SsoResult<SamlAssertion> accept_response(std::string_view callback_data) const;
    SsoResult<base::Unit> validate_assertion(const SamlAssertion& a) const;

private:
    SsoResult<base::Unit> record_first_use(const SamlAssertion& a) const;

    SsoConfig config_;
    mutable std::mutex replay_mu_;
    mutable std::map<std::string, base::DateTime> used_ids_;  // guarded by replay_mu_
};

ClaimsView saml_claims_view(const SamlAssertion& a);
SsoSession saml_session(const SamlAssertion& a, SsoUser user);

// --- the provider -------------------------------------------------------------

struct LoginUrl {
    std::string url;
    std::string state;
    std::optional<std::string> code_verifier;
    std::optional<std::string> nonce;
};

class SsoProvider {
public:
    static SsoResult<std::unique_ptr<SsoProvider>> create(SsoConfig config);

    SsoProtocol protocol() const { return config_.protocol; }
    const std::string& provider_name() const { return config_.provider_name; }
    const SsoConfig& config() const { return config_; }

    SsoResult<LoginUrl> login_url() const;
    SsoResult<std::string> login_url_with_state(std::string_view state) const;
    SsoResult<LoginUrl> login_url_with_pkce() const;
    SsoResult<std::string> login_url_with_state_and_nonce(std::string_view state, std::string_view nonce) const;
    SsoResult<LoginUrl> login_url_with_generated_state_and_nonce() const;
    SsoResult<LoginUrl> login_url_with_pkce_and_nonce() const;

    // OIDC: a pre-fetched token response (no exchange); SAML: the response.
    SsoResult<SsoSession> handle_callback(std::string_view data, const std::optional<std::string>& nonce) const;
    // The CSRF check: the callback JSON's "state" against the expected one.
    SsoResult<base::Unit> check_callback_state(std::string_view data, std::string_view expected_state) const;
    // The state check, then the callback. For SAML the data is a JSON object
    // whose "state" is the RelayState and whose "SAMLResponse" is the response.
    SsoResult<SsoSession> handle_callback_with_state(std::string_view data, std::string_view expected_state,
                                                     const std::optional<std::string>& nonce) const;
    boost::asio::awaitable<SsoResult<SsoSession>> handle_callback_async(std::shared_ptr<async::Runtime> rt,
                                                                        std::string data, std::string expected_state,
                                                                        std::optional<std::string> nonce,
                                                                        std::optional<std::string> code_verifier,
                                                                        std::chrono::milliseconds timeout) const;
    boost::asio::awaitable<SsoResult<SsoSession>> refresh_session_async(std::shared_ptr<async::Runtime> rt,
                                                                        SsoSession session,
                                                                        std::chrono::milliseconds timeout) const;

    bool validate_session(const SsoSession& s) const;
    SsoResult<SsoSession> refresh_session(const SsoSession& s) const;
    std::optional<std::string> logout_url(const SsoSession& s) const;

    void set_oidc_discovery(OidcDiscovery d);
    void set_oidc_jwks(std::shared_ptr<const auth::jwt::JwksKeySet> jwks);
    SsoResult<std::string> saml_metadata() const;

    // The handlers, for the tests and the Python layer.
    const OidcHandler* oidc() const { return oidc_.get(); }
    const SamlHandler* saml() const { return saml_.get(); }

private:
    explicit SsoProvider(SsoConfig c) : config_(std::move(c)) {}
    SsoResult<SsoSession> handle_saml_callback(std::string_view response) const;
    SsoResult<SsoSession> finish_oidc(const OidcTokenResponse& tokens, const OidcIdTokenClaims& claims) const;
    boost::asio::awaitable<SsoResult<SsoSession>> finish_oidc_login(std::shared_ptr<async::Runtime> rt,
                                                                    OidcTokenResponse tokens,
                                                                    std::optional<std::string> nonce,
                                                                    std::chrono::milliseconds timeout) const;

    SsoConfig config_;
    std::unique_ptr<OidcHandler> oidc_;
    std::unique_ptr<SamlHandler> saml_;
};

// Posts the form to the token endpoint (guarded: HTTPS, connect-time address
// check, no redirects, 1 MiB body cap) and reads the token response.
boost::asio::awaitable<SsoResult<OidcTokenResponse>> post_token_request(
    std::shared_ptr<async::Runtime> rt, std::string endpoint, std::vector<std::pair<std::string, std::string>> form,
    std::chrono::milliseconds timeout);

// The form body of the WHATWG URL standard (space as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace vantiro::enterprise::sso
