#pragma once
// Asymmetric keys and JWS-style signatures over OpenSSL: RSASSA-PKCS1-v1_5,
// RSASSA-PSS (salt length = digest length, MGF1 with the same digest) and
// ECDSA with the fixed-size r||s encoding of RFC 7518 (not DER).
//
// Keys are immutable once built and may be shared between threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/mac.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vantiro::base::crypto {

enum class KeyFamily : std::uint8_t { Rsa, Ec, Okp, Other };
enum class SigScheme : std::uint8_t { RsaPkcs1, RsaPss, Ecdsa, EdDsa };

struct SigAlg {
    SigScheme scheme;
    Digest digest;  // unused for EdDsa
};

class PublicKey {
public:
    PublicKey() = default;
    // X.509 SubjectPublicKeyInfo in DER.
    static std::optional<PublicKey> from_spki_der(std::span<const std::uint8_t> der);
    // RSA modulus and exponent as unsigned big-endian bytes.
    static std::optional<PublicKey> from_rsa_components(std::span<const std::uint8_t> n,
                                                        std::span<const std::uint8_t> e);
    // EC point from its affine coordinates; `curve` is "P-256", "P-384" or
    // "P-521". The point must lie on the curve.
    static std::optional<PublicKey> from_ec_coordinates(std::string_view curve, std::span<const std::uint8_t> x,
                                                        std::span<const std::uint8_t> y);

    bool valid() const { return key_ != nullptr; }
    KeyFamily family() const;
    EVP_PKEY* raw() const { return key_.get(); }

    // False for a malformed signature as well as for a wrong one.
    bool verify(SigAlg alg, std::string_view data, std::span<const std::uint8_t> signature) const;

private:
    explicit PublicKey(std::shared_ptr<EVP_PKEY> k) : key_(std::move(k)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

class PrivateKey {
public:
    PrivateKey() = default;
    // PKCS#8 PrivateKeyInfo ("PRIVATE KEY") in DER.
    static std::optional<PrivateKey> from_pkcs8_der(std::span<const std::uint8_t> der);
    // PKCS#1 RSAPrivateKey ("RSA PRIVATE KEY") in DER.
    static std::optional<PrivateKey> from_pkcs1_rsa_der(std::span<const std::uint8_t> der);

    bool valid() const { return key_ != nullptr; }
    KeyFamily family() const;
    EVP_PKEY* raw() const { return key_.get(); }

    // The signature, or the library's reason.
    bool sign(SigAlg alg, std::string_view data, std::vector<std::uint8_t>& out, std::string* error) const;

private:
    explicit PrivateKey(std::shared_ptr<EVP_PKEY> k) : key_(std::move(k)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// OpenSSL's error queue as one text (and cleared).
std::string take_openssl_error();

}  // namespace vantiro::base::crypto
