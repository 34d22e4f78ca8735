// The security family's frame and its cryptographic nodes: encryption,
// signatures, hashing, output encoding, tokens and secret rotation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/security/security_family.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::security {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// Wraps text as a Bytes value, where Value("...") would make a String. Several nodes take either
// kind, but HashingNode refuses Bytes for its data, so the choice between the two is part of what
// a case tests.
Value bytes(std::string_view s) { return Value::from_bytes(text_bytes(s)); }
// Takes raw vectors, for keys, signatures and altered ciphertext whose bytes need not be text.
Value bytes(const std::vector<std::uint8_t>& b) { return Value::from_bytes(b); }

ValueMap map(std::initializer_list<std::pair<std::string_view, Value>> entries) { return testing::map_of(entries); }

// Builds a new factory and node for each call, so nothing held in a node instance carries over
// from one run to the next. Both maps are taken by value, so a test can pass a stored case and
// still own it afterwards.
core::NodeResult run(const SecurityNodeType& type, ValueMap inputs, ValueMap config = {}) {
    const auto factory = make_security_factory(type);
    const core::NodePtr node = testing::make_node(*factory, std::move(config));
    return testing::run_node(*node, std::move(inputs));
}

// Tests compare this text in full, so any change to a node's error wording has to be matched here.
std::string error_of(const core::NodeResult& r) { return testing::error_text(r); }

// Copies the bytes into a vector, which compares with == and can be edited, as the tampering
// checks need.
std::vector<std::uint8_t> as_vector(const Value& v) {
    const auto s = v.as_bytes();
    return {s.begin(), s.end()};
}

// Exactly 32 bytes, the length the AES-256 check demands. It is passed as a String, which the byte
// inputs take as it stands.
const std::string kKey(32, 'k');
// Exactly 12 bytes, the one nonce length that EncryptionNode accepts.
const std::string kNonce(12, 'n');

// The registry starts empty and gets this family alone, so every name below must come from
// register_security_nodes. Names are looked up one by one; an extra type would not fail the test.
TEST(SecurityFamily, RegistersTwelveTypesAloneAndSummariesCarryNoDescriptionsOrDefaults) {
    core::NodeRegistry registry;
    register_security_nodes(registry);
    const std::vector<std::string_view> names = {
        "EncryptionNode",        "HashingNode",          "CertificateNode",      "InputSanitizationNode",
        "OutputEncodingNode",    "SecretRotationNode",   "TokenGenerationNode",  "SignatureVerificationNode",
        "DataMaskingNode",       "ComplianceCheckNode",  "ThreatDetectionNode",  "BehaviorAnalysisNode"};
    for (const auto name : names) {
        const auto* meta = registry.metadata(name);
        // Must be an ASSERT: the next lines dereference meta, and a missing type has to end the
        // test before that.
        ASSERT_NE(meta, nullptr) << name;
        EXPECT_EQ(meta->category, "security");
        EXPECT_EQ(meta->tags.front(), "security");
        // An input fails if either field is set, since the summary must carry neither.
        for (const auto& p : meta->inputs) EXPECT_FALSE(p.description || p.default_value) << name << " " << p.name.view();
    }
    // The node's own ports keep the stored default that the summary drops.
    const auto node = testing::make_node(*make_security_factory(signature_verification_node_type()));
    // The index depends on port order: the fourth input of the signature node must be the one with
    // a default, so inserting or moving a port breaks this line.
    EXPECT_TRUE(node->input_params()[3].default_value.has_value());
    EXPECT_EQ(registry.metadata("CertificateNode")->outputs.size(), 4u);
}

// Each case puts a bad key into an otherwise complete encrypt request, so the key alone can cause
// the error.
TEST(SecurityFamily, ByteInputsTakeBytesOrTextAndRefuseOtherKinds) {
    struct Case {
        Value key;
        std::string expected;
    };
    // The first four cases fail on the kind of value and the last two on length. The 64 letters
    // 'a' would also read as hex for 32 bytes, yet they are refused as 64 bytes: text counts by
    // its own length and is not decoded.
    const std::vector<Case> cases = {
        {Value(std::int64_t{5}), "invalid input 'key': expected Bytes or String, got Integer(5)"},
        {Value(1.5), "invalid input 'key': expected Bytes or String, got Float(1.5)"},
        {Value(ValueArray{}), "invalid input 'key': expected Bytes or String, got Array([])"},
        {Value(), "invalid input 'key': expected Bytes or String, got Null"},
        {Value(std::string(64, 'a')), "invalid input 'key': expected 32 bytes (AES-256), got 64 bytes"},
        {bytes(std::string(31, 'a')), "invalid input 'key': expected 32 bytes (AES-256), got 31 bytes"},
    };
    for (const Case& c : cases) {
        const auto r = run(encryption_node_type(), map({{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", c.key}}));
        EXPECT_EQ(error_of(r), c.expected);
    }
}

TEST(EncryptionNode, RoundTripsAndRefusesAnyChange) {
    // No nonce is given, so the node must make one and return it; decryption below depends on that
    // output.
    const auto enc = run(encryption_node_type(),
                         map({{"operation", Value("encrypt")}, {"data", Value("secret")}, {"key", Value(kKey)},
                              {"aad", Value("ctx")}}));
    ASSERT_TRUE(enc) << error_of(enc);
    const Value sealed = *enc->find("result");
    const Value nonce = *enc->find("nonce");
    // Six bytes of "secret" plus a 16-byte authentication tag give 22. Ciphertext and tag travel
    // together in the one result value.
    EXPECT_EQ(sealed.as_bytes().size(), 6u + 16u);
    EXPECT_EQ(nonce.as_bytes().size(), 12u);

    // Decrypts with the right key and nonce, so only data and aad vary between calls. With nullopt
    // the aad entry is left out altogether, which is a different input from an empty one.
    const auto open = [&](Value data, std::optional<Value> aad) {
        ValueMap in = map({{"operation", Value("decrypt")}, {"data", std::move(data)}, {"key", Value(kKey)}, {"nonce", nonce}});
        if (aad) in.insert_or_assign(std::string_view("aad"), *aad);
        return run(encryption_node_type(), std::move(in));
    };
    const auto plain = open(sealed, Value("ctx"));
    ASSERT_TRUE(plain) << error_of(plain);
    // Compared as bytes, although the plaintext went in as a String.
    EXPECT_EQ(as_vector(*plain->find("result")), as_vector(bytes("secret")));
    // Decryption hands back the nonce it was given.
    EXPECT_EQ(as_vector(*plain->find("nonce")), as_vector(nonce));

    // One message covers a missing aad, a different aad, altered data and data that is too short,
    // so the error does not tell a caller which of them went wrong.
    const std::string refused = "node execution failed: decryption failed (authentication failed or wrong key): cipher error";
    EXPECT_EQ(error_of(open(sealed, std::nullopt)), refused);
    EXPECT_EQ(error_of(open(sealed, Value("other"))), refused);
    auto flipped = as_vector(sealed);
    // A single changed bit must be enough to make the whole decryption fail, with no partial
    // plaintext returned.
    flipped[3] ^= 1;
    EXPECT_EQ(error_of(open(bytes(flipped), Value("ctx"))), refused);
    // Fifteen bytes cannot even hold the 16-byte tag. The node must answer with the same refusal,
    // not with a separate length error.
    EXPECT_EQ(error_of(open(bytes(std::string(15, 'x')), Value("ctx"))), refused);
}

TEST(EncryptionNode, NoncesAndCheckOrder) {
    // Starts from a valid request with empty data; entries in extra are added to it or replace
    // those with the same name.
    const auto enc = [&](ValueMap extra) {
        ValueMap in = map({{"operation", Value("encrypt")}, {"data", Value("")}, {"key", Value(kKey)}});
        for (const auto& [k, v] : extra) in.insert_or_assign(k, v);
        return run(encryption_node_type(), std::move(in));
    };
    const auto a = enc({}), b = enc({});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->find("result")->as_bytes().size(), 16u);  // the tag alone
    // Without a nonce input each run makes its own, so two runs with the same key and data must
    // differ here.
    EXPECT_NE(as_vector(*a->find("nonce")), as_vector(*b->find("nonce")));
    // Fixing the nonce removes the only random part, so equal inputs must give equal output.
    const auto c = enc(map({{"nonce", Value(kNonce)}})), d = enc(map({{"nonce", Value(kNonce)}}));
    EXPECT_EQ(as_vector(*c->find("result")), as_vector(*d->find("result")));

    struct Case {
        ValueMap in;
        std::string expected;
    };
    // Several cases hold two faults to pin down which is reported first. With "compress" and a
    // 5-byte key, the key is named, so its length is checked before the operation's value. In the
    // last case the nonce is missing too, but the bad aad is reported. An operation of the wrong
    // kind, such as Integer 1, counts as missing.
    const std::vector<Case> cases = {
        {map({{"data", Value("x")}}), "missing required input: operation"},
        {map({{"operation", Value(std::int64_t{1})}, {"data", Value("x")}, {"key", Value(kKey)}}), "missing required input: operation"},
        {map({{"operation", Value("compress")}, {"data", Value("x")}, {"key", Value("short")}}),
         "invalid input 'key': expected 32 bytes (AES-256), got 5 bytes"},
        {map({{"operation", Value("Encrypt")}, {"data", Value("x")}, {"key", Value(kKey)}}),
         "invalid input 'operation': expected encrypt or decrypt, got Encrypt"},
        {map({{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", Value(kKey)}, {"nonce", Value(std::string(16, 'n'))}}),
         "invalid input 'nonce': expected 12 bytes, got 16 bytes"},
        {map({{"operation", Value("decrypt")}, {"data", Value("x")}, {"key", Value(kKey)}}), "missing required input: nonce"},
        {map({{"operation", Value("decrypt")}, {"data", Value("x")}, {"key", Value(kKey)}, {"aad", Value(true)}}),
         "invalid input 'aad': expected Bytes or String, got Bool(true)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(encryption_node_type(), c.in)), c.expected);
}

// RFC 8032 section 7.1, test 2: one-byte message 0x72.
TEST(SignatureVerificationNode, Rfc8032VectorAndTampering) {
    // Turns each pair of digits into one byte, so "72" becomes 0x72. The input needs an even
    // number of digits, because a lone last digit would become a byte of its own.
    const auto unhex = [](std::string_view h) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        return out;
    };
    // The 64 digits give the 32-byte secret key; pub is the matching public key that the verify
    // calls use.
    const auto seed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const auto pub = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto expected = unhex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const auto signed_ = run(signature_verification_node_type(),
                             map({{"operation", Value("sign")}, {"data", bytes(std::vector<std::uint8_t>{0x72})}, {"key", bytes(seed)}}));
    ASSERT_TRUE(signed_) << error_of(signed_);
    // Ed25519 signing uses no random input, so the signature can be compared byte for byte with
    // the published one.
    EXPECT_EQ(as_vector(*signed_->find("signature")), expected);
    // The request named no algorithm, so this also shows that ed25519 is the default.
    EXPECT_EQ(signed_->find("algorithm_used")->as_string(), "ed25519");
    EXPECT_TRUE(signed_->find("valid")->as_bool());

    // Returns the whole result, so callers can tell a signature that does not match (a successful
    // run with valid set to false) from a run that ends in an error.
    const auto verify = [&](std::vector<std::uint8_t> data, std::vector<std::uint8_t> key, std::vector<std::uint8_t> sig) {
        return run(signature_verification_node_type(),
                   map({{"operation", Value("verify")}, {"data", bytes(data)}, {"key", bytes(key)}, {"signature", bytes(sig)}}));
    };
    EXPECT_TRUE(verify({0x72}, pub, expected)->find("valid")->as_bool());
    EXPECT_FALSE(verify({0x73}, pub, expected)->find("valid")->as_bool());
    auto bad = expected;
    // Changes the first half of the signature, the encoded point R; the S half is tested
    // separately below.
    bad[0] ^= 1;
    EXPECT_FALSE(verify({0x72}, pub, bad)->find("valid")->as_bool());
    // S at or above the group order is refused, not reduced.
    auto high_s = expected;
    // Bytes 32 to 63 hold S, least significant byte first. All 0xff makes it 2^256 - 1, while the
    // group order is only a little above 2^252.
    for (std::size_t i = 32; i < 64; ++i) high_s[i] = 0xff;
    EXPECT_FALSE(verify({0x72}, pub, high_s)->find("valid")->as_bool());
    // Verification leaves the signature output out of its result; signing is what fills it.
    EXPECT_FALSE(verify({0x72}, pub, high_s)->contains("signature"));
    // y = 2 gives no point of the curve.
    std::vector<std::uint8_t> not_a_point(32, 0);
    // The key encoding is also little-endian, so a 2 in the first byte and zeros after it mean y =
    // 2.
    not_a_point[0] = 2;
    // A key that cannot be decoded is an error, unlike a wrong signature, which only sets valid to
    // false.
    EXPECT_EQ(error_of(verify({0x72}, not_a_point, expected)),
              "node execution failed: invalid Ed25519 public key: signature error: Cannot decompress Edwards point");

    struct Case {
        ValueMap in;
        std::string expected;
    };
    // The order of checks matters here as well. A missing signature is reported before the 33-byte
    // key, and a wrong algorithm before the wrong operation "Sign". In the last case the algorithm
    // is an Integer: it is passed over as if absent, so the operation is what fails.
    const std::vector<Case> cases = {
        {map({{"operation", Value("sign")}, {"data", Value("d")}, {"key", Value(std::string(64, 'k'))}}),
         "invalid input 'key': expected 32-byte Ed25519 secret key, got 64 bytes"},
        {map({{"operation", Value("verify")}, {"data", Value("d")}, {"key", Value(std::string(33, 'k'))}}),
         "missing required input: signature"},
        {map({{"operation", Value("verify")}, {"data", Value("d")}, {"key", Value(std::string(33, 'k'))}, {"signature", Value(std::string(64, 's'))}}),
         "invalid input 'key': expected 32-byte Ed25519 public key, got 33 bytes"},
        {map({{"operation", Value("verify")}, {"data", Value("d")}, {"key", bytes(pub)}, {"signature", Value(std::string(63, 's'))}}),
         "invalid input 'signature': expected 64-byte Ed25519 signature, got 63 bytes"},
        {map({{"operation", Value("Sign")}, {"data", Value("d")}, {"key", Value(kKey)}, {"algorithm", Value("Ed25519")}}),
         "invalid input 'algorithm': expected ed25519, got Ed25519"},
        {map({{"operation", Value("Sign")}, {"data", Value("d")}, {"key", Value(kKey)}, {"algorithm", Value(std::int64_t{1})}}),
         "invalid input 'operation': expected sign or verify, got Sign"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(signature_verification_node_type(), c.in)), c.expected);
}

TEST(HashingNode, DigestsAndChecks) {
    const auto hash = [&](ValueMap in) { return run(hashing_node_type(), std::move(in)); };
    // The salt is appended to the data: "ab" followed by "c" must give the SHA-256 digest of
    // "abc".
    const auto sha = hash(map({{"data", Value("ab")}, {"algorithm", Value("sha256")}, {"salt", Value("c")}}));
    ASSERT_TRUE(sha);
    EXPECT_EQ(sha->find("hash")->as_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // With no hash_to_verify there is nothing to compare, so matches is null, not false.
    EXPECT_TRUE(sha->find("matches")->is_null());
    // SHA-512 gives 64 bytes, written as 128 hex digits.
    EXPECT_EQ(hash(map({{"data", Value("abc")}, {"algorithm", Value("sha512")}}))->find("hash")->as_string().size(), 128u);
    EXPECT_EQ(hash(map({{"data", Value("")}, {"algorithm", Value("blake3")}}))->find("hash")->as_string(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto check = [&](std::string to_verify) {
        return hash(map({{"data", Value("abc")}, {"algorithm", Value("sha256")}, {"hash_to_verify", Value(to_verify)}}));
    };
    EXPECT_TRUE(check(digest)->find("matches")->as_bool());
    // A check still returns the computed digest along with matches.
    EXPECT_EQ(check(digest)->find("hash")->as_string(), digest);
    // The comparison is case-sensitive: the same digest in capital letters does not match.
    EXPECT_FALSE(check(upper)->find("matches")->as_bool());

    struct Case {
        ValueMap in;
        std::string expected;
    };
    // Bytes data counts as missing here, unlike in EncryptionNode. The argon2id salts fail at two
    // stages: "abc" and "abcd!efg" are refused as salt text, while "abcdefgh" passes that check
    // but decodes from base64 to only 6 bytes, so hashing refuses it. In the first stored hash,
    // m=4194304 is in KiB, which is 4 GiB against a limit of 262144, or 256 MiB.
    const std::vector<Case> cases = {
        {map({{"data", bytes("x")}, {"algorithm", Value("sha256")}}), "missing required input: data"},
        {map({{"data", Value("x")}, {"algorithm", Value("SHA256")}}),
         "invalid input 'algorithm': expected argon2id, blake3, sha256, or sha512, got SHA256"},
        {map({{"data", Value("x")}, {"algorithm", Value("md5")}, {"hash_to_verify", Value("zz")}}),
         "invalid input 'algorithm': expected argon2id, blake3, sha256, or sha512, got md5"},
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")}, {"salt", Value("abc")}}),
         "node execution failed: invalid salt for argon2id: salt invalid: value to short"},
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")}, {"salt", Value("abcd!efg")}}),
         "node execution failed: invalid salt for argon2id: salt invalid: contains invalid character: '!'"},
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")}, {"salt", Value("abcdefgh")}}),
         "node execution failed: argon2id hashing failed: salt invalid: value to short"},
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")}, {"hash_to_verify", Value("plain")}}),
         "node execution failed: invalid argon2id hash format: password hash string missing field"},
        // Costs are taken from the string but bounded, so a stored hash
        // cannot ask for gigabytes.
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")},
              {"hash_to_verify", Value("$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}}),
         "node execution failed: argon2id verification error: cost above the limit (m at most 262144, t at most 16, p at most 16)"},
        {map({{"data", Value("x")}, {"algorithm", Value("argon2id")},
              {"hash_to_verify", Value("$argon2id$v=18$m=19456,t=2,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}}),
         "node execution failed: argon2id verification error: invalid algorithm version"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(hash(c.in)), c.expected);
}

TEST(HashingNode, Argon2idHashesCheckWithTheirOwnSettings) {
    const auto made = run(hashing_node_type(), map({{"data", Value("pw")}, {"algorithm", Value("argon2id")}}));
    ASSERT_TRUE(made) << error_of(made);
    // Copied into a string of its own, since it is compared with a later hash and passed back in
    // as the stored one.
    const std::string phc(made->find("hash")->as_string());
    EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    // After the settings come 22 characters of salt, a '$' and 43 characters of hash: 16 and 32
    // bytes in base64 without padding.
    EXPECT_EQ(phc.size(), std::string("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
    const auto again = run(hashing_node_type(), map({{"data", Value("pw")}, {"algorithm", Value("argon2id")}}));
    // The same password gives a different string each time because every run draws a new salt.
    EXPECT_NE(again->find("hash")->as_string(), phc);
    for (const auto& [password, matches] : std::vector<std::pair<std::string, bool>>{{"pw", true}, {"px", false}}) {
        // The salt "ignored!" holds a '!' that hashing would refuse. These runs must still
        // succeed, because a check takes salt and costs from the stored string.
        const auto checked = run(hashing_node_type(), map({{"data", Value(password)}, {"algorithm", Value("argon2id")},
                                                            {"hash_to_verify", Value(phc)}, {"salt", Value("ignored!")}}));
        ASSERT_TRUE(checked) << error_of(checked);
        // A wrong password is a successful run with matches set to false, not an error.
        EXPECT_EQ(checked->find("matches")->as_bool(), matches) << password;
    }
}

TEST(OutputEncodingNode, Encodings) {
    struct Case {
        std::string data, encoding, expected;
    };
    // The html case escapes &, < and > but leaves quotes alone, and it encodes "&amp;" again as
    // "&amp;amp;". The url case escapes even '-', '.', '_' and '~', working on UTF-8 bytes, so "é"
    // becomes %C3%A9. The json output includes the surrounding quotes, so empty text gives two
    // quote characters.
    const std::vector<Case> cases = {
        {"<a href=\"x\">&amp;</a>'", "html", "&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt;'"},
        {"a b~-._/é", "url", "a%20b%7E%2D%2E%5F%2F%C3%A9"},
        {"a", "base64", "YQ=="},
        {"a", "base64url", "YQ"},
        {"é", "hex", "c3a9"},
        {"q\"\\\n\x1f/\x7f" "é", "json", "\"q\\\"\\\\\\n\\u001f/\x7f" "é\""},
        {"", "json", "\"\""},
        {"", "url", ""},
    };
    for (const Case& c : cases) {
        const auto r = run(output_encoding_node_type(), map({{"data", Value(c.data)}, {"encoding", Value(c.encoding)}}));
        ASSERT_TRUE(r) << c.encoding;
        EXPECT_EQ(r->find("encoded")->as_string(), c.expected) << c.encoding;
        EXPECT_EQ(r->find("encoding_used")->as_string(), c.encoding);
    }
    // Encoding names are case-sensitive.
    EXPECT_EQ(error_of(run(output_encoding_node_type(), map({{"data", Value("x")}, {"encoding", Value("HTML")}}))),
              "invalid input 'encoding': expected html, url, base64, base64url, hex, or json, got HTML");
    // A value of the wrong kind is treated as missing, so the error does not mention the Integer.
    EXPECT_EQ(error_of(run(output_encoding_node_type(), map({{"data", Value("x")}, {"encoding", Value(std::int64_t{1})}}))),
              "missing required input: encoding");
}

TEST(TokenGenerationNode, FormatsLengthsAndEntropy) {
    struct Case {
        ValueMap in;
        std::size_t length;
        double entropy;
        std::string_view alphabet;
    };
    const std::string_view hex = "0123456789abcdef";
    const std::string_view url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string_view alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Entropy is the length times the base-2 logarithm of the alphabet size: 7 hex digits give 7 *
    // 4 = 28 bits, and 20 characters out of 62 give about 119.08. The base64 format draws from the
    // URL-safe alphabet. In the last case, a Float length and an Integer format fall back to the
    // defaults, 32 and hex, without an error.
    const std::vector<Case> cases = {
        {map({}), 32, 128.0, hex},
        {map({{"length", Value(std::int64_t{7})}}), 7, 28.0, hex},
        {map({{"length", Value(std::int64_t{10})}, {"format", Value("base64")}}), 10, 60.0, url64},
        {map({{"length", Value(std::int64_t{20})}, {"format", Value("alphanumeric")}}), 20, 119.0839262077375, alnum},
        {map({{"length", Value(2.5)}, {"format", Value(std::int64_t{3})}}), 32, 128.0, hex},
    };
    for (const Case& c : cases) {
        const auto r = run(token_generation_node_type(), c.in);
        ASSERT_TRUE(r) << error_of(r);
        const std::string_view token = r->find("token")->as_string();
        EXPECT_EQ(token.size(), c.length);
        // npos means that no character lies outside the expected alphabet.
        EXPECT_EQ(token.find_first_not_of(c.alphabet), std::string_view::npos) << token;
        EXPECT_NEAR(r->find("entropy_bits")->as_float(), c.entropy, 1e-9);
    }
    const auto uuid = run(token_generation_node_type(), map({{"format", Value("uuid")}, {"prefix", Value("id_")}}));
    const std::string_view u = uuid->find("token")->as_string();
    // Three characters of prefix and the 36 of a UUID with its hyphens.
    ASSERT_EQ(u.size(), 3u + 36u);
    // Position 14 of a UUID is the version digit, 4 for a random one; the 3 skips the prefix.
    EXPECT_EQ(u[3 + 14], '4');
    // Position 19 carries the variant bits 10xx, so the digit can only be 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(u[3 + 19]), std::string_view::npos);
    // Version and variant fix 6 of the 128 bits, leaving 122. The prefix adds nothing.
    EXPECT_EQ(uuid->find("entropy_bits")->as_float(), 122.0);
    // Both inputs are wrong, and the length is reported first.
    EXPECT_EQ(error_of(run(token_generation_node_type(), map({{"length", Value(std::int64_t{0})}, {"format", Value("HEX")}}))),
              "invalid input 'length': expected positive integer, got 0");
    // The name base64url is refused, although the base64 format already uses that alphabet.
    EXPECT_EQ(error_of(run(token_generation_node_type(), map({{"format", Value("base64url")}}))),
              "invalid input 'format': expected hex, base64, alphanumeric, or uuid, got base64url");
    // A length of 2^40 must be refused by the limit before any attempt to build such a token.
    EXPECT_EQ(error_of(run(token_generation_node_type(), map({{"length", Value(std::int64_t{1} << 40)}}))),
              "resource limit exceeded: token length (limit: 65536)");
}

TEST(SecretRotationNode, PolicyReasonsAndNewValues) {
    // Read once, before the nodes read their own clock, which is why the expiry check below allows
    // a few seconds of difference.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Uses EXPECT because ASSERT needs a function that returns void; a failed run yields an empty
    // map. The result is returned by value, so each test variable owns its map and the string
    // views taken from it stay valid.
    const auto rotate = [&](ValueMap in) {
        const auto r = run(secret_rotation_node_type(), std::move(in));
        EXPECT_TRUE(r) << error_of(r);
        return r ? *r : ValueMap{};
    };
    auto fine = rotate(map({{"secret_type", Value("api_key")}, {"current_value", Value(std::string(40, 'a'))}}));
    EXPECT_FALSE(fine.find("rotation_needed")->as_bool());
    EXPECT_EQ(fine.find("rotation_reason")->as_string(), "no rotation needed");
    EXPECT_TRUE(fine.find("new_value")->is_null());
    // With no policy given, the expiry lies 90 days ahead, 90 * 86400 = 7776000 seconds.
    EXPECT_NEAR(static_cast<double>(fine.find("expires_at")->as_int()), static_cast<double>(now + 90 * 86400), 5);

    // The extra 2 seconds put the age just past the 90-day mark, while the message still prints
    // whole days. The 5-character value breaks the length rule too, so both reasons appear, age
    // first, joined by "; ".
    auto old_and_short = rotate(map({{"secret_type", Value("api_key")}, {"current_value", Value("abcde")},
                                     {"created_at", Value(now - 90 * 86400 - 2)},
                                     {"rotation_policy", Value(map({{"min_length", Value(std::int64_t{10})}}))}}));
    EXPECT_EQ(old_and_short.find("rotation_reason")->as_string(),
              "secret is 90 days old (max: 90); secret length 5 is below minimum 10");
    const std::string_view key = old_and_short.find("new_value")->as_string();
    EXPECT_TRUE(key.starts_with("vantiro_"));
    // The eight characters of "vantiro_" and 32 generated ones.
    EXPECT_EQ(key.size(), 8u + 32u);

    // The accented letter in "é1" must not count as a special character just because it is outside
    // ASCII. A min_length of 0 rules out a length reason, and the text given for max_age_days does
    // not cause an error.
    auto special = rotate(map({{"secret_type", Value("jwt_secret")}, {"current_value", Value("é1")},
                               {"rotation_policy", Value(map({{"require_special", Value(true)}, {"min_length", Value(std::int64_t{0})},
                                                              {"max_age_days", Value("x")}}))}}));
    EXPECT_EQ(special.find("rotation_reason")->as_string(), "secret does not contain special characters");
    EXPECT_EQ(special.find("new_value")->as_string().size(), 43u);
    // A hyphen alone satisfies require_special, so this secret needs no rotation.
    auto hyphen = rotate(map({{"secret_type", Value("password")}, {"current_value", Value("ab-1")},
                              {"rotation_policy", Value(map({{"require_special", Value(true)}, {"min_length", Value(std::int64_t{0})}}))}}));
    EXPECT_FALSE(hyphen.find("rotation_needed")->as_bool());

    // The error names min_length, the field inside the policy, not rotation_policy itself.
    EXPECT_EQ(error_of(run(secret_rotation_node_type(),
                           map({{"secret_type", Value("x")}, {"current_value", Value("y")},
                                {"rotation_policy", Value(map({{"min_length", Value(std::int64_t{-1})}}))}}))),
              "invalid input 'min_length': expected non-negative integer, got -1");
    EXPECT_EQ(error_of(run(secret_rotation_node_type(), map({{"current_value", Value("y")}}))),
              "missing required input: secret_type");
}

}  // namespace
}  // namespace vantiro::nodes::security
