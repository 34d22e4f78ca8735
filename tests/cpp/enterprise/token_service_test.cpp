/*
 * Checks the token service from configuration to validation: which option combinations yield a
 * config, and what the service then issues, accepts and refuses. Most tests build a config, move
 * it into a service, create tokens and pass their values back to validate, refresh or revoke. JWTs
 * carry their claims in signed text, so a second service with the right key accepts them, while
 * opaque tokens and API keys are looked up in the store of the service that made them. Revocation
 * is stored too and is consulted for both kinds.
 */
#include <gtest/gtest.h>

#include "auth/jwt/jwks.hpp"
#include "base/crypto/base64url.hpp"
#include "enterprise/token/jwt_payload.hpp"
#include "enterprise/token/token_service.hpp"
#include "support/key_fixtures.hpp"

namespace vantiro::enterprise {
namespace {

using vantiro::testing::read_key_fixture;
using S = TokenValidation::Status;
using auth::jwt::Algorithm;

// Exactly 32 bytes, the least that HS256 accepts; one character fewer and each service built from
// it would be refused.
const std::string k_secret = "0123456789abcdef0123456789abcdef";

// The tweak edits the config before it is moved into the service. An empty std::function tests as
// false, so calling this without an argument keeps the defaults.
TokenService hs256_service(std::function<void(TokenConfig&)> tweak = {}) {
    auto cfg = TokenConfig::with_shared_secret(k_secret);
    if (tweak) tweak(*cfg);
    return TokenService(std::move(*cfg));
}

// The issuer stays unset here, so any issuer seen in a token comes from the service's config.
TokenClaims claims(std::string sub = "alice") {
    TokenClaims c;
    c.subject = std::move(sub);
    c.scopes = {"read", "write"};
    c.custom["tier"] = base::json::JsonValue::string("gold");
    return c;
}

// Decodes the part with zero-based index i. For "aa.bb.cc" and i = 1, start is 3 and end is 5,
// giving "bb". For the last part, find returns npos and the length becomes huge, which substr cuts
// at the end of the string. The token must have the part asked for, in valid base64url.
std::string part(const std::string& token, int i) {
    std::size_t start = 0;
    for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
    const auto end = token.find('.', start);
    auto b = base::crypto::base64url_decode(token.substr(start, end - start));
    return {b->begin(), b->end()};
}

TEST(TokenConfigOptions, SelectionRulesAndRefusals) {
    using O = TokenManagerOptions;
    // A config that is accepted unexpectedly yields "<ok>", so the comparison fails with readable
    // text instead of reading an error that is not there.
    auto refuse = [](O o) {
        auto r = token_config_from_options(std::move(o));
        return r ? std::string("<ok>") : r.error().message;
    };
    const std::string pub = read_key_fixture("rsa2048.pub");
    EXPECT_EQ(refuse(O{}), "config dict missing required key 'secret'");
    EXPECT_EQ(token_config_from_options(O{}).error().kind, ConfigRefusal::Kind::KeyError);
    // No algorithm is named, yet the refusal speaks of HS256, which is therefore the default. The
    // clash is reported although the secret alone would do.
    EXPECT_EQ(refuse(O{.secret = k_secret, .public_key = pub}),
              "`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm HS256; pass `secret` instead");
    EXPECT_EQ(refuse(O{.secret = ""}), "Token error: secret too weak: must be at least 32 bytes for HS256");
    EXPECT_EQ(refuse(O{.secret = std::string(31, 'x')}), "Token error: secret too weak: must be at least 32 bytes for HS256");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .secret = k_secret}),
              "`secret` is not valid for asymmetric algorithm RS256; pass `jwks` or `public_key` (verify-only) or "
              "`private_key`+`public_key` (sign)");
    // The key set has no keys in it, but the clash with the public key is what gets reported: the
    // combination is judged before the contents.
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .public_key = pub, .jwks = "{}"}),
              "`jwks` is mutually exclusive with `private_key`/`public_key`; pass `jwks` alone for verify-only JWKS, or "
              "the PEM keys for a raw-key config");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .private_key = read_key_fixture("rsa2048.key")}),
              "asymmetric sign config requires both `private_key` and `public_key` (the public key verifies what the "
              "private key signs)");
    EXPECT_EQ(refuse(O{.algorithm = "RS256"}),
              "asymmetric algorithm RS256 requires `jwks` or `public_key` (verify-only) or `private_key`+`public_key` (sign)");
    // Algorithm names are matched with their case, so "hs256" is not taken for HS256.
    EXPECT_EQ(refuse(O{.algorithm = "hs256"}), "unsupported TokenManager algorithm: \"hs256\", supported: HS256, RS256, ES256");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .public_key = read_key_fixture("rsa1024.pub")}),
              "Token error: invalid key material: RSA key 1024 bits below 2048-bit floor");
    EXPECT_EQ(refuse(O{.algorithm = "ES256", .public_key = read_key_fixture("p384.pub")}),
              "Token error: invalid key material: ES256 requires a P-256 key");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .public_key = read_key_fixture("rsa2048_pkcs1.pub")}),
              "Token error: invalid key material: PEM parse failed");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .jwks = R"({"keys":[]})"}), "Token error: JWKS contains no keys");
    EXPECT_EQ(refuse(O{.algorithm = "RS256", .jwks = ""}), "Token error: JWKS error: failed to parse JWKS JSON");
    EXPECT_EQ(refuse(O{.secret = k_secret, .rotation_policy = "always"}),
              "rotation_policy must be 'none' or 'on_refresh', got \"always\"");
    // One second above the bound, which is the largest signed 64-bit integer divided by 1000 and
    // rounded down.
    EXPECT_EQ(refuse(O{.secret = k_secret, .default_ttl_secs = 9'223'372'036'854'776}),
              "default_ttl_secs out of range: 9223372036854776 (at most 9223372036854775 seconds either way)");
    // The bound applies in both directions, so a negative lifetime within it is kept as given.
    auto ok = token_config_from_options(O{.secret = k_secret, .default_ttl_secs = 5, .refresh_ttl_secs = -3,
                                          .api_key_prefix = "k.", .rotation_policy = "on_refresh", .issuer = "me"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->default_ttl_secs, 5);
    EXPECT_EQ(ok->refresh_ttl_secs, -3);
    EXPECT_EQ(ok->rotation_policy, RotationPolicy::OnRefresh);
    EXPECT_EQ(ok->issuer, "me");
}

TEST(TokenServiceHs256, IssueValidateAndRefusals) {
    TokenService svc = hs256_service([](TokenConfig& c) { c.issuer = "svc"; });
    auto rec = svc.create_jwt(claims());
    ASSERT_TRUE(rec);
    EXPECT_EQ(part(rec->value, 0), R"({"alg":"HS256","typ":"JWT"})");
    // The jti and iat values differ on each run, so only the text between them is compared. It
    // also pins the field order and that an absent audience is written as null.
    const std::string payload = part(rec->value, 1);
    EXPECT_TRUE(payload.starts_with(R"({"jti":")"));
    EXPECT_NE(payload.find(R"(,"sub":"alice","iss":"svc","aud":null,"scopes":["read","write"],"custom":{"tier":"gold"},"iat":)"),
              std::string::npos);
    auto v = svc.validate(rec->value);
    ASSERT_EQ(v.status, S::Valid) << v.reason;
    EXPECT_EQ(v.claims.subject, "alice");
    EXPECT_EQ(v.claims.issuer, "svc");
    EXPECT_EQ(v.jti->size(), 36u);
    EXPECT_EQ(v.exp, rec->expires_at->secs);
    EXPECT_FALSE(rec->claims.issuer);  // the record keeps the claims as given

    // Another service with the same secret accepts it: only revocation is stored.
    EXPECT_EQ(hs256_service().validate(rec->value).status, S::Valid);

    const auto secret = std::span{reinterpret_cast<const std::uint8_t*>(k_secret.data()), k_secret.size()};
    // Built without the service, so the payload has neither "jti" nor "exp" and no record of it is
    // stored.
    JwtPayload p;
    p.sub = "x";
    p.iat = 1;
    const std::string good = issue_hs256(p, secret);
    // Each token fails at a different point: the part count comes first, then the signature's
    // encoding, then its value. A trailing "=" is refused because padding is not accepted, while
    // ".AAAA" decodes well and merely fails to match. An empty signature also counts as a
    // mismatch.
    struct Case {
        std::string token;
        std::string reason;
    } cases[] = {
        {"a.b", "malformed JWT: expected 3 parts"},
        {good + ".x", "malformed JWT: expected 3 parts"},
        {good + "=", "invalid signature encoding"},
        {good.substr(0, good.rfind('.')) + ".AAAA", "invalid signature"},
        {"x.e30.", "invalid signature"},
    };
    for (const auto& c : cases) {
        auto r = svc.validate(c.token);
        EXPECT_EQ(r.status, S::Invalid) << c.token;
        EXPECT_EQ(r.reason, c.reason) << c.token;
    }
    // The header is not read by HS256 verification; a payload without "jti" gives the empty jti.
    std::string other_header = base::crypto::base64url_encode(std::vector<std::uint8_t>{'{', '}'}) +
                               good.substr(good.find('.'));
    // The header's content is ignored, but its text is part of what the signature covers, so
    // swapping it still breaks the match.
    auto forged = svc.validate(other_header);
    EXPECT_EQ(forged.status, S::Invalid);
    // Without "exp" the token does not expire, even with an issue time of one second after the
    // epoch.
    auto plain = svc.validate(good);
    ASSERT_EQ(plain.status, S::Valid);
    EXPECT_EQ(plain.jti, "");
    EXPECT_FALSE(plain.exp);
}

TEST(TokenServiceOpaque, LifecycleRefreshAndRevocation) {
    TokenService svc = hs256_service();
    auto op = svc.create_opaque(claims());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->value.size(), 64u);
    auto v = svc.validate(op->value);
    ASSERT_EQ(v.status, S::Valid);
    // An opaque token has no jti, and its issue time comes from the stored record.
    EXPECT_FALSE(v.jti);
    EXPECT_EQ(v.iat, op->created_at.secs);
    EXPECT_EQ(svc.validate("deadbeef").reason, "token not found");
    EXPECT_EQ(svc.validate("").reason, "empty token");

    auto key = svc.create_api_key(claims());
    ASSERT_TRUE(key);
    // The 8 characters of "vantiro_" plus 64 more, the same length as an opaque token.
    EXPECT_EQ(key->value.size(), 72u);
    EXPECT_TRUE(key->value.starts_with("vantiro_"));

    // When both are given, exp wins over ttl_secs. A time in the past is not refused at creation;
    // it only shows when the token is validated.
    auto past = svc.create_opaque(claims(), TokenLifetime{.ttl_secs = 100, .exp = 1000});
    ASSERT_TRUE(past);
    EXPECT_EQ(past->expires_at->secs, 1000);
    EXPECT_EQ(svc.validate(past->value).status, S::Expired);
    EXPECT_EQ(svc.create_opaque(claims(), TokenLifetime{.exp = k_max_time_secs + 1}).error().to_string(),
              fmt::format("Token error: invalid exp timestamp: {}", k_max_time_secs + 1));
    // The lifetime is added to the current time, so the largest one overshoots the latest time
    // that can be held.
    EXPECT_EQ(svc.create_opaque(claims(), TokenLifetime{.ttl_secs = k_max_lifetime_secs}).error().to_string(),
              "Token error: token expiry overflow: ttl too large");

    auto refreshed = svc.refresh(past->value);  // expired tokens can be refreshed in place
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->value, past->value);
    // The new expiry counts from now and ignores the token's original ttl of 100. The margin of 2
    // covers the time between the refresh and this clock reading.
    EXPECT_NEAR(static_cast<double>(refreshed->expires_at->secs - utc_now().secs), 7200, 2);
    EXPECT_EQ(svc.validate(past->value).status, S::Valid);

    // A JWT's expiry lies inside its signed text, so the same value cannot be given a later one;
    // without rotation the refresh has to fail.
    auto jwt = svc.create_jwt(claims());
    EXPECT_TRUE(svc.refresh(jwt->value).error().to_string().starts_with(
        "Token error: cannot extend a JWT's TTL in place under RotationPolicy::None"));
    // Revoking needs no stored record, and validation looks at revocations before records;
    // otherwise the answer would be "token not found".
    ASSERT_TRUE(svc.revoke("never-issued"));
    EXPECT_EQ(svc.validate("never-issued").status, S::Revoked);
    EXPECT_EQ(svc.validate("").status, S::Invalid);
    ASSERT_TRUE(svc.revoke(op->value));
    EXPECT_EQ(svc.validate(op->value).status, S::Revoked);
    EXPECT_EQ(svc.refresh(op->value).error().to_string(), "Token error: cannot refresh a revoked token");
    EXPECT_EQ(svc.refresh("zzz").error().to_string(), "Token error: token not found for refresh");
    // Four tokens were issued and one was revoked. The refused creations, the failed refreshes and
    // the never-issued value add nothing.
    const auto active = svc.list_active();
    for (const auto& r : active) EXPECT_NE(r.value, op->value);
    EXPECT_EQ(active.size(), 3u);  // the API key, the refreshed opaque token and the JWT
}

TEST(TokenServiceOpaque, RotationOnRefreshAndPrefixRules) {
    TokenService svc = hs256_service([](TokenConfig& c) {
        c.rotation_policy = RotationPolicy::OnRefresh;
        // The service is built with this prefix all the same; the refusal comes only when an API
        // key is requested. Tokens are told apart by their dots, so a key containing one would be
        // handled as a JWT.
        c.api_key_prefix = "bad.prefix_";
    });
    EXPECT_EQ(svc.create_api_key(claims()).error().to_string(),
              "Token error: invalid api_key_prefix: must not contain '.' (would mis-route to the JWT branch)");
    auto jwt = svc.create_jwt(claims());
    ASSERT_TRUE(jwt);
    // With rotation a refresh issues a new token and revokes the old one, which is why a JWT can
    // be refreshed here.
    auto next = svc.refresh(jwt->value);
    ASSERT_TRUE(next);
    EXPECT_NE(next->value, jwt->value);
    EXPECT_EQ(svc.validate(jwt->value).status, S::Revoked);
    EXPECT_EQ(svc.validate(next->value).status, S::Valid);
}

TEST(TokenServiceOpaque, BrokenStoreSurfacesAsStoreErrors) {
    // The test keeps its own handle on the store so that it can break it after the service has
    // started using it.
    auto store = std::make_shared<InMemoryTokenStore>();
    TokenService svc(*TokenConfig::with_shared_secret(k_secret), store);
    // Has to be issued while the store still works, so that the later refusals come from the
    // broken locks and not from a missing record.
    auto op = svc.create_opaque(claims());
    store->break_records_lock_for_testing();
    EXPECT_EQ(svc.create_jwt(claims()).error().to_string(),
              "Token error: failed to store JWT token: Token store error: lock poisoned: poisoned lock: another task "
              "failed inside");
    // Revocations can still be read at this point, so validation gets as far as the records, and a
    // failed read there counts as not found.
    EXPECT_EQ(svc.validate(op->value).reason, "token not found");
    store->break_revoked_lock_for_testing();
    EXPECT_EQ(svc.validate(op->value).status, S::Revoked);  // fails closed
}

TEST(TokenServiceAsymmetric, SignVerifyExpiryAndKeySets) {
    for (auto [alg, key, pub] : {std::tuple{Algorithm::RS256, "rsa2048.key", "rsa2048.pub"},
                                 std::tuple{Algorithm::ES256, "p256.key", "p256.pub"}}) {
        auto cfg = TokenConfig::with_key_pair(alg, read_key_fixture(key), read_key_fixture(pub));
        ASSERT_TRUE(cfg) << cfg.error().to_string();
        cfg->issuer = "iss-1";
        TokenService svc(std::move(*cfg));
        auto rec = svc.create_jwt(claims());
        ASSERT_TRUE(rec) << rec.error().to_string();
        EXPECT_EQ(part(rec->value, 0), fmt::format(R"({{"typ":"JWT","alg":"{}"}})", auth::jwt::algorithm_name(alg)));
        auto v = svc.validate(rec->value);
        ASSERT_EQ(v.status, S::Valid) << v.reason;
        EXPECT_EQ(v.claims.issuer, "iss-1");
        // Expiry is checked with 60 seconds of leeway. The two lifetimes sit one second either
        // side of it, so a token that expired 59 seconds ago still passes.
        EXPECT_EQ(svc.validate(svc.create_jwt(claims(), {.ttl_secs = -59})->value).status, S::Valid);
        EXPECT_EQ(svc.validate(svc.create_jwt(claims(), {.ttl_secs = -61})->value).status, S::Expired);
        // Has only the public key and a store of its own, so accepting the token below rests on
        // the signature alone.
        auto other = TokenService(*TokenConfig::with_public_key(alg, read_key_fixture(pub)));
        EXPECT_EQ(other.create_jwt(claims()).error().to_string(),
                  "Token error: cannot sign: asymmetric config is verify-only (no signing key)");
        EXPECT_EQ(other.validate(rec->value).status, S::Valid);
        auto tampered = rec->value;
        // The last character of these signatures carries unused bits, so the change is made
        // further in, where all six bits count. The result may leave the base64url alphabet, as
        // 'z' becomes '{', and the same reason is expected then.
        tampered[tampered.size() - 3] ^= 1;
        EXPECT_EQ(other.validate(tampered).reason, "asymmetric JWT verification failed");
        // Opaque tokens are not signed, so a verify-only config can still create them.
        EXPECT_TRUE(other.create_opaque(claims()));
    }
    // A key set: tokens are chosen by "kid"; this service writes none.
    auto ks = TokenService(*TokenConfig::with_key_set(Algorithm::RS256, R"({"keys":[{"kty":"RSA","kid":"k","n":"AQ","e":"AQ"}]})"));
    // The key is chosen from the header before the signature is checked, so both tokens fail on
    // their headers.
    EXPECT_EQ(ks.validate("eyJhbGciOiJSUzI1NiJ9.e30.AA").reason, "token header has no 'kid'; cannot select a JWKS verification key");
    EXPECT_EQ(ks.validate("x.y.z").reason, "token header parse failed");
    EXPECT_EQ(ks.create_jwt(claims()).error().to_string(),
              "Token error: cannot sign: asymmetric config is verify-only (no signing key)");
}

}  // namespace
}  // namespace vantiro::enterprise
