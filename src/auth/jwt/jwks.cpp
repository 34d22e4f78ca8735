/*
 * Reads a JSON Web Key set into a shared, read-only list of keys and finds the one that verifies a
 * given token. Parsing is all or nothing: Members pulls typed fields out of each JSON object,
 * read_key fills a key from them, and one malformed key rejects the whole document. Selection
 * starts from the token's "kid", checks the matching key against the expected algorithm, and only
 * then decodes its base64url material into a usable public key. Failures reach the caller as
 * key-set errors with a readable text.
 */
#include "auth/jwt/jwks.hpp"

#include <fmt/format.h>

#include "auth/jwt/token.hpp"
#include "base/crypto/base64url.hpp"
#include "base/json/json_value.hpp"

namespace vantiro::auth::jwt {

namespace json = base::json;
using Kind = json::JsonValue::Kind;

namespace {

constexpr std::string_view k_parse_failed = "failed to parse JWKS JSON";

// Reads one member at most once; `out` stays unset when absent.
struct Members {
    // Borrowed, so the parsed JSON document must outlive this reader.
    const json::JsonValue::Object& obj;
    // Sticky: once a read fails it stays false, and the later reads report failure too.
    bool ok = true;

    // Scans the whole object instead of stopping at the first hit, since that is how a repeated
    // member is noticed. With a repeat the last value is returned, so callers must look at `ok` as
    // well as the pointer.
    const json::JsonValue* one(std::string_view key) {
        const json::JsonValue* found = nullptr;
        for (const auto& m : obj) {
            if (m.first != key) continue;
            if (found) ok = false;  // a member given twice
            found = &m.second;
        }
        return found;
    }
    // An absent member is a success that leaves `out` unset; a value of another JSON type, null
    // included, is a failure.
    bool text(std::string_view key, std::optional<std::string>& out) {
        const auto* v = one(key);
        if (!v) return ok;
        if (v->kind() != Kind::String) return ok = false;
        out = v->as_string();
        return ok;
    }
    // Absence is a failure here, but an empty string still passes.
    bool required(std::string_view key, std::string& out) {
        std::optional<std::string> s;
        if (!text(key, s) || !s) return ok = false;
        out = std::move(*s);
        return ok;
    }
    bool list(std::string_view key, std::optional<std::vector<std::string>>& out) {
        const auto* v = one(key);
        if (!v) return ok;
        if (v->kind() != Kind::Array) return ok = false;
        // Collected aside so that a non-string element leaves `out` untouched.
        std::vector<std::string> items;
        for (const auto& i : v->as_array()) {
            if (i.kind() != Kind::String) return ok = false;
            items.push_back(i.as_string());
        }
        out = std::move(items);
        return ok;
    }
};

bool known_curve(std::string_view c) { return c == "P-256" || c == "P-384" || c == "P-521" || c == "Ed25519"; }

// On false `k` may be half filled, so the caller must drop it. A "kty" outside the four handled
// here is a failure, not a key to skip.
bool read_key(const json::JsonValue& v, Jwk& k) {
    if (v.kind() != Kind::Object) return false;
    Members m{v.as_object()};
    std::string kty;
    if (!m.required("kty", kty)) return false;
    if (kty == "EC") {
        k.kty = Jwk::Type::Ec;
        if (!m.required("crv", k.crv) || !m.required("x", k.x) || !m.required("y", k.y)) return false;
    } else if (kty == "RSA") {
        k.kty = Jwk::Type::Rsa;
        if (!m.required("n", k.n) || !m.required("e", k.e)) return false;
    } else if (kty == "oct") {
        k.kty = Jwk::Type::Oct;
        if (!m.required("k", k.k)) return false;
    } else if (kty == "OKP") {
        k.kty = Jwk::Type::Okp;
        if (!m.required("crv", k.crv) || !m.required("x", k.x)) return false;
    } else {
        return false;
    }
    if ((k.kty == Jwk::Type::Ec || k.kty == Jwk::Type::Okp) && !known_curve(k.crv)) return false;
    // Members not named in this function are ignored, so extra fields in a key do no harm.
    return m.text("kid", k.kid) && m.text("use", k.use) && m.list("key_ops", k.key_ops) && m.text("alg", k.alg) &&
           m.text("x5u", k.x5u) && m.list("x5c", k.x5c) && m.text("x5t", k.x5t) && m.text("x5t#S256", k.x5t_s256);
}

AuthError jwks_error(std::string text) { return AuthError::jwks(std::move(text)); }

}  // namespace

AuthResult<std::shared_ptr<const JwksKeySet>> parse_jwks(std::string_view text) {
    json::Reader r(text);
    auto doc = json::read_json_value(r);
    // Anything the reader still finds after the first JSON value makes the document invalid.
    if (!doc || !r.end()) return unexpected(jwks_error(std::string(k_parse_failed)));
    const json::JsonValue* keys = nullptr;
    if (doc->kind() == Kind::Object) {
        Members m{doc->as_object()};
        keys = m.one("keys");
        if (!m.ok) keys = nullptr;
    } else if (doc->kind() == Kind::Array && doc->as_array().size() == 1) {
        // A one-element array stands for the object, its element taking the place of "keys": [[a,
        // b]] gives two keys, while [a] fails below because a is an object, not an array.
        keys = &doc->as_array()[0];
    }
    if (keys == nullptr || keys->kind() != Kind::Array) return unexpected(jwks_error(std::string(k_parse_failed)));
    auto set = std::make_shared<JwksKeySet>();
    for (const auto& item : keys->as_array()) {
        Jwk k;
        if (!read_key(item, k)) return unexpected(jwks_error(std::string(k_parse_failed)));
        // Storing stops at 65 entries, but later items are still read, so a malformed key at
        // position 70 gives the parse error rather than the cap error.
        if (set->keys.size() <= JWKS_MAX_KEYS) set->keys.push_back(std::move(k));
    }
    const std::size_t count = keys->as_array().size();
    // Uses the document's own count, not the stored one: 64 keys pass, and 100 are reported as
    // 100.
    if (count > JWKS_MAX_KEYS) {
        return unexpected(jwks_error(fmt::format("JWKS carries {} keys, exceeding the {}-key cap", count, JWKS_MAX_KEYS)));
    }
    set->loaded_at = std::chrono::system_clock::now();
    return std::shared_ptr<const JwksKeySet>(std::move(set));
}

AuthResult<Unit> check_jwk_for_algorithm(const Jwk& key, Algorithm alg) {
    // A key without "use" is accepted; only a different stated purpose rules it out.
    if (key.use && *key.use != "sig") {
        return unexpected(jwks_error("JWKS key selected by kid is not marked for signature use ('use' != 'sig')"));
    }
    bool fits = false;
    switch (key.kty) {
        case Jwk::Type::Ec: fits = alg == Algorithm::ES256 || alg == Algorithm::ES384; break;
        case Jwk::Type::Rsa: fits = key_kind(alg) == KeyKind::Rsa; break;
        // Such keys may sit in a set without spoiling it, but a token that selects one is refused.
        case Jwk::Type::Oct: case Jwk::Type::Okp: fits = false; break;
    }
    if (!fits) {
        return unexpected(
            jwks_error(fmt::format("JWKS key type is incompatible with token header algorithm {}", algorithm_name(alg))));
    }
    return Unit{};
}

std::optional<DecodingKey> decoding_key_from_jwk(const Jwk& key) {
    using base::crypto::base64url_decode;
    // Stays empty when a component is not valid base64url or the key type has no branch below, and
    // both cases end as nullopt.
    std::optional<base::crypto::PublicKey> pk;
    if (key.kty == Jwk::Type::Rsa) {
        auto n = base64url_decode(key.n);
        auto e = base64url_decode(key.e);
        if (n && e) pk = base::crypto::PublicKey::from_rsa_components(*n, *e);
    } else if (key.kty == Jwk::Type::Ec) {
        auto x = base64url_decode(key.x);
        auto y = base64url_decode(key.y);
        if (x && y) pk = base::crypto::PublicKey::from_ec_coordinates(key.crv, *x, *y);
    }
    if (!pk) return std::nullopt;
    return DecodingKey::public_key(std::move(*pk));
}

// `alg` is the caller's choice, not the token's. The header is read here before any signature
// check, and only its "kid" is used, as a lookup hint.
AuthResult<DecodingKey> select_jwks_key(const JwksKeySet& set, std::string_view token, Algorithm alg) {
    auto header = decode_header(token);
    if (!header) return unexpected(jwks_error("token header parse failed"));
    if (!header->kid) return unexpected(jwks_error("token header has no 'kid'; cannot select a JWKS verification key"));
    const std::string& kid = *header->kid;
    const Jwk* chosen = nullptr;
    for (const auto& k : set.keys) {
        if (k.kid && *k.kid == kid) {
            chosen = &k;
            break;
        }
    }
    if (!chosen) {
        return unexpected(
            jwks_error(fmt::format("no JWKS key matches kid '{}' (key rotation? re-fetch the JWKS and retry)", kid)));
    }
    // Applies to the first match alone. If two keys share a "kid" and the first is RSA, an ES256
    // token fails here even when the second is a fitting EC key.
    if (auto c = check_jwk_for_algorithm(*chosen, alg); !c) return unexpected(std::move(c.error()));
    auto key = decoding_key_from_jwk(*chosen);
    if (!key) return unexpected(jwks_error(fmt::format("failed to build decoding key from JWK '{}'", kid)));
    return std::move(*key);
}

}  // namespace vantiro::auth::jwt
