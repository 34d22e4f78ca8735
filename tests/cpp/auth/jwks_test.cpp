/*
 * Follows a JWKS document from text to a verification key. parse_jwks accepts or refuses the
 * document as a whole; select_jwks_key then finds the entry named by the token's kid and checks
 * that it suits the algorithm. The selection test parses its set first and includes entries that
 * pass parsing but are refused on selection, which shows where each check sits.
 */
#include <gtest/gtest.h>

#include "auth/jwt/jwks.hpp"
#include "jwt_test_support.hpp"

namespace vantiro::auth::jwt {
namespace {

using testing::error_text;
using testing::jwk_of;
using testing::jwks_of;

// Builds a set of n small symmetric keys with kids k0, k1 and so on, to land exactly on either
// side of the cap.
std::string n_keys(std::size_t n) {
    std::string s = R"({"keys":[)";
    for (std::size_t i = 0; i < n; ++i) s += fmt::format(R"({}{{"kty":"oct","k":"AA","kid":"k{}"}})", i ? "," : "", i);
    return s + "]}";
}

TEST(ParseJwks, DocumentShapesAndTheKeyCap) {
    EXPECT_EQ((*parse_jwks(n_keys(64)))->keys.size(), 64u);
    EXPECT_EQ(error_text(parse_jwks(n_keys(65))), "JWKS error: JWKS carries 65 keys, exceeding the 64-key cap");
    EXPECT_TRUE((*parse_jwks(R"({"keys":[]})"))->keys.empty());
    // Unknown members, an unknown alg and an unknown key operation do not make a key unreadable.
    EXPECT_EQ((*parse_jwks(R"( {"other":1,"keys":[{"kty":"RSA","n":"AQ","e":"AQ","alg":"XX9","key_ops":["zap"]}]} )"))
                  ->keys.size(),
              1u);
    // The array form is also read, with the key list as its first element; a second element, as in
    // [[],[]] below, is refused.
    EXPECT_EQ((*parse_jwks(R"([[{"kty":"oct","k":"AA"}]])"))->keys.size(), 1u);
    // One unreadable key fails the whole document, even after a good one, and so does a repeated
    // member. All these cases share one fixed message.
    for (const char* bad : {
             R"({"other":[]})", R"({"keys":[],"keys":[]})", "not json", R"({"keys":[]} x)", R"([[],[]])",
             R"({"keys":[{"kty":"EC","crv":"P-999","x":"AA","y":"AA"}]})",
             R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQ"},{"kty":"XYZ"}]})",
             R"({"keys":[{"kty":"RSA","n":"AQ"}]})",
             R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQ","kid":1}]})",
             R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQ","kid":"a","kid":"b"}]})",
         }) {
        EXPECT_EQ(error_text(parse_jwks(bad)), "JWKS error: failed to parse JWKS JSON") << bad;
    }
}

TEST(SelectJwksKey, FirstMatchingKidAndKeyChecks) {
    // The "bad" entry has a modulus that is not base64url, yet the set parses: the text is decoded
    // when a key is built from it.
    auto set = *parse_jwks(jwks_of({
        jwk_of("p256.pub", "dup"),
        jwk_of("rsa2048.pub", "dup"),
        jwk_of("rsa2048.pub", "enc", R"(,"use":"enc")"),
        jwk_of("rsa2048.pub", "sig", R"(,"use":"sig")"),
        R"({"kid":"oct","kty":"oct","k":"AA"})",
        R"({"kid":"okp","kty":"OKP","crv":"Ed25519","x":"AA"})",
        R"({"kid":"bad","kty":"RSA","n":"!!","e":"AQAB"})",
    }));
    auto token = [](std::string_view kid) {
        // The header always says RS256, even where a test asks for another algorithm: selection
        // takes the kid from the token and the algorithm from the argument.
        return testing::hmac_token(fmt::format(R"({{"alg":"RS256","kid":"{}"}})", kid), "{}");
    };
    // The first "dup" is the EC key, even though the second would suit RS256.
    EXPECT_EQ(error_text(select_jwks_key(*set, token("dup"), Algorithm::RS256)),
              "JWKS error: JWKS key type is incompatible with token header algorithm RS256");
    EXPECT_TRUE(select_jwks_key(*set, token("dup"), Algorithm::ES256));
    EXPECT_EQ(error_text(select_jwks_key(*set, token("enc"), Algorithm::RS256)),
              "JWKS error: JWKS key selected by kid is not marked for signature use ('use' != 'sig')");
    // The same RSA key type serves the PS family as well as RS.
    EXPECT_TRUE(select_jwks_key(*set, token("sig"), Algorithm::PS512));
    // A symmetric key is refused even for HS256, and the Ed25519 entry even for EdDSA.
    for (Algorithm a : {Algorithm::HS256, Algorithm::ES256, Algorithm::EdDSA}) {
        EXPECT_EQ(error_text(select_jwks_key(*set, token("oct"), a)),
                  fmt::format("JWKS error: JWKS key type is incompatible with token header algorithm {}", algorithm_name(a)));
        EXPECT_FALSE(select_jwks_key(*set, token("okp"), a));
    }
    EXPECT_EQ(error_text(select_jwks_key(*set, token("bad"), Algorithm::RS256)),
              "JWKS error: failed to build decoding key from JWK 'bad'");
    // Without a kid there is no falling back to a key that would fit.
    EXPECT_EQ(error_text(select_jwks_key(*set, testing::hmac_token(R"({"alg":"RS256"})", "{}"), Algorithm::RS256)),
              "JWKS error: token header has no 'kid'; cannot select a JWKS verification key");
    EXPECT_EQ(error_text(select_jwks_key(*set, "x.y", Algorithm::RS256)), "JWKS error: token header parse failed");
}

}  // namespace
}  // namespace vantiro::auth::jwt
