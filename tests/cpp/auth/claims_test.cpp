/*
 * Holds the claims code to exact results: the wording of errors, the order and escaping of written
 * JSON, the refusals of the reader and the verdicts of validation. The JSON tests call
 * write_claims and read_claims directly. The last test builds tokens from hand-written payloads
 * and gives verify_jwt_at a fixed time, so it can place an expiry to the second and send claims
 * that write_claims would not produce.
 */
#include <gtest/gtest.h>

#include "auth/auth_error.hpp"
#include "auth/jwt/claims.hpp"
#include "jwt_test_support.hpp"

namespace vantiro::auth::jwt {
namespace {

using testing::error_text;
using testing::hs256;

TEST(AuthErrorText, EveryVariantRendersItsFixedText) {
    using K = AuthError::Kind;
    EXPECT_EQ(AuthError::weak_secret("HS384").to_string(), "JWT secret too weak: must be at least 32 bytes for HS384");
    // The outer error puts its own prefix before the full text of the JwtError it carries.
    EXPECT_EQ(AuthError::jwt_validation(JwtError(JwtError::Kind::ExpiredSignature)).to_string(),
              "JWT validation failed: ExpiredSignature");
    EXPECT_EQ(AuthError::invalid_key_material("PEM parse failed").to_string(), "invalid key material: PEM parse failed");
    EXPECT_EQ(AuthError::token_too_old(7200, 3600).to_string(), "token too old: age 7200s exceeds max 3600s");
    // An empty detail leaves the prefix with its colon and trailing space.
    EXPECT_EQ(AuthError::jwks("").to_string(), "JWKS error: ");
    EXPECT_EQ(AuthError::of(K::Forbidden).to_string(), "Forbidden: insufficient permissions");
    EXPECT_EQ(AuthError::of(K::RateLimitExceeded).to_string(), "rate limit exceeded");
    EXPECT_EQ(AuthError::of(K::Configuration, "x").to_string(), "auth configuration error: x");
    EXPECT_EQ(AuthError::of(K::OAuthStateMismatch).to_string(), "OAuth state mismatch or expired");
    EXPECT_EQ(JwtError(JwtError::Kind::MissingRequiredClaim, "iss").to_string(), "Missing required claim: iss");
}

TEST(JwtClaimsJson, WritesNamedMembersInOrderThenExtrasByKey) {
    JwtClaims c = JwtClaims::create("u1").with_role("admin");
    // Both times are set inside create, so the test can rely on their distance of one hour but not
    // on their values.
    EXPECT_EQ(c.exp, c.iat + 3600);
    std::string out;
    write_claims(out, c);
    // The doubled braces are fmt's escape for single ones. Claims that are not set are left out,
    // not written as null.
    EXPECT_EQ(out, fmt::format(R"({{"sub":"u1","role":"admin","exp":{},"iat":{}}})", c.exp, c.iat));

    // The members come shuffled on purpose. b, nbf and zz are not named members and go to extra; a
    // null iss reads the same as an absent one.
    auto r = read_claims(R"( {"zz":{"a":1},"sub":"s","nbf":5,"exp":10,"b":true,"iat":1,"aud":["x"],"iss":null} )");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->iss);
    ASSERT_TRUE(r->aud);
    EXPECT_EQ(*r->aud, std::vector<std::string>{"x"});
    out.clear();
    write_claims(out, *r);
    // Input order is gone: named members come first in their fixed order, then the extras sorted
    // as b, nbf, zz.
    EXPECT_EQ(out, R"({"sub":"s","exp":10,"iat":1,"aud":["x"],"b":true,"nbf":5,"zz":{"a":1}})");

    // Quote, backslash, newline and the control byte must be escaped, while the slash and é are
    // written raw. The slash also ends the \x01 escape, which would otherwise swallow following
    // hex digits. The audience is present but empty, so it is written as [] and not left out.
    JwtClaims e{"q\"\\\n\x01/é", {}, {}, 1, 2, {}, std::vector<std::string>{}, {}, {}};
    out.clear();
    write_claims(out, e);
    EXPECT_EQ(out, "{\"sub\":\"q\\\"\\\\\\n\\u0001/é\",\"exp\":1,\"iat\":2,\"aud\":[]}");
}

TEST(JwtClaimsJson, RefusalsNameTheFault) {
    // A whole number written as 1700000000.0 is still refused as floating point. When several
    // fields are missing, sub is reported ahead of exp. A repeated nbf is refused although it is
    // stored among the extras.
    struct Case {
        const char* json;
        const char* starts;  // expected message prefix
    } cases[] = {
        {R"({"sub":"s","exp":1,"iat":1,"aud":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"sub":"s","exp":1,"iat":1,"iss":["a"]})", "invalid type: sequence"},
        {R"({"sub":"s","exp":1700000000.0,"iat":1})", "invalid type: floating point"},
        {R"({"sub":"s","exp":-1,"iat":1})", "invalid value: integer `-1`"},
        {R"({"sub":"s","exp":"17","iat":1})", "invalid type: string"},
        {R"({"sub":"s","exp":1})", "missing field `iat`"},
        {R"({"iat":1})", "missing field `sub`"},
        {R"({"sub":"s","role":"a","role":"b","exp":1,"iat":1})", "duplicate field `role`"},
        {R"({"sub":"s","exp":1,"iat":1,"nbf":1,"nbf":2})", "duplicate field `nbf`"},
        {R"(["s",1,1])", "invalid type: sequence, expected struct JwtClaims"},
        {R"("s")", "invalid type: string \"s\", expected struct JwtClaims"},
        {R"({"sub":"s","exp":1,"iat":1} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = read_claims(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << c.json << " -> " << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
    }
    auto twice = read_claims(R"({"sub":"s","exp":1,"iat":1,"custom":1,"custom":2})");
    ASSERT_TRUE(twice);
    // A repeated claim of an unknown name is accepted and the later value wins, unlike the
    // repeated nbf above.
    EXPECT_EQ(twice->extra.at("custom").as_number().u, 2u);
}

TEST(JwtValidationRules, ExpiryIssuerAudienceAndRequiredClaims) {
    const std::uint64_t now = 1'800'000'000;
    JwtConfig cfg = JwtConfig::create(testing::k_secret32);
    auto verify = [&](const std::string& payload, const JwtConfig& c) {
        return error_text(verify_jwt_at(hs256(payload), c, now));
    };
    // The extra text is spliced in right before the closing brace, so it must bring its own
    // leading comma.
    auto payload = [&](std::int64_t exp_offset, std::string more = "") {
        return fmt::format(R"({{"sub":"u","exp":{},"iat":{}{}}})", now + exp_offset, now - 10, more);
    };
    // Expiry has 60 seconds of leeway: exp = now - 60 still passes and one second earlier fails.
    EXPECT_EQ(verify(payload(-60), cfg), "<ok>");
    EXPECT_EQ(verify(payload(-61), cfg), "JWT validation failed: ExpiredSignature");
    EXPECT_EQ(verify(payload(100, R"(,"nbf":99999999999)"), cfg), "<ok>");  // nbf is never enforced
    // Although its value is not enforced, a repeated nbf fails while the payload is parsed, before
    // the rules are applied.
    EXPECT_TRUE(verify(payload(100, R"(,"nbf":1,"nbf":2)"), cfg)
                    .starts_with("JWT validation failed: JSON error: duplicate field `nbf`"));

    JwtConfig iss = JwtConfig::create(testing::k_secret32).with_issuer("idp");
    EXPECT_EQ(verify(payload(100, R"(,"iss":"idp")"), iss), "<ok>");
    EXPECT_EQ(verify(payload(100, R"(,"iss":"other")"), iss), "JWT validation failed: InvalidIssuer");
    // The issuer is compared only when the token carries one. A token without it passes unless iss
    // is listed in required_claims, as further down.
    EXPECT_EQ(verify(payload(100), iss), "<ok>");

    JwtConfig aud = JwtConfig::create(testing::k_secret32);
    aud.audience = std::vector<std::string>{"a", "b"};
    // One shared entry, "b", is enough. An empty list is a present audience that matches nothing
    // and is refused, whereas a token without aud passes.
    EXPECT_EQ(verify(payload(100, R"(,"aud":["b","c"])"), aud), "<ok>");
    EXPECT_EQ(verify(payload(100, R"(,"aud":[])"), aud), "JWT validation failed: InvalidAudience");
    EXPECT_EQ(verify(payload(100), aud), "<ok>");
    EXPECT_EQ(verify(payload(100, R"(,"aud":["z"])"), cfg), "<ok>");  // no audience configured

    JwtConfig req = JwtConfig::create(testing::k_secret32);
    req.required_claims = {"tenant_id"};
    // Listing tenant_id has no effect on a token that lacks it, so not every name in
    // required_claims is enforced.
    EXPECT_EQ(verify(payload(100), req), "<ok>");
    req.required_claims = {"iss"};
    EXPECT_EQ(verify(payload(100), req), "JWT validation failed: Missing required claim: iss");
    req.required_claims = {"nbf"};
    // An nbf that is not a number counts as missing.
    EXPECT_EQ(verify(payload(100, R"(,"nbf":"soon")"), req), "JWT validation failed: Missing required claim: nbf");
}

}  // namespace
}  // namespace vantiro::auth::jwt
