// The auth family: API keys, tokens, password policy, one-time codes,
// sessions and the authorisation URLs of OAuth2Node and SSONode.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/auth/auth_family.hpp"
#include "nodes/registration.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

ValueMap map(std::initializer_list<std::pair<std::string_view, Value>> entries) { return testing::map_of(entries); }
std::string error_of(const core::NodeResult& r) { return testing::error_text(r); }
core::NodeResult run(const core::Node& node, ValueMap in) { return testing::run_node(node, std::move(in)); }
// Builds a fresh node for each call, so nothing carries over from one call to the next. Tests that
// depend on state kept in a node use the overload above.
core::NodeResult run(std::unique_ptr<core::NodeFactory> (*make)(), ValueMap in) {
    const auto factory = make();
    return run(*testing::make_node(*factory), std::move(in));
}

TEST(AuthFamily, TokenGenerationNameGoesToTheAuthNodeInAFullRegistry) {
    core::NodeRegistry registry;
    register_node_library(registry);
    // Category and description tell which node answers to this name once the whole library has
    // been registered.
    const auto* meta = registry.metadata("TokenGenerationNode");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->category, "auth");
    EXPECT_EQ(meta->description, "Secure random token generation with multiple formats");
    const auto* sso = registry.metadata("SSONode");
    ASSERT_EQ(sso->inputs.size(), 3u);
    EXPECT_FALSE(sso->inputs[0].description.has_value());
}

TEST(APIKeyAuthNode, HashesAndComparesKeys) {
    // The hash of "abc" in lowercase hex, the form the node compares against.
    const std::string hash_of_abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
    struct Case {
        ValueMap in;
        std::string expected;  // the output as JSON, or the error
    };
    // Keys are compared exactly, so a trailing space makes them differ. A given hash takes
    // precedence over expected_key: the third row is valid although "x" is the wrong key. The hash
    // comparison is case-sensitive, and a hash of the wrong length gives false, not an error.
    // key_id and permissions are echoed even for a rejected key. In the last row the integer
    // key_location counts as absent, so the missing key to compare with is what gets reported.
    const std::vector<Case> cases = {
        {map({{"api_key", Value("abc")}, {"expected_key", Value("abc")}}), R"({"valid":true})"},
        {map({{"api_key", Value("abc ")}, {"expected_key", Value("abc")}}), R"({"valid":false})"},
        {map({{"api_key", Value("abc")}, {"expected_hash", Value(hash_of_abc)}, {"expected_key", Value("x")}}),
         R"({"valid":true})"},
        {map({{"api_key", Value("abc")}, {"expected_hash", Value("64376D0F1B62BFC859F71081F32ED31129AA130FF569C65AD765289B611186CA")}}),
         R"({"valid":false})"},
        {map({{"api_key", Value("abc")}, {"expected_hash", Value("short")}}), R"({"valid":false})"},
        {map({{"api_key", Value("x")}, {"expected_key", Value("y")}, {"key_id", Value("k1")}, {"permissions", Value("all")}}),
         R"({"key_id":"k1","permissions":"all","valid":false})"},
        {map({{"expected_key", Value("y")}}), "missing required input: api_key"},
        {map({{"api_key", Value("x")}, {"key_location", Value("Header")}}),
         "invalid input 'key_location': expected 'header', 'query_param', or 'bearer_token', got Header"},
        {map({{"api_key", Value("x")}, {"key_location", Value(std::int64_t{1})}}),
         "missing required input: expected_hash or expected_key"},
    };
    for (const Case& c : cases) {
        const auto r = run(make_api_key_factory, c.in);
        EXPECT_EQ(r ? testing::outcome_json(r) : error_of(r), c.expected);
    }
}

TEST(TokenGenerationNode, FormatsAndBounds) {
    struct Case {
        ValueMap in;
        // Length of the finished token, prefix included, not the "length" input.
        std::size_t length;
        std::string pattern;
    };
    // By default 32 random bytes give 64 hex digits, 44 base64 characters with padding or 43 in
    // the URL form without it. The alphanumeric format counts characters instead, hence 32. A UUID
    // has 36 characters, and "id_" makes it 39. In the last row both inputs have the wrong type
    // and are ignored, so the result is the default hex token.
    const std::vector<Case> cases = {
        {map({}), 64, "[0-9a-f]+"},
        {map({{"length", Value(std::int64_t{1024})}}), 2048, "[0-9a-f]+"},
        {map({{"format", Value("base64")}}), 44, "[A-Za-z0-9+/]+="},
        {map({{"format", Value("base64url")}}), 43, "[A-Za-z0-9_-]+"},
        {map({{"format", Value("alphanumeric")}}), 32, "[A-Za-z0-9]+"},
        {map({{"format", Value("uuid")}, {"prefix", Value("id_")}}), 39, "id_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
        {map({{"format", Value(std::int64_t{1})}, {"length", Value("9")}}), 64, "[0-9a-f]+"},
    };
    for (const Case& c : cases) {
        const auto r = run(make_token_generation_factory, c.in);
        ASSERT_TRUE(r) << error_of(r);
        const std::string token(r->find("token")->as_string());
        EXPECT_EQ(token.size(), c.length);
        EXPECT_TRUE(std::regex_match(token, std::regex(c.pattern))) << token;
        // The hash covers the token as handed out, with its prefix, so a caller can hash a
        // presented token whole.
        EXPECT_EQ(r->find("hash")->as_string(), blake3_hex(token));
    }
    EXPECT_EQ(error_of(run(make_token_generation_factory, map({{"length", Value(std::int64_t{1025})}}))),
              "invalid input 'length': expected between 1 and 1024, got 1025");
    // The length is read as unsigned, so -1 shows up as 2^64 - 1. The format "HEX" is unknown too,
    // but the length is checked first and is the error that comes back.
    EXPECT_EQ(error_of(run(make_token_generation_factory, map({{"length", Value(std::int64_t{-1})}, {"format", Value("HEX")}}))),
              "invalid input 'length': expected between 1 and 1024, got 18446744073709551615");
    EXPECT_EQ(error_of(run(make_token_generation_factory, map({{"format", Value("Base64")}}))),
              "invalid input 'format': expected 'hex', 'base64', 'base64url', 'alphanumeric', or 'uuid', got Base64");
}

TEST(CredentialValidatorNode, PolicyAndScore) {
    struct Case {
        ValueMap in;
        // Compared as a list, so the order in which the rules report matters, not just which of
        // them fail.
        std::vector<std::string> issues;
        std::int64_t score;
        std::string strength;
    };
    // The empty password breaks each of the five default rules at once. "PASSWORD" is found to be
    // common although it is in capitals. "éééé" has four characters but eight UTF-8 bytes and
    // passes the default minimum of 8, so length is counted in bytes. In "a b" the space satisfies
    // the special-character rule, and a minimum above the maximum is not refused: both limits are
    // simply reported as broken.
    const std::vector<Case> cases = {
        {map({{"password", Value("")}}),
         {"password must be at least 8 characters (got 0)", "password must contain at least one uppercase letter",
          "password must contain at least one lowercase letter", "password must contain at least one digit",
          "password must contain at least one special character"},
         0, "weak"},
        {map({{"password", Value("Abcdefghij1234567!@#")}}), {}, 100, "very_strong"},
        {map({{"password", Value("PASSWORD")}, {"require_special", Value(false)}, {"require_digit", Value(false)},
              {"require_lowercase", Value(false)}}),
         {"password is too common"}, 23, "weak"},
        {map({{"password", Value("éééé")}, {"require_uppercase", Value(false)}, {"require_lowercase", Value(false)},
              {"require_digit", Value(false)}, {"require_special", Value(false)}}),
         {}, 12, "weak"},
        {map({{"password", Value("a b")}, {"min_length", Value(std::int64_t{5})}, {"max_length", Value(std::int64_t{2})},
              {"require_uppercase", Value(false)}, {"require_digit", Value(false)}}),
         {"password must be at least 5 characters (got 3)", "password must be at most 2 characters (got 3)"}, 0, "weak"},
    };
    for (const Case& c : cases) {
        const auto r = run(make_credential_validator_factory, c.in);
        ASSERT_TRUE(r) << error_of(r);
        std::vector<std::string> got;
        for (const Value& v : r->find("issues")->as_array()) got.emplace_back(v.as_string());
        EXPECT_EQ(got, c.issues);
        EXPECT_EQ(r->find("score")->as_int(), c.score) << testing::outcome_json(r);
        EXPECT_EQ(r->find("strength")->as_string(), c.strength);
        // Validity depends on the issues alone, not on the score: "éééé" scores 12 and is "weak",
        // yet it is valid.
        EXPECT_EQ(r->find("valid")->as_bool(), c.issues.empty());
    }
}

// RFC 4226 appendix D: the secret "12345678901234567890".
TEST(MFANode, HotpVectorsSecretsAndBounds) {
    const std::vector<std::string> codes = {"755224", "287082", "359152", "969429", "338314",
                                            "254676", "287922", "162583", "399871", "520489"};
    // The position in the list is the counter: codes[0] belongs to counter 0, codes[9] to counter
    // 9.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Both spellings must decode to the same secret: lowercase letters are accepted, and
        // spaces, hyphens and tabs are skipped.
        for (const char* secret : {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "gezd gnbv-gy3t qojq\tgezdgnbvgy3tqojq"}) {
            const auto r = run(make_mfa_factory, map({{"mode", Value("hotp_validate")}, {"secret", Value(secret)},
                                                      {"code", Value(codes[i])}, {"counter", Value(static_cast<std::int64_t>(i))}}));
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_TRUE(r->find("valid")->as_bool()) << i;
            // A match returns the counter to use next, one past the accepted one, and the caller
            // has to keep it because each call here runs on a new node.
            EXPECT_EQ(r->find("next_counter")->as_int(), static_cast<std::int64_t>(i) + 1);
        }
    }
    struct Case {
        ValueMap in;
        std::string error;
    };
    // Without a mode the node validates a time-based code, which is why the first row asks for a
    // code. Padding is not accepted in secrets. The "é" is reported by its first UTF-8 byte, 0xC3,
    // printed as "Ã". Window, period and digits are checked against their bounds, never clamped. A
    // code given as an integer counts as missing, since codes are text and may start with zeros.
    const std::vector<Case> cases = {
        {map({{"secret", Value("AAAA")}}), "missing required input: code"},
        {map({{"mode", Value("TOTP_GENERATE")}, {"secret", Value("AAAA")}}),
         "invalid input 'mode': expected totp_validate, totp_generate, hotp_validate, backup_generate, or backup_validate, got TOTP_GENERATE"},
        {map({{"mode", Value("totp_generate")}, {"secret", Value("AAAA====")}}),
         "invalid input 'secret': expected valid base32 characters, got invalid character '='"},
        {map({{"mode", Value("totp_generate")}, {"secret", Value("AAé")}}),
         "invalid input 'secret': expected valid base32 characters, got invalid character 'Ã'"},
        {map({{"secret", Value("AAAA")}, {"code", Value("1")}, {"window", Value(std::int64_t{-1})}}),
         "invalid input 'window': expected between 0 and 10, got -1"},
        {map({{"secret", Value("AAAA")}, {"code", Value("1")}, {"window", Value(std::int64_t{11})}}),
         "invalid input 'window': expected between 0 and 10, got 11"},
        {map({{"mode", Value("totp_generate")}, {"secret", Value("AAAA")}, {"period", Value(std::int64_t{0})}}),
         "invalid input 'period': expected at least 1, got 0"},
        {map({{"mode", Value("totp_generate")}, {"secret", Value("AAAA")}, {"digits", Value(std::int64_t{10})}}),
         "invalid input 'digits': expected between 1 and 9, got 10"},
        {map({{"mode", Value("hotp_validate")}, {"secret", Value("AAAA")}, {"code", Value(std::int64_t{1})}}),
         "missing required input: code"},
        {map({{"mode", Value("backup_validate")}, {"code", Value("1")}}), "missing required input: backup_hashes"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(make_mfa_factory, c.in)), c.error);

    // One character is five bits: an empty key, still a code.
    const auto empty_key = run(make_mfa_factory, map({{"mode", Value("totp_generate")}, {"secret", Value("A")},
                                                      {"digits", Value(std::int64_t{8})}, {"period", Value(std::int64_t{1})}}));
    ASSERT_TRUE(empty_key) << error_of(empty_key);
    EXPECT_EQ(empty_key->find("code")->as_string().size(), 8u);
    // With a period of one second a new period starts each second, so one second remains whenever
    // the test happens to run.
    EXPECT_EQ(empty_key->find("time_remaining")->as_int(), 1);
    const auto generated = run(make_mfa_factory, map({{"mode", Value("totp_generate")}, {"secret", Value("JBFHX9CSUMMI2IFV")}}));
    // The mode is left out here because validation is the default. The code just generated must be
    // accepted for the same secret.
    const auto checked = run(make_mfa_factory, map({{"secret", Value("JBFHX9CSUMMI2IFV")}, {"code", *generated->find("code")}}));
    EXPECT_TRUE(checked->find("valid")->as_bool());
}

TEST(MFANode, BackupCodes) {
    const auto made = run(make_mfa_factory, map({{"mode", Value("backup_generate")}}));
    ASSERT_TRUE(made);
    // Both references point into the result held by "made", which therefore has to outlive them.
    const auto& codes = made->find("backup_codes")->as_array();
    const auto& hashes = made->find("backup_hashes")->as_array();
    ASSERT_EQ(codes.size(), 10u);
    ASSERT_EQ(hashes.size(), 10u);
    // Code and hash are matched by index. The first digit is never zero, so a code keeps its eight
    // digits even if someone treats it as a number.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_TRUE(std::regex_match(std::string(codes[i].as_string()), std::regex("[1-9][0-9]{7}")));
        EXPECT_EQ(hashes[i].as_string(), blake3_hex(codes[i].as_string()));
    }
    std::string upper(hashes[0].as_string());
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Goes straight to the "valid" output, so it is usable just for inputs the node accepts. The
    // result is returned by value and does not refer to the temporary node output.
    const auto check = [&](Value code, Value list) {
        return run(make_mfa_factory, map({{"mode", Value("backup_validate")}, {"code", code}, {"backup_hashes", list}}))
            ->find("valid")->as_bool();
    };
    EXPECT_TRUE(check(codes[0], *made->find("backup_hashes")));
    // The uppercase hash does not match, and the integer in the list is passed over without an
    // error.
    EXPECT_FALSE(check(codes[0], Value(ValueArray{Value(upper), Value(std::int64_t{1})})));
    EXPECT_FALSE(check(Value(std::string(codes[0].as_string()) + " "), *made->find("backup_hashes")));
}

TEST(SessionManagerNode, Lifecycle) {
    // Two nodes from the same factory, to show below that sessions belong to the node that created
    // them and not to the factory.
    const auto factory = make_session_manager_factory();
    const auto node = testing::make_node(*factory);
    const auto other = testing::make_node(*factory);
    const auto created = run(*node, map({{"mode", Value("create")}, {"user_id", Value("u")},
                                         {"metadata", Value(map({{"role", Value("admin")}}))}}));
    ASSERT_TRUE(created) << error_of(created);
    const std::string id(created->find("session_id")->as_string());
    const std::string token(created->find("token")->as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
    // The default lifetime is 3600 seconds. The clock is read again here, after the session was
    // created, so a difference of up to two seconds is allowed.
    EXPECT_NEAR(static_cast<double>(created->find("expires_at")->as_int()), static_cast<double>(unix_now() + 3600), 2);

    // Validates the session created above with a given token and returns the complete output as
    // JSON, so that the refusals can be compared whole.
    const auto validate = [&](const core::Node& n, std::string t) {
        return testing::outcome_json(run(n, map({{"mode", Value("validate")}, {"session_id", Value(id)}, {"token", Value(t)}})));
    };
    EXPECT_NE(validate(*node, token).find(R"("metadata":{"role":"admin"})"), std::string::npos);
    // A wrong token, a session unknown to this node and a revoked session all give this same bare
    // answer, which does not tell the caller which of them applied.
    EXPECT_EQ(validate(*node, token + "x"), R"({"valid":false})");
    EXPECT_EQ(validate(*other, token), R"({"valid":false})");

    // Refreshing needs just the session id, not the token. The new expiry counts from now and
    // replaces the old one: 10 seconds from now, not 3610.
    const auto refreshed = run(*node, map({{"mode", Value("refresh")}, {"session_id", Value(id)}, {"ttl_seconds", Value(std::int64_t{10})}}));
    EXPECT_TRUE(refreshed->find("valid")->as_bool());
    EXPECT_NEAR(static_cast<double>(refreshed->find("expires_at")->as_int()), static_cast<double>(unix_now() + 10), 2);
    EXPECT_EQ(testing::outcome_json(run(*node, map({{"mode", Value("revoke")}, {"session_id", Value(id)}}))), R"({"revoked":true})");
    // Revoking twice is not an error; false says there was nothing left to revoke.
    EXPECT_EQ(testing::outcome_json(run(*node, map({{"mode", Value("revoke")}, {"session_id", Value(id)}}))), R"({"revoked":false})");
    EXPECT_EQ(validate(*node, token), R"({"valid":false})");

    // A lifetime of zero is accepted and yields a session that has already expired. Refreshing
    // must not bring it back.
    const auto dead = run(*node, map({{"mode", Value("create")}, {"user_id", Value("u")}, {"ttl_seconds", Value(std::int64_t{0})}}));
    const std::string dead_id(dead->find("session_id")->as_string());
    EXPECT_EQ(testing::outcome_json(run(*node, map({{"mode", Value("refresh")}, {"session_id", Value(dead_id)}}))), R"({"valid":false})");
    EXPECT_EQ(error_of(run(*node, map({{"mode", Value("Create")}}))),
              "invalid input 'mode': expected 'create', 'validate', 'refresh', or 'revoke', got Create");
    EXPECT_EQ(error_of(run(*node, map({}))), "missing required input: mode");
    // The session is already revoked, yet the missing token is what gets reported: inputs are
    // checked before the session is looked up.
    EXPECT_EQ(error_of(run(*node, map({{"mode", Value("validate")}, {"session_id", Value(id)}}))), "missing required input: token");
}

// Splits the query of a URL into names and values without decoding them, so callers compare
// encoded text. The URL must contain a "?", and each pair a "=". If a name occurs twice, the last
// value wins.
std::map<std::string, std::string> query_of(std::string_view url) {
    std::map<std::string, std::string> out;
    const auto q = url.find('?');
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        // Needed to end the loop: npos + 1 wraps to 0, so the substr below would return the same
        // last pair over and over.
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

TEST(OAuth2Node, AuthorizeUrl) {
    // The endpoint already has a query, so the parameters must be joined with "&", not a second
    // "?". The integer among the scopes is skipped, leaving "openid email", and spaces are written
    // as "+".
    const auto r = run(make_oauth2_factory, map({{"client_id", Value("app 1")}, {"redirect_uri", Value("https://app/cb")},
                                                 {"auth_url", Value("https://idp.example/authorize?x=1")},
                                                 {"scopes", Value(ValueArray{Value("openid"), Value(std::int64_t{5}), Value("email")})}}));
    ASSERT_TRUE(r) << error_of(r);
    const std::string url(r->find("auth_url")->as_string());
    EXPECT_TRUE(url.starts_with("https://idp.example/authorize?x=1&response_type=code&client_id=app+1&redirect_uri=https%3A%2F%2Fapp%2Fcb&state="))
        << url;
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&scope=openid+email")) << url;
    const auto q = query_of(url);
    // The challenge in the URL must come from the verifier handed back to the caller, who needs
    // that verifier for the exchange. Base64url text has no characters that need escaping, so the
    // undecoded query value can be compared directly.
    EXPECT_EQ(q.at("code_challenge"), pkce_challenge(r->find("code_verifier")->as_string()));
    // Unpadded base64url gives 22 characters for 16 bytes and 43 for 32 bytes.
    EXPECT_EQ(r->find("state")->as_string().size(), 22u);
    EXPECT_EQ(r->find("code_verifier")->as_string().size(), 43u);

    // An empty state counts as given and is not replaced by a generated one. Scopes must be an
    // array; the plain string is ignored, and the URL then has no scope parameter at all.
    const auto empty_state = run(make_oauth2_factory, map({{"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                                           {"auth_url", Value("https://idp/a")}, {"state", Value("")},
                                                           {"scopes", Value("x")}}));
    EXPECT_EQ(empty_state->find("state")->as_string(), "");
    EXPECT_EQ(query_of(empty_state->find("auth_url")->as_string()).count("scope"), 0u);

    struct Case {
        ValueMap in;
        std::string error;
    };
    // The rows also fix the order of the checks. client_id is asked for before the mode is judged,
    // so the first row does not complain about "Exchange". In an exchange redirect_uri is asked
    // for before code_verifier. A relative endpoint is refused, as there is no base to resolve it
    // against.
    const std::vector<Case> cases = {
        {map({{"mode", Value("Exchange")}, {"redirect_uri", Value("r")}}), "missing required input: client_id"},
        {map({{"mode", Value("Exchange")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}}),
         "invalid input 'mode': expected 'authorize' or 'exchange', got Exchange"},
        {map({{"mode", Value("exchange")}, {"client_id", Value("c")}, {"code", Value("x")}}), "missing required input: redirect_uri"},
        {map({{"mode", Value("exchange")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}, {"code", Value("x")}}),
         "missing required input: code_verifier"},
        {map({{"client_id", Value("c")}, {"redirect_uri", Value("r")}, {"auth_url", Value("/relative")}}),
         "invalid input 'auth_url': expected valid URL, got relative URL without a base"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(make_oauth2_factory, c.in)), c.error);
}

TEST(SSONode, ProviderUrls) {
    // The secret is a marker text. It is passed in as an input, and the search further down makes
    // sure that it is not copied to any output.
    const auto github = run(make_sso_factory, map({{"provider", Value("github")}, {"client_id", Value("c")},
                                                   {"redirect_uri", Value("r")}, {"client_secret", Value("SENTINEL-SECRET")}}));
    ASSERT_TRUE(github) << error_of(github);
    const std::string url(github->find("auth_url")->as_string());
    // No scopes were given, so the provider's own defaults are used, with ":" escaped as %3A and
    // the space between them as "+".
    EXPECT_NE(url.find("&scope=read%3Auser+user%3Aemail&code_challenge="), std::string::npos) << url;
    EXPECT_EQ(github->find("token_url")->as_string(), "https://github.com/login/oauth/access_token");
    EXPECT_EQ(testing::outcome_json(github).find("SENTINEL"), std::string::npos);

    const auto azure = run(make_sso_factory, map({{"provider", Value("azure_ad")}, {"client_id", Value("c")},
                                                  {"redirect_uri", Value("r")}, {"tenant", Value("contoso")},
                                                  {"scopes", Value(ValueArray{})}}));
    EXPECT_TRUE(azure->find("auth_url")->as_string().starts_with("https://login.microsoftonline.com/contoso/oauth2/v2.0/authorize?"));
    EXPECT_EQ(azure->find("token_url")->as_string(), "https://login.microsoftonline.com/contoso/oauth2/v2.0/token");
    // An empty list of scopes is taken at its word: the parameter stays in the URL with an empty
    // value.
    EXPECT_NE(azure->find("auth_url")->as_string().find("&scope=&"), std::string::npos);
    // Without a tenant the URLs use "common" in its place.
    const auto common = run(make_sso_factory, map({{"provider", Value("azure_ad")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}}));
    EXPECT_NE(common->find("token_url")->as_string().find("/common/"), std::string::npos);
    EXPECT_EQ(error_of(run(make_sso_factory, map({{"provider", Value("GitHub")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}}))),
              "invalid input 'provider': expected 'github', 'google', or 'azure_ad', got GitHub");
}

}  // namespace
}  // namespace vantiro::nodes::auth
