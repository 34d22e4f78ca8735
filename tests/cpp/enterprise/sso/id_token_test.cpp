// ID-token verification against tokens PyJWT signs (tests/peers/python/
// mint_id_tokens.py): algorithms, key choice, the 60-second leeway, audience,
// issuer and nonce. The leeway cases sit one second inside and outside it at
// the moment of checking: the peer mints them for a range of seconds and the
// check picks the ones for the current second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "enterprise/sso/sso_provider.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {
namespace {

// Runs a Python peer once for a batch of tokens and their key set, then puts tokens through
// OidcHandler in two stages: verify_id_token for the header, signature and registered claims, then
// check_id_token_claims for the nonce and the issued-at time. The first error met becomes a string
// that is compared with the expected text. mint turns the peer's output into a name-to-value map
// that the table, the leeway loop and the final checks all read. The key set has to be given to a
// handler before it can verify an RS256 or ES256 token.
std::map<std::string, std::string> mint(std::int64_t now) {
    const std::string f = VANTIRO_TEST_FIXTURES;
    const std::string cmd = "/usr/bin/python3 '" + f + "/../peers/python/mint_id_tokens.py' " + std::to_string(now) +
                            " '" + f + "/saml/idp_rsa_key.pem' '" + f + "/saml/idp_ec_key.pem'";
    std::map<std::string, std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string all;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    // pclose waits for the peer and returns its exit status. A failure is recorded but the lines
    // already read are still returned, so the caller checks for "jwks" itself.
    EXPECT_EQ(pclose(p), 0);
    for (std::size_t i = 0; i < all.size();) {
        auto nl = all.find('\n', i);
        std::string line = all.substr(i, nl - i);
        auto tab = line.find('\t');
        // Only the first tab splits a line, so "a\tb\tc" gives the key "a" and the value "b\tc". A
        // repeated name keeps its last value.
        out[line.substr(0, tab)] = line.substr(tab + 1);
        i = nl + 1;
    }
    return out;
}

// The secret is optional because a missing one and an empty one are different cases: with an HS256
// token the first gives a configuration error and the second a length refusal.
SsoConfig config(std::optional<std::string> secret) {
    SsoConfig c;
    c.protocol = SsoProtocol::Oidc;
    c.provider_name = "table";
    c.client_id = "client-1";
    c.client_secret = std::move(secret);
    c.redirect_uri = "https://app.test/cb";
    c.issuer = "https://idp.test";
    c.attribute_mapping = SsoAttributeMapping::make("sub", "email");
    return c;
}

TEST(IdTokenVerification, TableOfPyJwtTokens) {
    auto tokens = mint(utc_now().secs);
    // The lookups below use at(), which throws on an absent name, so an empty map has to stop the
    // test here.
    ASSERT_TRUE(tokens.count("jwks")) << "PyJWT peer failed";
    auto jwks = auth::jwt::parse_jwks(tokens.at("jwks"));
    ASSERT_TRUE(jwks);
    const std::string header_fail = "SSO token error: ID token header parse failed: ";
    const std::string verify_fail = "SSO token error: ID token signature/claim verification failed: ";
    const std::string long_secret = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* token;
        std::optional<std::string> secret;
        std::optional<std::string> nonce;
        std::string expected;  // a prefix of the outcome
    };
    // Some tokens appear twice so that only the settings differ: nonce_missing passes when no
    // nonce is expected and is refused when "n-1" is.
    const std::vector<Case> cases = {
        {"good_rs256", long_secret, "n-1", "<ok>"},
        {"good_no_use", long_secret, "n-1", "<ok>"},
        {"good_es256", long_secret, std::nullopt, "<ok>"},
        {"alg_none", long_secret, std::nullopt, header_fail},
        {"eddsa", long_secret, std::nullopt,
         "SSO token error: ID token algorithm EdDSA is not supported for verification (allow-listed: HS256/384/512, "
         "RS256/384/512, PS256/384/512, ES256/384; 'none' is rejected)"},
        {"hs256_long", long_secret, std::nullopt, "<ok>"},
        {"hs256_long", std::nullopt, std::nullopt, "SSO configuration error: HS* ID token requires a configured client_secret"},
        {"hs256_short", "short-secret", std::nullopt,
         "SSO token error: HS256 ID token verification requires a client_secret of at least 32 bytes; refusing a "
         "shorter secret"},
        {"hs256_empty", "", std::nullopt,
         "SSO token error: HS256 ID token verification requires a client_secret of at least 32 bytes; refusing a "
         "shorter secret"},
        {"no_kid", long_secret, std::nullopt, "SSO token error: ID token header has no 'kid'; cannot select a JWKS verification key"},
        {"use_enc", long_secret, std::nullopt,
         "SSO token error: JWKS key selected by kid is not marked for signature use ('use' != 'sig')"},
        {"ec_key_for_rs256", long_secret, std::nullopt,
         "SSO token error: JWKS key type is incompatible with token header algorithm RS256"},
        {"unknown_kid", long_secret, std::nullopt,
         "SSO token error: no JWKS key matches kid 'nope' (key rotation? re-fetch the JWKS and retry)"},
        {"aud_list", long_secret, std::nullopt, "<ok>"},
        {"aud_other", long_secret, std::nullopt, verify_fail + "InvalidAudience"},
        {"issuer_other", long_secret, std::nullopt, verify_fail + "InvalidIssuer"},
        {"nonce_missing", long_secret, "n-1",
         "SSO authentication failed: ID token is missing the 'nonce' claim but a nonce was expected (OIDC replay "
         "defense); rejecting callback"},
        {"nonce_missing", long_secret, std::nullopt, "<ok>"},
        {"nonce_other", long_secret, "n-1", "SSO authentication failed: OIDC nonce mismatch: ID token nonce does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // The secret is part of the configuration, so each row needs its own handler; the parsed
        // key set is the same for all rows.
        OidcHandler h(config(c.secret));
        h.set_jwks(*jwks);
        auto claims = h.verify_id_token(tokens.at(c.token));
        std::string outcome = claims ? "<ok>" : claims.error().to_string();
        // The second stage needs the claims from the first, so it runs only after a success, and
        // its error then replaces "<ok>".
        if (claims) {
            if (auto ok = h.check_id_token_claims(*claims, c.nonce); !ok) outcome = ok.error().to_string();
        }
        // Rows that end in header_fail leave the parser's own detail open, so only the expected
        // length is compared. The full outcome is printed on a mismatch.
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << outcome;
    }

    // The leeway boundaries, all four checked within one second.
    for (int attempt = 0;; ++attempt) {
        const std::int64_t now = utc_now().secs;
        OidcHandler h(config(long_secret));
        h.set_jwks(*jwks);
        auto run = [&](const std::string& name) {
            auto claims = h.verify_id_token(tokens.at(name));
            if (!claims) return claims.error().to_string();
            auto ok = h.check_id_token_claims(*claims, std::nullopt);
            return ok ? std::string("<ok>") : ok.error().to_string();
        };
        // With now at 1000 these four ask for exp@941, exp@939, iat@1059 and iat@1061. An expiry
        // 59 seconds past is inside the 60-second leeway and one 61 seconds past is outside it;
        // issued-at mirrors this in the future.
        const std::string exp_in = run("exp@" + std::to_string(now - 59));
        const std::string exp_out = run("exp@" + std::to_string(now - 61));
        const std::string iat_in = run("iat@" + std::to_string(now + 59));
        const std::string iat_out = run("iat@" + std::to_string(now + 61));
        // If the clock moved on during the four runs, the one-second margins no longer hold, so
        // the round is repeated with new names. After three repeats the fourth round is judged as
        // it stands.
        if (utc_now().secs != now && attempt < 3) continue;
        EXPECT_EQ(exp_in, "<ok>");
        EXPECT_EQ(exp_out, verify_fail + "ExpiredSignature");
        EXPECT_EQ(iat_in, "<ok>");
        // The message quotes the handler's own clock, so it matches only if the handler read the
        // same second as this loop.
        EXPECT_EQ(iat_out, fmt::format("SSO authentication failed: ID token issued-at is in the future (iat={}, now={})",
                                       now + 61, now));
        break;
    }

    // Not advertised: an ES256 token against a discovery list of RS256 alone.
    OidcHandler h(config(long_secret));
    // The key is present and the table accepts this same token when no discovery document is set,
    // so the refusal below can come only from the advertised list.
    h.set_jwks(*jwks);
    OidcDiscovery d;
    d.id_token_signing_alg_values_supported = {"RS256"};
    h.set_discovery(d);
    auto es = h.verify_id_token(tokens.at("good_es256"));
    ASSERT_FALSE(es);
    EXPECT_EQ(es.error().to_string(),
              "SSO token error: ID token algorithm ES256 is not advertised by the IdP "
              "(id_token_signing_alg_values_supported = [\"RS256\"]); rejecting to prevent an algorithm-confusion "
              "downgrade");
    // Without a key set the synchronous path names what is missing.
    OidcHandler bare(config(long_secret));
    // The configured secret is no help here: RS256 is checked with a public key from the key set,
    // and this handler has none.
    auto missing = bare.verify_id_token(tokens.at("good_rs256"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "SSO configuration error: RS256 ID token requires the IdP JWKS; call set_oidc_jwks(jwks_json) with the "
              "IdP JWKS document");
}

}  // namespace
}  // namespace vantiro::enterprise::sso
