#pragma once
// Strict reading of public keys in PEM: one RFC 7468 document labelled
// exactly "PUBLIC KEY" holding one complete DER SubjectPublicKeyInfo, with
// the checks a token signer makes before it trusts a key.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantiro::base::crypto {

// Strict RFC 7468 textual encoding: "-----BEGIN {label}-----", base64 lines
// (standard alphabet, padded, at most 64 characters, all but the last exactly
// 64), "-----END {label}-----"; LF or CRLF line ends; white space may only
// surround the whole document. The label must equal `label`.
std::optional<std::vector<std::uint8_t>> pem_decode_strict(std::string_view text, std::string_view label);

// Any single PEM document; gives its label and bytes.
struct PemDocument {
    std::string_view label;
    std::vector<std::uint8_t> der;
};
std::optional<PemDocument> pem_decode_any(std::string_view text);

// id-ecPublicKey on secp256r1 with a SEC1 point that lies on the curve
// (uncompressed, compressed or x-only; the identity is refused).
bool is_p256_spki(std::span<const std::uint8_t> der);

struct RsaSpkiCheck {
    enum class Kind : std::uint8_t { Ok, Unreadable, BelowFloor };
    Kind kind = Kind::Unreadable;
    std::size_t modulus_bits = 0;
};
// rsaEncryption with NULL parameters and a PKCS#1 RSAPublicKey whose modulus
// is odd and at most 4096 bits and whose exponent is odd, at least 3, below
// 2^33 and below the modulus; BelowFloor when the modulus has fewer than
// `floor_bits` bits.
RsaSpkiCheck check_rsa_spki(std::span<const std::uint8_t> der, std::size_t floor_bits);

bool is_p256_public_key_pem(std::string_view pem);
RsaSpkiCheck check_rsa_public_key_pem(std::string_view pem, std::size_t floor_bits);

}  // namespace vantiro::base::crypto
