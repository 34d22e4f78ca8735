/*
 * Exercises the crypto helpers through their public calls: encodings, MACs, comparison and wiping,
 * signatures, and public keys read from PEM text or raw coordinates. Keys come from fixture files;
 * pem_decode_strict turns their text into DER, and the key classes or the PEM checks take it from
 * there. Two helpers work the other way, editing DER and wrapping it as PEM again, so that a
 * refusal can be tied to a single changed detail. The wipe test reports through static state,
 * because its observer captures nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/base64url.hpp"
#include "base/crypto/mac.hpp"
#include "base/crypto/public_key_check.hpp"
#include "base/crypto/secret.hpp"
#include "base/crypto/signature.hpp"
#include "base/text/encoding.hpp"
#include "support/key_fixtures.hpp"

namespace vantiro::base::crypto {
namespace {

using vantiro::testing::read_key_fixture;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The buffer grows by one byte per round, so lengths 0 to 39 are covered, with each remainder
// modulo 3 that decides how the last group is encoded.
TEST(Base64Url, RoundTripsEveryLengthWithoutPadding) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 40; ++n) {
        const std::string enc = base64url_encode(data);
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_EQ(base64url_decode(enc), data);
        // The cast keeps the low byte: n = 0 adds 250, and n = 1 adds 287 - 256 = 31.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
    // The 16 bits split into 62, 63 and 60 (four bits plus two zero bits), which are '-', '_' and
    // '8' in the URL alphabet.
    EXPECT_EQ(base64url_encode(bytes("\xfb\xff")), "-_8");
}

TEST(Base64Url, DecoderAcceptsOnlyTheCanonicalForm) {
    // The inputs cover padding, the standard alphabet's '+' and '/', whitespace, and a lone
    // character that carries just six bits. "YR" has a valid length, but R is 17 (010001), so its
    // four unused low bits are not zero; the canonical "YQ" ends in 010000.
    for (const char* bad : {"YQ==", "YQ=", "a+b/", "ab cd", "YR", "Y", "YWJjZA\n"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
    EXPECT_EQ(base64url_decode("YQ"), bytes("a"));
}

TEST(Hmac, MatchesTheRfc4231Vectors) {
    MacBuffer out;
    const auto key = bytes("Jefe");
    // The return value is the MAC length. It is asserted before the buffer is read, so a failed
    // call ends the test instead of comparing bytes that were not written.
    ASSERT_EQ(hmac(Digest::Sha256, key, "what do ya want for nothing?", out), 32u);
    EXPECT_EQ(hex_lower(std::span(out.data(), 32)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    ASSERT_EQ(hmac(Digest::Sha512, key, "what do ya want for nothing?", out), 64u);
    // Compares the first 32 hex digits, which is 16 of the 64 bytes.
    EXPECT_EQ(hex_lower(std::span(out.data(), 64)).substr(0, 32), "164b7a7bfcf819e2e395fbe73b56e0a3");
    // An empty key is a key.
    EXPECT_EQ(hmac(Digest::Sha384, {}, "", out), 48u);
}

TEST(Secret, ConstantTimeEqualityAndWiping) {
    EXPECT_TRUE(ct_equal("abc", "abc"));
    EXPECT_FALSE(ct_equal("abc", "abd"));
    // A shared prefix is not enough: texts of different lengths compare unequal.
    EXPECT_FALSE(ct_equal("abc", "abcd"));
    EXPECT_TRUE(ct_equal("", ""));

    // Static, so the observer can reach them without a capture.
    static std::vector<std::size_t> seen;
    static bool all_zero = true;
    seen.clear();
    testing::set_wipe_observer([](const void* p, std::size_t n) {
        seen.push_back(n);
        for (std::size_t i = 0; i < n; ++i) all_zero &= static_cast<const char*>(p)[i] == 0;
    });
    std::string s(100, 'k');
    // Makes the capacity larger than the 100 characters in use; otherwise wiping the length and
    // wiping the capacity would look alike.
    s.reserve(300);
    wipe_string(s);
    // Detached before the checks, so later wipes no longer reach this test's state.
    testing::set_wipe_observer(nullptr);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(seen[0], 300u);  // the whole capacity, not only the used length
    EXPECT_TRUE(all_zero);
}

TEST(Signature, SignsAndVerifiesEachScheme) {
    // An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes. The ECDSA lengths are
    // those of two fixed-width numbers, 2 * 32 = 64 for P-256 and 2 * 48 = 96 for P-384, rather
    // than a DER form whose length varies.
    struct Case {
        const char* key;
        const char* pub;
        SigAlg alg;
        std::size_t sig_len;  // 0: any
    } cases[] = {
        {"rsa2048.key", "rsa2048.pub", {SigScheme::RsaPkcs1, Digest::Sha256}, 256},
        {"rsa2048.key", "rsa2048.pub", {SigScheme::RsaPss, Digest::Sha384}, 256},
        {"p256.key", "p256.pub", {SigScheme::Ecdsa, Digest::Sha256}, 64},
        {"p384.key", "p384.pub", {SigScheme::Ecdsa, Digest::Sha384}, 96},
    };
    for (const auto& c : cases) {
        auto priv = PrivateKey::from_pkcs8_der(*pem_decode_strict(read_key_fixture(c.key), "PRIVATE KEY"));
        auto pub = PublicKey::from_spki_der(*pem_decode_strict(read_key_fixture(c.pub), "PUBLIC KEY"));
        // Asserted because both results are dereferenced below.
        ASSERT_TRUE(priv && pub) << c.key;
        std::vector<std::uint8_t> sig;
        ASSERT_TRUE(priv->sign(c.alg, "payload", sig, nullptr)) << c.key;
        EXPECT_EQ(sig.size(), c.sig_len) << c.key;
        EXPECT_TRUE(pub->verify(c.alg, "payload", sig)) << c.key;
        EXPECT_FALSE(pub->verify(c.alg, "payloaD", sig)) << c.key;
        // Flips one bit in the middle; for the 64-byte signature that is index 32, the first byte
        // of its second half.
        sig[sig.size() / 2] ^= 1;
        EXPECT_FALSE(pub->verify(c.alg, "payload", sig)) << c.key;
        // The flipped bit stays in place, so this input is both altered and one byte short; verify
        // must answer false for a wrong length too.
        sig.pop_back();
        EXPECT_FALSE(pub->verify(c.alg, "payload", sig)) << c.key;
    }
    // A key of the wrong family refuses instead of signing.
    auto ec = PrivateKey::from_pkcs8_der(*pem_decode_strict(read_key_fixture("p256.key"), "PRIVATE KEY"));
    std::vector<std::uint8_t> sig;
    std::string why;
    // The last argument receives the reason for a refusal; the loop above passes null where no
    // reason is wanted.
    EXPECT_FALSE(ec->sign({SigScheme::RsaPkcs1, Digest::Sha256}, "x", sig, &why));
    EXPECT_FALSE(why.empty());
}

// The RSA SubjectPublicKeyInfo of `pem` with its NULL parameters removed.
std::string rsa_spki_without_null(const std::string& pem) {
    auto der = *pem_decode_strict(pem, "PUBLIC KEY");
    // 30 82 LL LL | 30 0d 06 09 <oid> 05 00 | 03 ...
    std::vector<std::uint8_t> alg(der.begin() + 6, der.begin() + 17);  // 06 09 <oid>
    // Bytes 17 and 18 are the NULL (05 00), so the bit string starts at 19.
    std::vector<std::uint8_t> bits(der.begin() + 19, der.end());
    // Both enclosing lengths must be rebuilt once two bytes are gone. The inner one drops from
    // 0x0d to 11 (0x0b), the size of the identifier alone.
    std::vector<std::uint8_t> body{0x30, static_cast<std::uint8_t>(alg.size())};
    body.insert(body.end(), alg.begin(), alg.end());
    body.insert(body.end(), bits.begin(), bits.end());
    // 0x82 announces a two-byte length, high byte first: a body of 288 bytes gives 01 20.
    std::vector<std::uint8_t> out{0x30, 0x82, static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    std::string b64 = base64_encode(out), text = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
    return text + "-----END PUBLIC KEY-----\n";
}

std::string p256_with_broken_y() {
    auto der = *pem_decode_strict(read_key_fixture("p256.pub"), "PUBLIC KEY");
    // An uncompressed point ends with y, so this changes y's lowest bit and leaves x and the DER
    // structure intact.
    der.back() ^= 0x01;
    std::string b64 = base64_encode(der);
    // An uncompressed P-256 key is 91 bytes of DER, hence 124 base64 characters: one line of 64
    // and one of 60.
    return "-----BEGIN PUBLIC KEY-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) + "\n-----END PUBLIC KEY-----\n";
}

TEST(PublicKeyCheck, P256AcceptsExactlyPointsOnTheCurve) {
    EXPECT_TRUE(is_p256_public_key_pem(read_key_fixture("p256.pub")));
    EXPECT_TRUE(is_p256_public_key_pem(read_key_fixture("p256_compressed.pub")));
    // Another curve, other key types, a private key and another PEM label: being a readable key is
    // not enough.
    for (const char* f : {"p384.pub", "rsa2048.pub", "ed25519.pub", "p256.key", "rsa2048_pkcs1.pub"}) {
        EXPECT_FALSE(is_p256_public_key_pem(read_key_fixture(f))) << f;
    }
    EXPECT_FALSE(is_p256_public_key_pem(""));
    EXPECT_FALSE(is_p256_public_key_pem(p256_with_broken_y()));
}

TEST(PublicKeyCheck, RsaFloorAndReadability) {
    using K = RsaSpkiCheck::Kind;
    struct Case {
        std::string pem;
        K kind;
        std::size_t bits;
    } cases[] = {
        {read_key_fixture("rsa1024.pub"), K::BelowFloor, 1024},
        {read_key_fixture("rsa2048.pub"), K::Ok, 2048},
        {read_key_fixture("rsa4096.pub"), K::Ok, 4096},
        {read_key_fixture("rsa8192.pub"), K::Unreadable, 0},
        {read_key_fixture("rsa2048_pkcs1.pub"), K::Unreadable, 0},  // "RSA PUBLIC KEY" armour
        {read_key_fixture("p256.pub"), K::Unreadable, 0},
        {rsa_spki_without_null(read_key_fixture("rsa2048.pub")), K::Unreadable, 0},
    };
    for (const auto& c : cases) {
        // The second argument is the floor in bits, and it is inclusive: 2048 passes, while 1024
        // is still read and has its size reported.
        const auto r = check_rsa_public_key_pem(c.pem, 2048);
        EXPECT_EQ(r.kind, c.kind) << c.pem;
        // The zeros in the unreadable rows are placeholders and are not compared.
        if (c.kind != K::Unreadable) { EXPECT_EQ(r.modulus_bits, c.bits); }
    }
    // The spki without NULL parameters is otherwise well formed.
    EXPECT_TRUE(pem_decode_strict(rsa_spki_without_null(read_key_fixture("rsa2048.pub")), "PUBLIC KEY"));
}

TEST(PublicKeyCheck, PemReadingIsStrict) {
    const std::string pem = read_key_fixture("p256.pub");
    EXPECT_TRUE(pem_decode_strict(pem, "PUBLIC KEY"));
    EXPECT_TRUE(pem_decode_strict("  \n" + pem + "\n\n", "PUBLIC KEY"));
    EXPECT_FALSE(pem_decode_strict(pem, "RSA PUBLIC KEY"));
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(pem_decode_strict(crlf, "PUBLIC KEY"));
    std::string broken = pem;
    // The first newline ends the header line, so the space lands after four characters of the
    // base64 body.
    broken.insert(broken.find('\n') + 5, " ");
    EXPECT_FALSE(pem_decode_strict(broken, "PUBLIC KEY"));
    EXPECT_FALSE(pem_decode_strict(pem + "trailing", "PUBLIC KEY"));
}

TEST(PublicKeyFromJwkParts, EcPointMustLieOnTheCurve) {
    auto der = *pem_decode_strict(read_key_fixture("p256.pub"), "PUBLIC KEY");
    // The uncompressed point closes the DER, so its last 64 bytes are x and then y, 32 each. The
    // span points into der, which must outlive it.
    std::span<const std::uint8_t> point(der.data() + der.size() - 64, 64);
    EXPECT_TRUE(PublicKey::from_ec_coordinates("P-256", point.subspan(0, 32), point.subspan(32)));
    std::vector<std::uint8_t> y(point.begin() + 32, point.end());
    y.back() ^= 1;
    EXPECT_FALSE(PublicKey::from_ec_coordinates("P-256", point.subspan(0, 32), y));
    // The same numbers are refused under another curve name; P-384 coordinates are 48 bytes wide.
    EXPECT_FALSE(PublicKey::from_ec_coordinates("P-384", point.subspan(0, 32), point.subspan(32)));
}

}  // namespace
}  // namespace vantiro::base::crypto
