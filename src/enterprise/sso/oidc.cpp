// The OpenID Connect relying party: authorization and logout URLs, the
// callback, the token endpoint (code and refresh grants), ID-token
// verification and the guarded key-set fetch.
#include <fmt/format.h>

#include "auth/jwt/token.hpp"
#include "base/crypto/secret.hpp"
#include "base/diag/event.hpp"
#include "base/http/form_urlencoded.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "enterprise/sso/jwks_fetch_guard.hpp"
#include "enterprise/sso/sso_provider.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {

namespace {

using auth::jwt::Algorithm;
using base::json::JsonValue;
namespace jwt = auth::jwt;

// Allowed clock difference in seconds, applied by check_registered and again by
// check_id_token_claims. A token with exp=1000 is accepted up to now=1060 and refused from 1061.
constexpr std::int64_t k_leeway_secs = 60;
// An entry is reused while it is strictly younger than this, so a key set is fetched at most 300
// seconds before its use from the cache.
constexpr auto k_jwks_cache_age = std::chrono::seconds(300);
// Used in error texts only. The limit itself is max_response_bytes in build_guarded_idp_client,
// and the two must stay equal for the messages to be right.
constexpr std::size_t k_max_body_bytes = 1'048'576;
constexpr std::string_view k_no_discovery = "OIDC discovery document not loaded; call set_discovery() or fetch_discovery()";

SsoError err(SsoError::Kind k, std::string m) { return SsoError(k, std::move(m)); }
SsoError config_error(std::string m) { return err(SsoError::Kind::Configuration, std::move(m)); }
SsoError token_error(std::string m) { return err(SsoError::Kind::Token, std::move(m)); }
SsoError auth_failed(std::string m) { return err(SsoError::Kind::Authentication, std::move(m)); }
SsoError unavailable(std::string m) { return err(SsoError::Kind::ProviderUnavailable, std::move(m)); }

std::int64_t now_secs() { return utc_now().secs; }

// The registered-claim checks the verifier applies after the signature, in
// the token layer's own terms.
std::optional<jwt::JwtError> check_registered(const JsonValue& payload, const SsoConfig& config) {
    using K = jwt::JwtError::Kind;
    const std::int64_t now = now_secs();
    // Despite its name this yields a double, so fractional times can be compared here. An absent
    // or non-numeric value gives nullopt, which makes an exp sent as a string count as missing.
    auto int_of = [](const JsonValue* v) -> std::optional<double> {
        if (v == nullptr || v->kind() != JsonValue::Kind::Number) return std::nullopt;
        return v->as_number().as_f64();
    };
    auto exp = int_of(payload.find("exp"));
    if (!exp) return jwt::JwtError(K::MissingRequiredClaim, "exp");
    if (*exp < static_cast<double>(now - k_leeway_secs)) return jwt::JwtError(K::ExpiredSignature);
    // nbf is optional. With now=1000, an nbf of 1060 passes and 1061 is refused.
    if (auto nbf = int_of(payload.find("nbf")); nbf && *nbf > static_cast<double>(now + k_leeway_secs)) {
        return jwt::JwtError(K::ImmatureSignature);
    }
    const JsonValue* aud = payload.find("aud");
    // The audience may be one string or an array in which a single match is enough. Non-string
    // elements are passed over here; id_token_claims_from later refuses an array that contains
    // one.
    bool aud_ok = false;
    if (aud != nullptr && aud->kind() == JsonValue::Kind::String) aud_ok = aud->as_string() == config.client_id;
    if (aud != nullptr && aud->kind() == JsonValue::Kind::Array) {
        for (const auto& a : aud->as_array()) {
            if (a.kind() == JsonValue::Kind::String && a.as_string() == config.client_id) aud_ok = true;
        }
    }
    if (aud == nullptr) return jwt::JwtError(K::MissingRequiredClaim, "aud");
    if (!aud_ok) return jwt::JwtError(K::InvalidAudience);
    // The issuer is compared only when one is configured, and then byte for byte, so a trailing
    // slash on one side makes it fail.
    if (config.issuer) {
        const JsonValue* iss = payload.find("iss");
        if (iss == nullptr) return jwt::JwtError(K::MissingRequiredClaim, "iss");
        if (iss->kind() != JsonValue::Kind::String || iss->as_string() != *config.issuer) {
            return jwt::JwtError(K::InvalidIssuer);
        }
    }
    return std::nullopt;
}

// Signature, registered claims, then the claims record. The error texts
// carry the token layer's description.
base::Result<OidcIdTokenClaims, jwt::JwtError> verify_and_read(std::string_view token, const jwt::DecodingKey& key,
                                                               Algorithm alg, const SsoConfig& config) {
    // The signature comes first: the payload is neither parsed nor judged until it has verified
    // under the given key and algorithm.
    auto payload = jwt::verify_signature(token, key, alg);
    if (!payload) return base::unexpected(std::move(payload.error()));
    auto value = base::json::from_json<JsonValue>(*payload);
    if (!value || value->kind() != JsonValue::Kind::Object) {
        // Covers two cases, text that is not JSON and JSON that is not an object. Only the first
        // has a parser error to pass on.
        return base::unexpected(jwt::JwtError(jwt::JwtError::Kind::Json, value ? "expected a JSON object" : value.error().to_string()));
    }
    // Runs before the record is built, so an expired token is reported as expired even when
    // another claim has the wrong type.
    if (auto e = check_registered(*value, config)) return base::unexpected(std::move(*e));
    auto claims = id_token_claims_from(*value);
    if (!claims) return base::unexpected(jwt::JwtError(jwt::JwtError::Kind::Json, claims.error()));
    return std::move(*claims);
}

// Gives the form ["RS256", "ES256"], and [] for an empty list.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += items[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

// --- claims record ----------------------------------------------------------

base::Result<OidcIdTokenClaims, std::string> read_id_token_claims(std::string_view json) {
    // Only parses and checks types. It verifies no signature, expiry, issuer or audience.
    auto v = base::json::from_json<JsonValue>(json);
    if (!v) return base::unexpected(v.error().to_string());
    return id_token_claims_from(*v);
}

// Builds the typed record in stages: duplicate keys, required keys, typed fields, and last the
// remaining claims. The first problem ends the call with a message and the half-filled record is
// dropped. Claim values are not judged here; a past exp is read like a future one.
base::Result<OidcIdTokenClaims, std::string> id_token_claims_from(const JsonValue& doc) {
    const JsonValue* v = &doc;
    if (v->kind() != JsonValue::Kind::Object) return base::unexpected(std::string("invalid type: expected struct OIDCIdTokenClaims"));
    OidcIdTokenClaims c;
    std::map<std::string, int> seen;
    for (const auto& [k, _] : v->as_object()) {
        // The object can hold a key more than once. A repeated claim with a field of its own is
        // refused, since it would be unclear which value counts. Other repeated keys are let
        // through, and the last value wins when they reach extra_claims.
        if (++seen[k] > 1 && (k == "iss" || k == "sub" || k == "aud" || k == "exp" || k == "iat" || k == "nonce" ||
                              k == "email" || k == "email_verified" || k == "name" || k == "given_name" ||
                              k == "family_name")) {
            return base::unexpected(fmt::format("duplicate field `{}`", k));
        }
    }
    // Must stay ahead of the readers below: text and integer dereference what find returns without
    // a null check and rely on these five keys being present.
    for (const char* required : {"iss", "sub", "aud", "exp", "iat"}) {
        if (v->find(required) == nullptr) return base::unexpected(fmt::format("missing field `{}`", required));
    }
    // The three readers share one convention: they return an error text on failure and nullopt on
    // success, with the value stored through out.
    auto text = [&](const char* key, std::string& out) -> std::optional<std::string> {
        const JsonValue* x = v->find(key);
        if (x->kind() != JsonValue::Kind::String) return fmt::format("invalid type for `{}`, expected a string", key);
        out = x->as_string();
        return std::nullopt;
    };
    auto opt_text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
        const JsonValue* x = v->find(key);
        // JSON null counts the same as an absent claim, so out stays empty in both cases.
        if (x == nullptr || x->is_null()) return std::nullopt;
        if (x->kind() != JsonValue::Kind::String) return fmt::format("invalid type for `{}`, expected a string", key);
        out = x->as_string();
        return std::nullopt;
    };
    auto integer = [&](const char* key, std::int64_t& out) -> std::optional<std::string> {
        const JsonValue* x = v->find(key);
        if (x->kind() != JsonValue::Kind::Number) return fmt::format("invalid type for `{}`, expected i64", key);
        const auto& n = x->as_number();
        // The number may be held signed or unsigned. An unsigned value is taken only up to
        // INT64_MAX, since a larger one would change its sign in the cast; whatever fits neither
        // branch is an error.
        if (n.kind == base::json::Number::Kind::I64) out = n.i;
        else if (n.kind == base::json::Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(n.u);
        else return fmt::format("invalid value for `{}`, expected i64", key);
        return std::nullopt;
    };
    // The braced list runs both readers, left to right, before the loop starts. The loop then
    // returns the first error in that order.
    for (auto e : {text("iss", c.iss), text("sub", c.sub)}) {
        if (e) return base::unexpected(std::move(*e));
    }
    const JsonValue* aud = v->find("aud");
    if (aud->kind() == JsonValue::Kind::String) {
        // A single string becomes a list of one, so later code deals with one shape. An empty
        // array is accepted here because all_of holds for it, but it cannot contain the client id
        // and so fails the audience checks.
        c.aud.push_back(aud->as_string());
    } else if (aud->kind() == JsonValue::Kind::Array &&
               std::all_of(aud->as_array().begin(), aud->as_array().end(),
                           [](const JsonValue& a) { return a.kind() == JsonValue::Kind::String; })) {
        for (const auto& a : aud->as_array()) c.aud.push_back(a.as_string());
    } else {
        return base::unexpected(std::string("data did not match any variant of untagged enum OIDCAudience"));
    }
    // exp and iat are required and go through integer; the others may be absent or null. As above,
    // every reader has run before the first error is looked at.
    for (auto e : {integer("exp", c.exp), integer("iat", c.iat), opt_text("nonce", c.nonce), opt_text("email", c.email),
                   opt_text("name", c.name), opt_text("given_name", c.given_name),
                   opt_text("family_name", c.family_name)}) {
        if (e) return base::unexpected(std::move(*e));
    }
    if (const JsonValue* ev = v->find("email_verified"); ev != nullptr && !ev->is_null()) {
        if (ev->kind() != JsonValue::Kind::Bool) return base::unexpected(std::string("invalid type for `email_verified`, expected a boolean"));
        c.email_verified = ev->as_bool();
    }
    // Must name the same keys as the duplicate check above. A claim given its own field but left
    // out of this list would also turn up in extra_claims.
    static constexpr std::array<std::string_view, 11> named = {"iss",   "sub",  "aud",        "exp",        "iat",
                                                               "nonce", "email", "email_verified", "name", "given_name",
                                                               "family_name"};
    for (const auto& [k, val] : v->as_object()) {
        // Unknown claims keep their JSON value unchanged, so attribute mappings can reach into
        // nested objects such as "realm.roles".
        if (std::find(named.begin(), named.end(), k) == named.end()) c.extra_claims.insert_or_assign(k, val);
    }
    return c;
}

// --- URLs -------------------------------------------------------------------

SsoResult<std::string> OidcHandler::base_url(std::string_view state) const {
    if (!discovery_) return base::unexpected(config_error(std::string(k_no_discovery)));
    std::string scope;
    // Scopes are joined with single spaces, so {"openid", "email"} becomes "openid email" before
    // it is encoded.
    for (const auto& s : config_.scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    // The default applies only when no scopes are configured; a configured list is sent exactly as
    // it stands, with nothing added.
    if (config_.scopes.empty()) scope = "openid profile email";
    // The endpoint goes in as the discovery document gives it, while each variable value is
    // percent-encoded so that it stays within its own parameter. The other URL builders append
    // with '&' and rely on the query that is started here.
    std::string url = fmt::format("{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}",
                                  discovery_->authorization_endpoint, percent_encode_component(config_.client_id),
                                  percent_encode_component(config_.redirect_uri), percent_encode_component(scope),
                                  percent_encode_component(state));
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso::oidc", "generated OIDC authorization URL",
                  diag::str("provider", config_.provider_name));
    return url;
}

SsoResult<std::string> OidcHandler::authorization_url(std::string_view state) const { return base_url(state); }

// Takes the finished S256 challenge, not the verifier. The caller keeps the verifier and hands it
// to handle_callback_async for the code exchange.
SsoResult<std::string> OidcHandler::authorization_url_with_pkce(std::string_view state, std::string_view challenge) const {
    auto url = base_url(state);
    if (url) *url += fmt::format("&code_challenge={}&code_challenge_method=S256", percent_encode_component(challenge));
    return url;
}

// The caller must keep the nonce and pass the same value to the callback, where
// check_id_token_claims compares it with the one in the ID token.
SsoResult<std::string> OidcHandler::authorization_url_with_nonce(std::string_view state, std::string_view nonce) const {
    auto url = base_url(state);
    if (url) *url += "&nonce=" + percent_encode_component(nonce);
    return url;
}

SsoResult<std::string> OidcHandler::authorization_url_with_pkce_and_nonce(std::string_view state,
                                                                          std::string_view challenge,
                                                                          std::string_view nonce) const {
    auto url = authorization_url_with_pkce(state, challenge);
    if (url) *url += "&nonce=" + percent_encode_component(nonce);
    return url;
}

// Has three outcomes: an error without a discovery document, an empty optional when the provider
// names no end-session endpoint, and otherwise the URL. Callers must tell the empty optional apart
// from a failure.
SsoResult<std::optional<std::string>> OidcHandler::logout_url(const std::optional<std::string>& id_token_hint) const {
    if (!discovery_) return base::unexpected(config_error(std::string(k_no_discovery)));
    if (!discovery_->end_session_endpoint) return std::optional<std::string>();
    std::string url = *discovery_->end_session_endpoint + "?";
    // The hint brings its own trailing '&', so the redirect parameter can follow in the same form
    // with or without it.
    if (id_token_hint) url += "id_token_hint=" + percent_encode_component(*id_token_hint) + "&";
    url += "post_logout_redirect_uri=" + percent_encode_component(config_.redirect_uri);
    return std::optional<std::string>(std::move(url));
}

// --- ID tokens ----------------------------------------------------------------

SsoResult<base::Unit> OidcHandler::check_advertised_algorithm(Algorithm alg) const {
    // Without a discovery document, or with an empty list, there is nothing to compare with and
    // the algorithm passes. The limits in the verify methods still apply.
    if (!discovery_ || discovery_->id_token_signing_alg_values_supported.empty()) return base::Unit{};
    const auto& list = discovery_->id_token_signing_alg_values_supported;
    if (std::find(list.begin(), list.end(), jwt::algorithm_name(alg)) != list.end()) return base::Unit{};
    return base::unexpected(token_error(fmt::format(
        "ID token algorithm {} is not advertised by the IdP (id_token_signing_alg_values_supported = {}); rejecting to "
        "prevent an algorithm-confusion downgrade",
        jwt::algorithm_name(alg), quoted_list(list))));
}

// Requires config_.client_secret to be set, as it is dereferenced unchecked; verify_id_token tests
// for it before calling.
SsoResult<OidcIdTokenClaims> OidcHandler::verify_with_client_secret(std::string_view token, Algorithm alg) const {
    if (!jwt::is_hmac(alg)) {
        return base::unexpected(
            token_error(fmt::format("HMAC verification requires an HS* algorithm, got {}", jwt::algorithm_name(alg))));
    }
    // A secret shorter than the hash output (an empty one included) lets
    // anyone who guesses it mint ID tokens.
    const std::size_t need = base::crypto::digest_size(jwt::hmac_digest(alg));
    // The minimum follows the digest: HS256 needs 32 bytes and HS512 needs 64, so a 40-byte secret
    // works for the first and is refused for the second.
    if (config_.client_secret->size() < need) {
        return base::unexpected(token_error(fmt::format(
            "{} ID token verification requires a client_secret of at least {} bytes; refusing a shorter secret",
            jwt::algorithm_name(alg), need)));
    }
    // The secret's bytes are used as they stand, with no decoding, so a secret written in base64
    // counts with its encoded length.
    const auto key = jwt::DecodingKey::hmac(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(config_.client_secret->data()), config_.client_secret->size()));
    auto claims = verify_and_read(token, key, alg, config_);
    if (!claims) return base::unexpected(token_error("ID token verification failed: " + claims.error().to_string()));
    return std::move(*claims);
}

// Selects the key by the token's kid, checks that it suits alg, and only then verifies. keys must
// not be null. alg comes from the caller, who has read it from the same token's header.
SsoResult<OidcIdTokenClaims> OidcHandler::verify_with_jwks(std::string_view token,
                                                           const std::shared_ptr<const jwt::JwksKeySet>& keys,
                                                           Algorithm alg) const {
    const jwt::JwksKeySet& set = *keys;
    using A = Algorithm;
    // Checked here too, so the rule holds for both callers and does not depend on how they route.
    // A public key must never serve as an HMAC secret.
    if (jwt::is_hmac(alg) || alg == A::EdDSA) {
        return base::unexpected(token_error(fmt::format(
            "ID token algorithm {} is not an allow-listed asymmetric algorithm; HMAC (HS*) and 'none' are rejected on "
            "the JWKS path to prevent algorithm-confusion attacks",
            jwt::algorithm_name(alg))));
    }
    auto header = jwt::decode_header(token);
    if (!header) return base::unexpected(token_error("ID token header parse failed: " + header.error().to_string()));
    if (!header->kid) return base::unexpected(token_error("ID token header has no 'kid'; cannot select a JWKS verification key"));
    const jwt::Jwk* key = nullptr;
    // The first key with the same kid wins, and keys without a kid are never chosen. There is no
    // fallback that tries the remaining keys.
    for (const auto& k : set.keys) {
        if (k.kid && *k.kid == *header->kid) {
            key = &k;
            break;
        }
    }
    if (key == nullptr) {
        return base::unexpected(token_error(
            fmt::format("no JWKS key matches kid '{}' (key rotation? re-fetch the JWKS and retry)", *header->kid)));
    }
    // The chosen key must suit the algorithm before it is used, because a matching kid says
    // nothing about the key's type.
    if (auto fits = jwt::check_jwk_for_algorithm(*key, alg); !fits) {
        return base::unexpected(token_error(fits.error().text()));
    }
    // key points into set.keys, so the subtraction gives its index. This holds only because
    // decoding_key_for receives the same key set.
    auto decoding = decoding_key_for(keys, static_cast<std::size_t>(key - set.keys.data()));
    if (!decoding) {
        return base::unexpected(token_error(
            fmt::format("failed to build decoding key from JWK '{}': {}", *header->kid, "unusable key parameters")));
    }
    auto claims = verify_and_read(token, *decoding, alg, config_);
    if (!claims) return base::unexpected(id_token_verification_error(claims.error()));
    return std::move(*claims);
}

// Building a key from its parameters costs more than a verification: the
// keys of the key set last used are kept (the set itself is immutable).
std::shared_ptr<const jwt::DecodingKey> OidcHandler::decoding_key_for(const std::shared_ptr<const jwt::JwksKeySet>& set,
                                                                       std::size_t index) const {
    // The lock covers both the change of key set and the filling of a slot, since concurrent
    // verifications share keys_set_ and keys_.
    std::lock_guard lock(keys_mu_);
    // Sets are compared by pointer, not by content. keys_set_ holds a reference to the set, so its
    // address cannot be reused by another set while the kept keys belong to it. A new set resets
    // every slot to null.
    if (keys_set_ != set) {
        keys_set_ = set;
        keys_.assign(set->keys.size(), nullptr);
    }
    // Keys are built on first use. If building fails the slot stays null, the caller reports the
    // key as unusable, and the next call tries again.
    if (!keys_[index]) {
        if (auto k = jwt::decoding_key_from_jwk(set->keys[index])) {
            keys_[index] = std::make_shared<const jwt::DecodingKey>(std::move(*k));
        }
    }
    // Returns a shared pointer, so a verification in progress keeps its key even if another thread
    // switches to a new set.
    return keys_[index];
}

// Routes by the algorithm in the token's header: HS* goes to the client secret, EdDSA is refused,
// and the rest go to the configured key set. The header is unverified at this point, so it selects
// a path but proves nothing; the signature check on that path decides.
SsoResult<OidcIdTokenClaims> OidcHandler::verify_id_token(std::string_view token) const {
    auto header = jwt::decode_header(token);
    if (!header) return base::unexpected(token_error("ID token header parse failed: " + header.error().to_string()));
    const Algorithm alg = header->alg;
    if (auto ok = check_advertised_algorithm(alg); !ok) return base::unexpected(std::move(ok.error()));
    if (jwt::is_hmac(alg)) {
        if (!config_.client_secret) return base::unexpected(config_error("HS* ID token requires a configured client_secret"));
        return verify_with_client_secret(token, alg);
    }
    if (alg == Algorithm::EdDSA) {
        return base::unexpected(token_error(
            "ID token algorithm EdDSA is not supported for verification (allow-listed: HS256/384/512, RS256/384/512, "
            "PS256/384/512, ES256/384; 'none' is rejected)"));
    }
    // This method never fetches. Without a key set already in place the asymmetric algorithms end
    // here, and verify_id_token_fetching is the variant that can obtain one.
    if (!jwks_) return base::unexpected(missing_jwks_error(alg));
    return verify_with_jwks(token, jwks_, alg);
}

// Adds a key fetch to verify_id_token for the one case that needs it, an asymmetric algorithm with
// no configured key set. The token is taken by value because the coroutine still reads it after
// suspending.
boost::asio::awaitable<SsoResult<OidcIdTokenClaims>> OidcHandler::verify_id_token_fetching(
    std::shared_ptr<async::Runtime> rt, std::string token, std::chrono::milliseconds timeout) const {
    auto header = jwt::decode_header(token);
    if (!header) co_return base::unexpected(token_error("ID token header parse failed: " + header.error().to_string()));
    const Algorithm alg = header->alg;
    // These cases need no network: HMAC uses the secret, EdDSA is refused, and a configured key
    // set takes precedence over a fetched one.
    if (jwt::is_hmac(alg) || alg == Algorithm::EdDSA || jwks_) co_return verify_id_token(token);
    // verify_id_token is bypassed on this path, so its algorithm check is repeated here, ahead of
    // the fetch, to spare a request for a token that would be refused anyway.
    if (auto ok = check_advertised_algorithm(alg); !ok) co_return base::unexpected(std::move(ok.error()));
    auto set = co_await cached_or_fetched_jwks(std::move(rt), timeout);
    if (!set) co_return base::unexpected(std::move(set.error()));
    co_return verify_with_jwks(token, *set, alg);
}

// Returns the cached key set while it is fresh, otherwise validates the URL, fetches, parses and
// stores. URL and client problems keep their own error, transport and status failures become
// ProviderUnavailable, and an oversized or unreadable body becomes a Token error.
boost::asio::awaitable<SsoResult<std::shared_ptr<const jwt::JwksKeySet>>> OidcHandler::cached_or_fetched_jwks(
    std::shared_ptr<async::Runtime> rt, std::chrono::milliseconds timeout) const {
    using Out = SsoResult<std::shared_ptr<const jwt::JwksKeySet>>;
    if (!discovery_) co_return Out(base::unexpected(config_error(std::string(k_no_discovery))));
    // Copied, because the same text is needed after the suspension, both for the messages and as
    // the key of the cache entry.
    const std::string uri = discovery_->jwks_uri;
    {
        // A key set fetched from another URL (an earlier discovery document)
        // is never used for this one.
        std::lock_guard lock(cache_mu_);
        // The lock is released before the request is sent, so it is never held across a co_await.
        // Two coroutines that both miss may therefore both fetch, and the later one to finish
        // replaces the entry. The age uses the steady clock, so changes to the system time do not
        // affect it.
        if (cache_ && cache_->jwks_uri == uri && std::chrono::steady_clock::now() - cache_->fetched_at < k_jwks_cache_age) {
            co_return Out(cache_->keys);
        }
    }
    // Loopback is refused here without exception. A cache hit skips this step because an entry is
    // stored only after its URL has passed.
    if (auto ok = validate_jwks_uri(uri, false); !ok) co_return Out(base::unexpected(std::move(ok.error())));
    auto client = build_jwks_http_client(rt, timeout);
    if (!client) co_return Out(base::unexpected(std::move(client.error())));
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso", "auto-fetching OIDC JWKS from discovery jwks_uri");
    base::http::HttpRequest req;
    req.url = uri;
    auto resp = co_await (*client)->send(std::move(req));
    if (!resp) {
        if (resp.error().kind == base::http::HttpError::Kind::TooLarge) {
            co_return Out(base::unexpected(token_error(fmt::format("JWKS response body exceeds the {}-byte cap", k_max_body_bytes))));
        }
        co_return Out(base::unexpected(unavailable(fmt::format("JWKS fetch from '{}' failed: {}", uri, resp.error().message))));
    }
    // Redirects land here too: the client does not follow them, so a 302 is reported as a failed
    // fetch.
    if (resp->status < 200 || resp->status > 299) {
        co_return Out(base::unexpected(unavailable(fmt::format("JWKS fetch from '{}' returned HTTP {}", uri, resp->status))));
    }
    if (!base::is_valid_utf8(resp->body)) {
        co_return Out(base::unexpected(token_error("JWKS response body is not valid UTF-8: invalid utf-8 sequence")));
    }
    auto set = jwt::parse_jwks(resp->body);
    if (!set) co_return Out(base::unexpected(token_error(set.error().text())));
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso", "auto-fetched OIDC JWKS (SSRF-guarded)",
                  diag::uint("keys", (*set)->keys.size()));
    {
        // Only a parsed key set is stored. A failed fetch leaves the earlier entry as it was, and
        // the next call tries again.
        std::lock_guard lock(cache_mu_);
        cache_ = CacheEntry{uri, *set, std::chrono::steady_clock::now()};
    }
    co_return Out(*set);
}

// Second pass over claims whose signature is already verified. It adds the nonce and issued-at
// checks and repeats issuer, audience and expiry on the typed record. Its failures are
// Authentication errors, where the verify methods report Token errors. Callers run it after
// verification and before a session is built.
SsoResult<base::Unit> OidcHandler::check_id_token_claims(const OidcIdTokenClaims& c,
                                                         const std::optional<std::string>& expected_nonce) const {
    // Without an expected nonce the token's own nonce is not looked at. A refresh uses this, as it
    // has no login request to match.
    if (expected_nonce) {
        if (!c.nonce) {
            return base::unexpected(auth_failed(
                "ID token is missing the 'nonce' claim but a nonce was expected (OIDC replay defense); rejecting callback"));
        }
        // ct_equal compares in constant time, so the duration does not tell how much of the nonce
        // matched.
        if (!base::crypto::ct_equal(*c.nonce, *expected_nonce)) {
            return base::unexpected(auth_failed(
                "OIDC nonce mismatch: ID token nonce does not match the expected per-login nonce (possible id_token "
                "replay/injection); rejecting callback"));
        }
    }
    if (config_.issuer && c.iss != *config_.issuer) {
        return base::unexpected(
            auth_failed(fmt::format("ID token issuer mismatch: expected '{}', got '{}'", *config_.issuer, c.iss)));
    }
    if (std::find(c.aud.begin(), c.aud.end(), config_.client_id) == c.aud.end()) {
        return base::unexpected(auth_failed(fmt::format("ID token audience does not contain client_id '{}'", config_.client_id)));
    }
    const std::int64_t now = now_secs();
    if (c.exp < now - k_leeway_secs) {
        return base::unexpected(auth_failed(fmt::format("ID token has expired (exp={}, now={})", c.exp, now)));
    }
    // iat may lie ahead by the leeway at most: with now=1000, 1060 passes while 1061 is logged and
    // refused.
    if (c.iat > now + k_leeway_secs) {
        log_id_token_issued_in_future(c.iat, now);
        return base::unexpected(auth_failed(fmt::format("ID token issued-at is in the future (iat={}, now={})", c.iat, now)));
    }
    return base::Unit{};
}

// --- callback, token endpoint, sessions -------------------------------------

namespace {

// parse_oidc_callback fills either code or tokens, never both, so a caller that finds tokens empty
// may dereference code. state is kept only beside a code.
struct OidcCallback {
    std::optional<std::string> code;  // the Code variant
    std::optional<std::string> state;
    std::optional<OidcTokenResponse> tokens;  // the Tokens variant
};

// Sorts the callback JSON into an error, a token response or an authorization code, in that order.
// It does not compare the state with the expected one; handle_callback_async does that before
// calling.
SsoResult<OidcCallback> parse_oidc_callback(std::string_view data) {
    auto v = base::json::from_json<JsonValue>(data);
    if (!v) return base::unexpected(auth_failed("failed to parse OIDC callback data as JSON: " + v.error().to_string()));
    auto as_tokens = [&]() -> SsoResult<OidcCallback> {
        // Reads the original text a second time, now into the token record, whose reader applies
        // its own field rules.
        auto t = base::json::from_json<OidcTokenResponse>(data);
        if (!t) return base::unexpected(auth_failed("failed to parse token response: " + t.error().to_string()));
        return OidcCallback{std::nullopt, std::nullopt, std::move(*t)};
    };
    if (v->kind() == JsonValue::Kind::Object) {
        // Looked at first, so a callback that carries both an error and a code counts as refused
        // by the provider.
        if (const JsonValue* e = v->find("error"); e != nullptr && e->kind() == JsonValue::Kind::String) {
            const JsonValue* d = v->find("error_description");
            return base::unexpected(auth_failed(
                fmt::format("IdP returned error: {}: {}", e->as_string(),
                            d != nullptr && d->kind() == JsonValue::Kind::String ? d->as_string() : "no description")));
        }
        // An id_token alone marks a token response. When a code is present as well, the code is
        // used and the tokens in the callback are ignored.
        if (v->find("id_token") != nullptr && v->find("code") == nullptr) return as_tokens();
        const JsonValue* code = v->find("code");
        if (code == nullptr || code->kind() != JsonValue::Kind::String) {
            return base::unexpected(auth_failed("OIDC callback missing 'code' field"));
        }
        OidcCallback cb;
        cb.code = code->as_string();
        if (const JsonValue* s = v->find("state"); s != nullptr && s->kind() == JsonValue::Kind::String) cb.state = s->as_string();
        return cb;
    }
    // JSON that is not an object is left to the token record's reader to judge.
    return as_tokens();
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& form) {
    std::vector<base::http::FormPair> pairs(form.begin(), form.end());
    std::string out;
    base::http::append_form_pairs(out, pairs);
    return out;
}

// Sends one form to the token endpoint and sorts the answer. A 2xx body must parse as a token
// response. Otherwise a JSON object with a string "error" means the provider refused the grant and
// gives Authentication, and whatever remains gives ProviderUnavailable. A 400 with an OAuth2 error
// is thus told apart from a 502 with an HTML page. Both the code exchange and the refresh go
// through here.
boost::asio::awaitable<SsoResult<OidcTokenResponse>> post_token_request(
    std::shared_ptr<async::Runtime> rt, std::string endpoint, std::vector<std::pair<std::string, std::string>> form,
    std::chrono::milliseconds timeout) {
    using Out = SsoResult<OidcTokenResponse>;
    // The endpoint comes from a remote document: the same guard as the key-set
    // fetch (HTTPS, no metadata or private hosts, connect-time address check).
    if (auto ok = validate_idp_endpoint(endpoint, "token request", "token_endpoint", false); !ok) {
        co_return Out(base::unexpected(std::move(ok.error())));
    }
    auto client = build_guarded_idp_client(rt, timeout, "token");
    if (!client) co_return Out(base::unexpected(std::move(client.error())));
    base::http::HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = form_urlencode(form);
    // The encoded body has its own copy by now, so the form's values, the client secret and code
    // or refresh token among them, are wiped before the coroutine suspends for the network.
    for (auto& [k, v] : form) base::crypto::wipe_string(v);
    auto resp = co_await (*client)->send(std::move(req));
    if (!resp) {
        if (resp.error().kind == base::http::HttpError::Kind::TooLarge) {
            co_return Out(base::unexpected(token_error(fmt::format("token response body exceeds the {}-byte cap", k_max_body_bytes))));
        }
        co_return Out(base::unexpected(unavailable(fmt::format("token request to '{}' failed: {}", endpoint, resp.error().message))));
    }
    // Checked before the status is looked at, so a body in another encoding is a Token error even
    // on an HTTP failure.
    if (!base::is_valid_utf8(resp->body)) {
        co_return Out(base::unexpected(token_error("token response body is not valid UTF-8: invalid utf-8 sequence")));
    }
    if (resp->status >= 200 && resp->status <= 299) {
        auto t = base::json::from_json<OidcTokenResponse>(resp->body);
        if (!t) co_return Out(base::unexpected(token_error("failed to parse token response: " + t.error().to_string())));
        co_return Out(std::move(*t));
    }
    if (auto v = base::json::from_json<JsonValue>(resp->body); v && v->kind() == JsonValue::Kind::Object) {
        const JsonValue* e = v->find("error");
        if (e != nullptr && e->kind() == JsonValue::Kind::String) {
            const JsonValue* d = v->find("error_description");
            co_return Out(base::unexpected(auth_failed(
                fmt::format("token endpoint returned OAuth2 error '{}': {}", e->as_string(),
                            d != nullptr && d->kind() == JsonValue::Kind::String ? d->as_string() : "no description"))));
        }
    }
    co_return Out(base::unexpected(unavailable(fmt::format("token endpoint '{}' returned HTTP {}", endpoint, resp->status))));
}

namespace {

// Lays the typed claims out under their JSON names again, so mapping paths work on them. Absent
// optional claims are not entered and are reported as not found. aud, exp, iat, nonce and
// email_verified are not entered either, so a mapping that points to one of them finds nothing.
ClaimsView make_claims_view(const OidcIdTokenClaims& c) {
    ClaimsView v;
    v.insert_or_assign("sub", JsonValue::string(c.sub));
    v.insert_or_assign("iss", JsonValue::string(c.iss));
    if (c.email) v.insert_or_assign("email", JsonValue::string(*c.email));
    if (c.name) v.insert_or_assign("name", JsonValue::string(*c.name));
    if (c.given_name) v.insert_or_assign("given_name", JsonValue::string(*c.given_name));
    if (c.family_name) v.insert_or_assign("family_name", JsonValue::string(*c.family_name));
    // Cannot overwrite the entries above when the record came from id_token_claims_from, which
    // keeps the named claims out of extra_claims.
    for (const auto& [k, val] : c.extra_claims) v.insert_or_assign(k, val);
    return v;
}

SsoSession build_oidc_session(const OidcIdTokenClaims& claims, SsoUser user, const OidcTokenResponse& t) {
    SsoSession s;
    s.user = std::move(user);
    s.token = t.access_token;
    // The nonce of the ID token serves as the session id here, so it is empty when the token
    // carries none.
    s.idp_session_id = claims.nonce;
    s.refresh_token = t.refresh_token;
    // An empty string means the response had no ID token; the session field then stays unset and
    // does not hold empty text.
    if (!t.id_token.empty()) s.id_token = t.id_token;
    // The access token's lifetime sets the expiry when the response gives a usable one. Otherwise
    // the session ends at the ID token's exp.
    if (auto e = expiry_after_seconds(t.expires_in)) s.expires_at = *e;
    else s.expires_at = base::DateTime{claims.exp, 0};
    return s;
}

}  // namespace

// Last step of the synchronous, asynchronous and refresh paths. It checks nothing itself: the
// claims must have passed verification and check_id_token_claims. It can still fail when the
// mapping finds no user id or email.
SsoResult<SsoSession> SsoProvider::finish_oidc(const OidcTokenResponse& tokens, const OidcIdTokenClaims& claims) const {
    auto user = map_claims_to_user(config_.provider_name, config_.attribute_mapping, make_claims_view(claims));
    if (!user) return base::unexpected(std::move(user.error()));
    return build_oidc_session(claims, std::move(*user), tokens);
}

// Synchronous path, for SAML or an OIDC callback that already contains the tokens. It makes no
// request, so an asymmetric ID token needs a key set configured beforehand. It takes no expected
// state, so that comparison is left to the caller.
SsoResult<SsoSession> SsoProvider::handle_callback(std::string_view data, const std::optional<std::string>& nonce) const {
    if (protocol() == SsoProtocol::Saml2) return handle_saml_callback(data);
    if (!oidc_) return base::unexpected(config_error("OIDC handler not initialized"));
    auto cb = parse_oidc_callback(data);
    if (!cb) return base::unexpected(std::move(cb.error()));
    if (!cb->tokens) {
        return base::unexpected(auth_failed(
            "received an authorization code, but the synchronous callback path performs no token exchange; call "
            "handle_callback_async(...) (the 'sso-oidc-fetch' feature) to exchange it, or provide a pre-fetched token "
            "response."));
    }
    auto claims = oidc_->verify_id_token(cb->tokens->id_token);
    if (!claims) return base::unexpected(std::move(claims.error()));
    // The order matters: the claims mean nothing until the signature has verified, and no session
    // may be built before this check passes.
    if (auto ok = oidc_->check_id_token_claims(*claims, nonce); !ok) return base::unexpected(std::move(ok.error()));
    return finish_oidc(*cb->tokens, *claims);
}

// The steps of the synchronous path with a key fetch where needed. oidc_ is dereferenced
// unchecked, so callers must have tested it. Tokens and nonce are held by value because they are
// read again after the suspension.
boost::asio::awaitable<SsoResult<SsoSession>> SsoProvider::finish_oidc_login(std::shared_ptr<async::Runtime> rt,
                                                                             OidcTokenResponse tokens,
                                                                             std::optional<std::string> nonce,
                                                                             std::chrono::milliseconds timeout) const {
    auto claims = co_await oidc_->verify_id_token_fetching(rt, tokens.id_token, timeout);
    if (!claims) co_return SsoResult<SsoSession>(base::unexpected(std::move(claims.error())));
    if (auto ok = oidc_->check_id_token_claims(*claims, nonce); !ok) {
        co_return SsoResult<SsoSession>(base::unexpected(std::move(ok.error())));
    }
    co_return finish_oidc(tokens, *claims);
}

// Full login: compare the state, read the callback, exchange a code if there is one, then verify
// the ID token and build the session. The timeout applies to each request separately, so a login
// that both exchanges a code and fetches keys can take about twice as long.
boost::asio::awaitable<SsoResult<SsoSession>> SsoProvider::handle_callback_async(
    std::shared_ptr<async::Runtime> rt, std::string data, std::string expected_state, std::optional<std::string> nonce,
    std::optional<std::string> code_verifier, std::chrono::milliseconds timeout) const {
    using Out = SsoResult<SsoSession>;
    if (protocol() == SsoProtocol::Saml2) co_return handle_callback_with_state(data, expected_state, nonce);
    // Comes before parsing and the exchange, so a callback from another login attempt never causes
    // a request with its code.
    if (auto ok = check_callback_state(data, expected_state); !ok) co_return Out(base::unexpected(std::move(ok.error())));
    if (!oidc_) co_return Out(base::unexpected(config_error("OIDC handler not initialized")));
    auto cb = parse_oidc_callback(data);
    if (!cb) co_return Out(base::unexpected(std::move(cb.error())));
    OidcTokenResponse tokens;
    // Tokens delivered in the callback skip the exchange but not the verification, which both
    // branches share below.
    if (cb->tokens) {
        tokens = std::move(*cb->tokens);
    } else {
        if (!oidc_->discovery()) co_return Out(base::unexpected(config_error(std::string(k_no_discovery))));
        // The redirect URI is the same configured value that base_url put into the authorization
        // URL; OAuth2 requires the two to match.
        std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                              {"code", *cb->code},
                                                              {"redirect_uri", config_.redirect_uri},
                                                              {"client_id", config_.client_id}};
        // Sent only when configured, so a client without a secret can still make the exchange,
        // typically with a PKCE verifier.
        if (config_.client_secret) form.emplace_back("client_secret", *config_.client_secret);
        if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
        auto t = co_await post_token_request(rt, oidc_->discovery()->token_endpoint, std::move(form), timeout);
        if (!t) co_return Out(base::unexpected(std::move(t.error())));
        tokens = std::move(*t);
    }
    co_return co_await finish_oidc_login(rt, std::move(tokens), std::move(nonce), timeout);
}

// Trades the refresh token for new tokens. With a new ID token the user is verified and mapped
// afresh; without one the previous user is carried over. The session is taken by value, so a
// failure leaves the caller with whatever it kept.
boost::asio::awaitable<SsoResult<SsoSession>> SsoProvider::refresh_session_async(std::shared_ptr<async::Runtime> rt,
                                                                                SsoSession session,
                                                                                std::chrono::milliseconds timeout) const {
    using Out = SsoResult<SsoSession>;
    if (protocol() == SsoProtocol::Saml2) {
        co_return Out(base::unexpected(
            SsoError(SsoError::Kind::Session, "SAML 2.0 does not support session refresh; re-authenticate via login_url()")));
    }
    if (!oidc_) co_return Out(base::unexpected(config_error("OIDC handler not initialized")));
    if (!session.refresh_token) {
        co_return Out(base::unexpected(SsoError(SsoError::Kind::Session, "cannot refresh OIDC session without a refresh token")));
    }
    if (!oidc_->discovery()) co_return Out(base::unexpected(config_error(std::string(k_no_discovery))));
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "refresh_token"}, {"refresh_token", *session.refresh_token}, {"client_id", config_.client_id}};
    if (config_.client_secret) form.emplace_back("client_secret", *config_.client_secret);
    auto t = co_await post_token_request(rt, oidc_->discovery()->token_endpoint, std::move(form), timeout);
    if (!t) co_return Out(base::unexpected(std::move(t.error())));
    // A provider may answer without a new refresh token, which means the old one stays in use.
    // This must precede the branch below, since the session built there copies the token from the
    // response.
    if (!t->refresh_token) t->refresh_token = session.refresh_token;
    // No nonce is expected, as a refresh follows no authorization request. The other claim checks
    // still apply, and the old session's user is not reused.
    if (!t->id_token.empty()) co_return co_await finish_oidc_login(rt, std::move(*t), std::nullopt, timeout);
    // No new ID token came, so identity, session id and the earlier ID token are kept while the
    // access token, refresh token and expiry are replaced.
    SsoSession s;
    s.user = std::move(session.user);
    s.idp_session_id = std::move(session.idp_session_id);
    s.id_token = std::move(session.id_token);
    s.token = t->access_token;
    s.refresh_token = t->refresh_token;
    // There are no fresh claims to take an exp from on this path, so without a usable expires_in
    // the session runs for 3600 seconds, one hour, from now.
    if (auto e = expiry_after_seconds(t->expires_in)) s.expires_at = *e;
    else s.expires_at = [] { auto n = utc_now(); n.secs += 3600; return n; }();
    co_return Out(std::move(s));
}

}  // namespace vantiro::enterprise::sso
