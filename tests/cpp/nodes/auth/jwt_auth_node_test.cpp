// JWTAuthNode: signing and validation, the configuration checks and the
// per-node and process-wide signing bounds. The process ceiling is shared by
// the whole test binary, so one test walks its sequence.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/crypto/base64url.hpp"
#include "nodes/auth/auth_family.hpp"
#include "nodes/auth/jwt_signing.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// Thin alias so that the input tables below read as plain key and value lists.
ValueMap map(std::initializer_list<std::pair<std::string_view, Value>> entries) { return testing::map_of(entries); }
std::string error_of(const core::NodeResult& r) { return testing::error_text(r); }
// Exactly 32 characters is the shortest secret the HMAC check accepts; the 31-character case below
// is refused.
const std::string kSecret(32, 's');

// Writes the key into a memory BIO and copies the text out. The private branch passes no cipher,
// so the PEM is unencrypted PKCS#8, the form that the EC signing error below asks for. The caller
// keeps ownership of the key.
std::string pem_of(EVP_PKEY* key, bool private_key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (private_key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer and the text has no terminator, so the copy
    // needs the length and must be made before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// Finds one dot-separated part by stepping past `index` dots, so the token must hold at least that
// many. For "aa.bb.cc" and index 1, start becomes 3, end is 5 and "bb" is decoded. For the last
// part end is npos, and substr cuts the oversized length at the end of the token.
std::string decoded_part(std::string_view token, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    const auto end = token.find('.', start);
    const auto bytes = base::crypto::base64url_decode(token.substr(start, end - start));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad>");
}

TEST(JWTAuthNode, SignsAndValidates) {
    const auto factory = make_jwt_auth_factory();
    const auto node = testing::make_node(*factory);
    const auto run = [&](ValueMap in) { return testing::run_node(*node, std::move(in)); };
    // The algorithm is given in lower case, while the header and the later validation use HS512:
    // its case does not matter. The payload brings its own iat to show that signing replaces it.
    const auto signed_ = run(map({{"mode", Value("sign")}, {"secret", Value(kSecret)}, {"algorithm", Value("hs512")},
                                  {"payload", Value(map({{"sub", Value("u1")}, {"iat", Value(std::int64_t{1})}}))}}));
    ASSERT_TRUE(signed_) << error_of(signed_);
    const std::string token(signed_->find("token")->as_string());
    EXPECT_EQ(decoded_part(token, 0), R"({"typ":"JWT","alg":"HS512"})");
    EXPECT_EQ(token.find('='), std::string::npos);
    const auto claims = decoded_part(token, 1);
    // The payload had no exp, so its presence shows that signing added one.
    EXPECT_TRUE(claims.starts_with(R"({"exp":)")) << claims;
    // The comma in the search text matters: a real time such as 1700000000 also begins with 1 and
    // would match without it.
    EXPECT_EQ(claims.find(R"("iat":1,)"), std::string::npos);

    const auto ok = run(map({{"token", Value(token)}, {"secret", Value(kSecret)}, {"algorithm", Value("HS512")}}));
    ASSERT_TRUE(ok) << error_of(ok);
    EXPECT_TRUE(ok->find("valid")->as_bool());
    EXPECT_EQ(ok->find("subject")->as_string(), "u1");
    EXPECT_EQ(ok->find("expires_at")->as_int(), signed_->find("expires_at")->as_int());
    // A wrong secret is no node error. The run succeeds with valid set to false and empty claims,
    // so a caller must look at `valid`.
    const auto refused = run(map({{"token", Value(token)}, {"secret", Value(std::string(32, 't'))}, {"algorithm", Value("HS512")}}));
    EXPECT_EQ(testing::outcome_json(refused), R"({"claims":{},"valid":false})");
    // The secret is right but no algorithm is given, so the default applies, and the HS512 token
    // does not pass under it.
    const auto wrong_alg = run(map({{"token", Value(token)}, {"secret", Value(kSecret)}}));
    EXPECT_FALSE(wrong_alg->find("valid")->as_bool());

    // A negative lifetime is accepted and puts the expiry an hour in the past, which spares the
    // test a wait. The same token passes once validate_exp is false, so expiry alone caused the
    // refusal.
    const auto expired = run(map({{"mode", Value("sign")}, {"secret", Value(kSecret)}, {"payload", Value(ValueMap{})},
                                  {"expiry_seconds", Value(std::int64_t{-3600})}}));
    const std::string old(expired->find("token")->as_string());
    EXPECT_FALSE(run(map({{"token", Value(old)}, {"secret", Value(kSecret)}}))->find("valid")->as_bool());
    EXPECT_TRUE(run(map({{"token", Value(old)}, {"secret", Value(kSecret)}, {"validate_exp", Value(false)}}))->find("valid")->as_bool());
    // A payload that is not an object is signed as it stands, with no claims added.
    const auto array_claims = run(map({{"mode", Value("sign")}, {"secret", Value(kSecret)}, {"payload", Value(ValueArray{Value(1)})}}));
    EXPECT_EQ(decoded_part(array_claims->find("token")->as_string(), 1), "[1]");

    struct Case {
        ValueMap in;
        std::string error;
    };
    // Each case reaches one check, and several lack a token as well, which shows that the secret
    // and algorithm are checked before it. Length is counted in bytes: eleven "é" of two bytes
    // each give 22. A mode of the wrong type counts as absent, so the node validates and asks for
    // a token, while "Sign" is refused because mode is case-sensitive.
    const std::vector<Case> cases = {
        {map({{"token", Value("x")}}), "missing required input: secret"},
        {map({{"secret", Value(kSecret)}, {"algorithm", Value("ps256")}}),
         "invalid input 'algorithm': expected one of: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, got PS256"},
        {map({{"secret", Value(std::string(31, 's'))}}),
         "invalid input 'secret': expected at least 32 characters for HMAC algorithms, got 31 characters"},
        {map({{"secret", Value("ééééééééééé")}}),
         "invalid input 'secret': expected at least 32 characters for HMAC algorithms, got 22 characters"},
        {map({{"secret", Value(kSecret)}, {"mode", Value("Sign")}}), "invalid input 'mode': expected 'validate' or 'sign', got Sign"},
        {map({{"secret", Value(kSecret)}, {"mode", Value(std::int64_t{1})}, {"payload", Value(ValueMap{})}}), "missing required input: token"},
        {map({{"secret", Value(kSecret)}, {"mode", Value("sign")}}), "missing required input: payload"},
        {map({{"secret", Value("no pem")}, {"mode", Value("sign")}, {"algorithm", Value("RS256")}, {"payload", Value(ValueMap{})}}),
         "invalid input 'algorithm': expected an HMAC algorithm (HS256/HS384/HS512); asymmetric signing requires node config "
         "`allow_asymmetric_signing` = true with `max_asymmetric_signs_per_minute` set, got RS256 with asymmetric signing not enabled"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(c.in)), c.error);
}

// The steps depend on their order: the process ceiling goes from 0 to 600, 100, 50 and then 1, and
// each expectation rests on the value left by the step before.
TEST(JWTAuthNode, ConfigurationAndSigningBounds) {
    const auto factory = make_jwt_auth_factory();
    const auto create = [&](ValueMap config) { return factory->create(std::move(config)); };
    // A node that was built is destroyed on return, yet the ceiling it asserted stays in force, as
    // the checks after each call show.
    const auto config_error = [&](ValueMap config) {
        auto made = create(std::move(config));
        return made ? std::string("<ok>") : made.error().to_string();
    };
    const Value yes(true);
    // The text "true" does not enable signing; only a real boolean does.
    EXPECT_EQ(config_error(map({{"allow_asymmetric_signing", Value("true")}, {"max_process_asymmetric_signs_per_minute", Value(std::int64_t{5})}})),
              "invalid input 'max_process_asymmetric_signs_per_minute': expected absent, or `allow_asymmetric_signing` = true; "
              "a process-wide ceiling on a node that cannot sign asymmetrically would have no effect, got set while asymmetric signing is disabled");
    // While signing is disabled the per-node limit is not checked, so even 0 passes.
    EXPECT_EQ(config_error(map({{"allow_asymmetric_signing", Value(false)}, {"max_asymmetric_signs_per_minute", Value(std::int64_t{0})}})), "<ok>");
    EXPECT_EQ(process_ceiling_limit(), 0u);  // no asymmetric node yet: nothing installed
    EXPECT_EQ(config_error(map({{"allow_asymmetric_signing", yes}, {"max_asymmetric_signs_per_minute", Value(2.5)}})),
              "invalid input 'max_asymmetric_signs_per_minute': expected an integer >= 1; required whenever `allow_asymmetric_signing` is true, got absent or non-integer");
    // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold.
    EXPECT_EQ(config_error(map({{"allow_asymmetric_signing", yes}, {"max_asymmetric_signs_per_minute", Value(std::int64_t{4294967296})}})),
              "invalid input 'max_asymmetric_signs_per_minute': expected an integer in 1..=4294967295, got 4294967296");
    EXPECT_EQ(config_error(map({{"allow_asymmetric_signing", yes}, {"max_asymmetric_signs_per_minute", Value(std::int64_t{1})},
                                {"max_process_asymmetric_signs_per_minute", Value(std::int64_t{601})}})),
              "invalid input 'max_process_asymmetric_signs_per_minute': expected an integer in 1..=600; the process-wide ceiling "
              "may be tightened below the built-in 600/minute but never raised above it, got 601");

    // Builds a config that enables asymmetric signing. With nullopt the ceiling key is left out
    // altogether, which differs from asking for 600.
    const auto with = [&](std::optional<std::int64_t> ceiling, std::int64_t limit = 10) {
        ValueMap c = map({{"allow_asymmetric_signing", yes}, {"max_asymmetric_signs_per_minute", Value(limit)}});
        if (ceiling) c.insert_or_assign(std::string_view("max_process_asymmetric_signs_per_minute"), Value(*ceiling));
        return c;
    };
    ASSERT_EQ(config_error(with(std::nullopt)), "<ok>");
    EXPECT_EQ(process_ceiling_limit(), 600u);
    EXPECT_EQ(config_error(with(600)), "<ok>");
    EXPECT_EQ(config_error(with(100)), "<ok>");
    EXPECT_EQ(config_error(with(200)),
              "invalid input 'max_process_asymmetric_signs_per_minute': expected a value <= the ceiling another node in this "
              "process already asserted (100); the process-wide ceiling can be tightened but never raised, got 200");
    EXPECT_EQ(config_error(with(50)), "<ok>");
    // Leaving the ceiling out keeps the 50 already in force and does not bring back the built-in
    // 600.
    EXPECT_EQ(config_error(with(std::nullopt)), "<ok>");
    EXPECT_EQ(process_ceiling_limit(), 50u);

    EVP_PKEY* ec = EVP_EC_gen("P-256");
    const std::string ec_pem = pem_of(ec, true);
    const std::string ec_public = pem_of(ec, false);
    EVP_PKEY_free(ec);
    const auto two = create(with(std::nullopt, 2));
    ASSERT_TRUE(two);
    const auto sign = [&](const core::Node& node, std::string key) {
        return testing::run_node(node, map({{"mode", Value("sign")}, {"secret", Value(key)}, {"algorithm", Value("ES256")},
                                            {"payload", Value(map({{"sub", Value("x")}}))}}));
    };
    const auto first = sign(**two, ec_pem);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(decoded_part(first->find("token")->as_string(), 0), R"({"typ":"JWT","alg":"ES256"})");
    // Validation takes nothing from the allowance: with a limit of 2, one more signature still
    // succeeds after it.
    const auto check = testing::run_node(**two, map({{"token", *first->find("token")}, {"secret", Value(ec_public)}, {"algorithm", Value("ES256")}}));
    EXPECT_TRUE(check->find("valid")->as_bool());
    EXPECT_TRUE(sign(**two, ec_pem));
    // Refused before the key is read: even an unreadable key gets the bound's error.
    EXPECT_EQ(error_of(sign(**two, "no pem")),
              "resource limit exceeded: JWTAuthNode asymmetric signing (per-node-instance bound) (limit: 2 signatures/minute "
              "for this node instance (`max_asymmetric_signs_per_minute`))");
    // A new node has its own count, so the same unreadable key now gets past the bound and fails
    // at parsing.
    const auto fresh = create(with(std::nullopt, 10));
    EXPECT_EQ(error_of(sign(**fresh, "no pem")), "node execution failed: invalid EC PEM key for signing: not a PKCS#8 EC private key");

    // The ceiling (50) counts across nodes: lower it under what was admitted.
    EXPECT_EQ(config_error(with(1)), "<ok>");
    // `fresh` was built under a ceiling of 50 and has a limit of 10, yet it is refused: the
    // ceiling in force at signing time counts, and `two` has already made two signatures.
    EXPECT_EQ(error_of(sign(**fresh, ec_pem)),
              "resource limit exceeded: JWTAuthNode asymmetric signing (process-wide ceiling) (limit: 1 signatures/minute across "
              "every JWTAuthNode in this process (`max_process_asymmetric_signs_per_minute`); rebuilding the workflow does not reset it)");
    // HMAC signing is never counted.
    EXPECT_TRUE(testing::run_node(**fresh, map({{"mode", Value("sign")}, {"secret", Value(kSecret)}, {"payload", Value(ValueMap{})}})));
}

}  // namespace
}  // namespace vantiro::nodes::auth
