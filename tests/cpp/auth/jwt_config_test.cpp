/*
 * Checks how JwtConfig signs and verifies tokens with shared secrets, PEM keys and JWKS documents,
 * largely by comparing exact error texts. A typical test builds a configuration, gets a token from
 * sign_jwt or assembles one from raw JSON with hmac_token or encode_parts, then passes it to
 * verify_jwt_at with the fixed time k_now, so outcomes do not depend on the real clock. error_text
 * maps success to "<ok>", which lets accepted and refused inputs sit in one table. g_wiped is the
 * one piece of mutable state at namespace scope, filled by a wipe observer that its test installs
 * and removes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/jwt/jwt_config.hpp"
#include "base/crypto/base64url.hpp"
#include "base/crypto/secret.hpp"
#include "jwt_test_support.hpp"
#include "support/key_fixtures.hpp"

namespace vantiro::auth::jwt {
namespace {

using testing::error_text;
using testing::hmac_token;
using testing::jwk_of;
using testing::jwks_of;
using testing::k_secret32;
using vantiro::testing::read_key_fixture;

// Keep this below 1900000000, the exp written into the raw JSON payloads, or those tokens would
// count as expired and fail for a different reason than the one under test.
constexpr std::uint64_t k_now = 1'800'000'000;

JwtClaims claims_at(std::uint64_t iat, std::uint64_t exp) {
    JwtClaims c;
    c.sub = "user-1";
    c.iat = iat;
    c.exp = exp;
    return c;
}

std::string header_of(const std::string& token) {
    // The result is dereferenced unchecked, so the token's first segment must be valid base64url.
    auto b = base::crypto::base64url_decode(token.substr(0, token.find('.')));
    return {b->begin(), b->end()};
}

TEST(JwtConfigHmac, SecretLengthAlgorithmAndHeader) {
    // One byte under the 32-byte floor. create still returns a configuration; the refusal comes
    // later, from signing and verifying, and names the algorithm set by then.
    JwtConfig weak = JwtConfig::create(std::string(31, 's'));
    weak.algorithm = Algorithm::HS384;
    const auto c = claims_at(k_now, k_now + 60);
    EXPECT_EQ(error_text(sign_jwt(c, weak)), "JWT secret too weak: must be at least 32 bytes for HS384");
    // The token is malformed too, yet the secret is what gets reported: the configuration is
    // checked before the token is parsed.
    EXPECT_EQ(error_text(verify_jwt_at("a.b.c", weak, k_now)), "JWT secret too weak: must be at least 32 bytes for HS384");

    // The floor does not grow with the hash size: 32 bytes are enough for HS512 as well.
    for (Algorithm a : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
        JwtConfig cfg = JwtConfig::create(std::string(32, 's'));
        cfg.algorithm = a;
        auto token = sign_jwt(c, cfg);
        ASSERT_TRUE(token);
        // The comparison is on text, so typ must come before alg and no spaces may appear. The
        // doubled braces are fmt escapes for single ones.
        EXPECT_EQ(header_of(*token), fmt::format(R"({{"typ":"JWT","alg":"{}"}})", algorithm_name(a)));
        auto back = verify_jwt_at(*token, cfg, k_now);
        ASSERT_TRUE(back) << error_text(back);
        EXPECT_EQ(*back, c);
    }
    JwtConfig hs256 = JwtConfig::create(k_secret32);
    JwtConfig hs512 = JwtConfig::create(k_secret32);
    hs512.algorithm = Algorithm::HS512;
    // Both configurations hold the same secret, so only the algorithm mismatch can cause this
    // refusal.
    EXPECT_EQ(error_text(verify_jwt_at(*sign_jwt(c, hs256), hs512, k_now)), "JWT validation failed: InvalidAlgorithm");
}

TEST(JwtConfigHmac, RefusalTexts) {
    const JwtConfig cfg = JwtConfig::create(k_secret32);
    const std::string good = R"({"sub":"u","exp":1900000000,"iat":1})";
    // The positions in the texts can be counted by hand. In the "none" header, column 13 is the
    // closing quote of the value; in the header without alg, it is the closing brace. An HS256
    // signature is 32 bytes, or 43 base64url characters at offsets 0 to 42, so the appended "="
    // (ASCII 61) sits at offset 43.
    struct Case {
        std::string token;
        std::string text;
    } cases[] = {
        {"abc.def", "JWT validation failed: InvalidToken"},
        {"abc", "JWT validation failed: InvalidToken"},
        // alg "none" is not an algorithm at all.
        {hmac_token(R"({"alg":"none"})", good),
         "JWT validation failed: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, "
         "`ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
        {hmac_token(R"({"alg":"EdDSA"})", good), "JWT validation failed: InvalidAlgorithm"},
        {hmac_token(R"({"typ":"JWT"})", good), "JWT validation failed: JSON error: missing field `alg` at line 1 column 13"},
        // A bad signature is refused before the payload is looked at.
        {hmac_token(R"({"alg":"HS256"})", "not json", "another secret of thirty-two byte"),
         "JWT validation failed: InvalidSignature"},
        {hmac_token(R"({"alg":"HS256"})", R"({"sub":"u","exp":1,"iat":1})", "another secret of thirty-two byte"),
         "JWT validation failed: InvalidSignature"},
        {hmac_token(R"({"alg":"HS256"})", "[1]"), "JWT validation failed: JSON error: invalid type: sequence, expected struct JwtClaims at line 1 column 0"},
        {hmac_token(R"({"alg":"HS256"})", good) + "=", "JWT validation failed: Base64 error: Invalid symbol 61, offset 43."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(verify_jwt_at(c.token, cfg, k_now)), c.text) << c.token;
}

TEST(JwtConfigMaxAge, AgeFromIatInEveryShape) {
    JwtConfig cfg = JwtConfig::create(k_secret32);
    cfg.max_age_secs = 300;
    // The limit is inclusive: an age of exactly 300 passes, and 301 in the next check is refused.
    EXPECT_TRUE(verify_jwt_at(*sign_jwt(claims_at(k_now - 300, k_now + 60), cfg), cfg, k_now));
    EXPECT_EQ(error_text(verify_jwt_at(*sign_jwt(claims_at(k_now - 301, k_now + 60), cfg), cfg, k_now)),
              "token too old: age 301s exceeds max 300s");
    // An iat 5000 seconds ahead of the clock is accepted. A plain unsigned k_now - iat would wrap
    // to an enormous age and refuse it.
    EXPECT_TRUE(verify_jwt_at(*sign_jwt(claims_at(k_now + 5000, k_now + 6000), cfg), cfg, k_now));

    auto signer = JwtConfig::with_rs256_keys(read_key_fixture("rsa2048.key"), read_key_fixture("rsa2048.pub"));
    ASSERT_TRUE(signer);
    auto jwks = JwtConfig::from_jwks(jwks_of({jwk_of("rsa2048.pub", "k1")}), Algorithm::RS256);
    ASSERT_TRUE(jwks);
    // The age limit has to hold for key-set configurations too. The payload's iat is 1000 seconds
    // before k_now, hence the age in the expected text.
    jwks->max_age_secs = 300;
    // The signer writes no kid; a key-set configuration needs one.
    const std::string payload = R"({"sub":"u","exp":1900000000,"iat":1799999000})";
    auto token = encode_parts(Algorithm::RS256, EncodingKey::private_key(*signer->signing_key),
                              R"({"alg":"RS256","kid":"k1"})", payload);
    ASSERT_TRUE(token);
    EXPECT_EQ(error_text(verify_jwt_at(*token, *jwks, k_now)), "token too old: age 1000s exceeds max 300s");
}

TEST(JwtConfigPem, SignAndVerifyWithEs256AndRs256) {
    auto es = JwtConfig::with_es256_keys(read_key_fixture("p256.key"), read_key_fixture("p256.pub"));
    auto rs = JwtConfig::with_rs256_keys(read_key_fixture("rsa2048_pkcs1.key"), read_key_fixture("rsa2048.pub"));
    ASSERT_TRUE(es) << error_text(es);
    ASSERT_TRUE(rs) << error_text(rs);
    const auto c = claims_at(k_now, k_now + 60);
    for (const JwtConfig* cfg : {&*es, &*rs}) {
        auto token = sign_jwt(c, *cfg);
        ASSERT_TRUE(token) << error_text(token);
        EXPECT_TRUE(verify_jwt_at(*token, *cfg, k_now));
        std::string tampered = *token;
        // Swapping between A and B guarantees a real change that is still valid base64url, so the
        // signature check refuses it and not the decoder. The last character is avoided because
        // some of its bits are padding: 64 signature bytes fill 86 characters, and the final one
        // carries only 2 data bits.
        tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
        EXPECT_EQ(error_text(verify_jwt_at(tampered, *cfg, k_now)), "JWT validation failed: InvalidSignature");
    }
    // Verify-only shapes verify but cannot sign.
    auto es_v = JwtConfig::es256_verify_only(read_key_fixture("p256_compressed.pub"));
    ASSERT_TRUE(es_v);
    // The token comes from the full key pair, so this also shows that the key read from the other
    // public fixture is the same one.
    EXPECT_TRUE(verify_jwt_at(*sign_jwt(c, *es), *es_v, k_now));
    EXPECT_EQ(error_text(sign_jwt(c, *es_v)), "no signing key configured for the selected algorithm");
    // An ES256 token is not an RS256 token, whatever the key.
    EXPECT_EQ(error_text(verify_jwt_at(*sign_jwt(c, *es), *rs, k_now)), "JWT validation failed: InvalidAlgorithm");

    // Key confusion: an HS256 token keyed with the RSA public key's text.
    const std::string pub = read_key_fixture("rsa2048.pub");
    // If the verifier let the header choose the algorithm and used its key text as an HMAC secret,
    // this token would pass. The configured RS256 must win over the header.
    auto forged = hmac_token(R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"admin","exp":1900000000,"iat":1})", pub);
    EXPECT_EQ(error_text(verify_jwt_at(forged, *rs, k_now)), "JWT validation failed: InvalidAlgorithm");
    JwtConfig empty;
    empty.algorithm = Algorithm::RS256;
    // This configuration has neither key and the verifying key is named, while es_v above lacks
    // just the signing key and gets the other message. The verifying key is therefore checked
    // first.
    EXPECT_EQ(error_text(sign_jwt(c, empty)), "no verifying key configured for the selected algorithm");
}

TEST(JwtConfigPem, KeyMaterialRefusals) {
    // The factories run while the table is being filled, so each refusal happens at construction,
    // before a token exists. Wrong key types read differently per algorithm: RS256 reports a PEM
    // parse failure, ES256 names the curve it needs.
    struct Case {
        std::string result;
        std::string text;
    } cases[] = {
        {error_text(JwtConfig::rs256_verify_only(read_key_fixture("rsa1024.pub"))),
         "invalid key material: RSA key 1024 bits below 2048-bit floor"},
        {error_text(JwtConfig::rs256_verify_only(read_key_fixture("rsa8192.pub"))), "invalid key material: PEM parse failed"},
        {error_text(JwtConfig::rs256_verify_only(read_key_fixture("rsa2048_pkcs1.pub"))),
         "invalid key material: PEM parse failed"},
        {error_text(JwtConfig::rs256_verify_only(read_key_fixture("p256.pub"))), "invalid key material: PEM parse failed"},
        {error_text(JwtConfig::rs256_verify_only(read_key_fixture("rsa4096.pub"))), "<ok>"},
        {error_text(JwtConfig::es256_verify_only(read_key_fixture("p384.pub"))),
         "invalid key material: ES256 requires a P-256 key"},
        {error_text(JwtConfig::es256_verify_only(read_key_fixture("rsa2048.pub"))),
         "invalid key material: ES256 requires a P-256 key"},
        {error_text(JwtConfig::with_es256_keys(read_key_fixture("p256_sec1.key"), read_key_fixture("p256.pub"))),
         "invalid key material: PEM parse failed"},
        {error_text(JwtConfig::with_es256_keys(read_key_fixture("rsa2048.key"), read_key_fixture("p256.pub"))),
         "invalid key material: PEM parse failed"},
        // Two bad keys: the public key's fault is reported.
        {error_text(JwtConfig::with_rs256_keys("junk", read_key_fixture("rsa1024.pub"))),
         "invalid key material: RSA key 1024 bits below 2048-bit floor"},
        {error_text(JwtConfig::with_rs256_keys(read_key_fixture("rsa2048.key"), read_key_fixture("rsa2048.pub"))), "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.text);
}

// Size of each wiped buffer and whether it was all zero when reported. It is a global because the
// observer lambda captures nothing.
std::vector<std::pair<std::size_t, bool>> g_wiped;

TEST(JwtConfigPem, PrivateKeyTextIsZeroedOnEveryPath) {
    base::crypto::testing::set_wipe_observer([](const void* p, std::size_t n) {
        bool zero = true;
        // The comparison binds tighter than &=, so a single non-zero byte leaves the flag false
        // for the rest of the buffer.
        for (std::size_t i = 0; i < n; ++i) zero &= static_cast<const char*>(p)[i] == 0;
        g_wiped.emplace_back(n, zero);
    });
    const std::string key = read_key_fixture("p256.key");
    // The first public key lets construction succeed; the second is refused for its curve, which
    // covers the error path.
    for (const std::string& pub : {read_key_fixture("p256.pub"), read_key_fixture("p384.pub")}) {
        // Without clearing, a wipe recorded on the success path could satisfy the check for the
        // error path.
        g_wiped.clear();
        (void)JwtConfig::with_es256_keys(key, pub);
        bool saw_text = false;
        for (auto [n, zero] : g_wiped) {
            EXPECT_TRUE(zero);
            // Smaller wipes may be recorded as well; only a buffer at least as long as the PEM
            // text can have held all of it.
            saw_text |= n >= key.size();
        }
        EXPECT_TRUE(saw_text) << "the private key text was not wiped";
    }
    // Left installed, the observer would push into g_wiped without a lock for any wipe made by the
    // threads of the concurrency test.
    base::crypto::testing::set_wipe_observer(nullptr);
}

TEST(JwtConfigJwks, BuildingAndSelection) {
    const std::string doc = jwks_of({jwk_of("rsa2048.pub", "r1"), jwk_of("p256.pub", "e1")});
    EXPECT_EQ(error_text(JwtConfig::from_jwks(doc, Algorithm::HS256)),
              "invalid key material: JWKS verification requires algorithm RS256 or ES256");
    // The document is unreadable as well, yet the algorithm is reported, so it is checked before
    // parsing.
    EXPECT_EQ(error_text(JwtConfig::from_jwks("not json", Algorithm::HS256)),
              "invalid key material: JWKS verification requires algorithm RS256 or ES256");
    EXPECT_EQ(error_text(JwtConfig::from_jwks(R"({"keys":[]})", Algorithm::RS256)), "JWKS error: JWKS contains no keys");

    auto es = JwtConfig::with_es256_keys(read_key_fixture("p256.key"), read_key_fixture("p256.pub"));
    auto cfg = JwtConfig::from_jwks(doc, Algorithm::ES256);
    ASSERT_TRUE(cfg);
    const std::string payload = R"({"sub":"u","exp":1900000000,"iat":1})";
    // Payload and signing key stay fixed, and the key is the private half of e1. Differences
    // between the outcomes below come from the header alone.
    auto sign = [&](std::string_view header) {
        return *encode_parts(Algorithm::ES256, EncodingKey::private_key(*es->signing_key), header, payload);
    };
    EXPECT_TRUE(verify_jwt_at(sign(R"({"alg":"ES256","kid":"e1"})"), *cfg, k_now));
    EXPECT_EQ(error_text(verify_jwt_at(sign(R"({"alg":"ES256"})"), *cfg, k_now)),
              "JWKS error: token header has no 'kid'; cannot select a JWKS verification key");
    EXPECT_EQ(error_text(verify_jwt_at(sign(R"({"alg":"ES256","kid":"zz"})"), *cfg, k_now)),
              "JWKS error: no JWKS key matches kid 'zz' (key rotation? re-fetch the JWKS and retry)");
    // The kid does match a key here, but r1 is an RSA key and the header says ES256.
    EXPECT_EQ(error_text(verify_jwt_at(sign(R"({"alg":"ES256","kid":"r1"})"), *cfg, k_now)),
              "JWKS error: JWKS key type is incompatible with token header algorithm ES256");
    // The HMAC configuration answers InvalidToken to this same string. Here the header must be
    // read first to find the kid, so its parse failure surfaces as a JWKS error.
    EXPECT_EQ(error_text(verify_jwt_at("abc.def", *cfg, k_now)), "JWKS error: token header parse failed");
    EXPECT_EQ(error_text(JwtConfig::create(k_secret32).validate()), "<ok>");
}

TEST(JwtConfigConcurrency, ManyThreadsShareOneConfiguration) {
    auto cfg = JwtConfig::with_es256_keys(read_key_fixture("p256.key"), read_key_fixture("p256.pub"));
    ASSERT_TRUE(cfg);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto token = sign_jwt(claims_at(k_now, k_now + 60), *cfg);
                // Threads share cfg without a lock and only count successes; the total is compared
                // after the joins, 8 threads times 50 rounds making 400.
                if (token && verify_jwt_at(*token, *cfg, k_now)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace vantiro::auth::jwt
