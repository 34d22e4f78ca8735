// SignatureVerificationNode: Ed25519 signing from a 32-byte seed and
// verification with a 32-byte public key.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The pointer is null when the allocation fails, so callers test it before use.
BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

// Whether 32 bytes encode a point of the curve: y (the low 255 bits, read
// modulo p) must give x² = (y² − 1) / (d·y² + 1) a square root modulo
// p = 2^255 − 19. A key that fails this is refused as an error, not as a
// signature that does not verify.
bool decompresses(std::span<const std::uint8_t, 32> encoded) {
    std::array<std::uint8_t, 32> le{};
    std::copy(encoded.begin(), encoded.end(), le.begin());
    // The top bit of the last byte carries the sign of x and is no part of y. Clearing it leaves
    // the 255-bit number; whether a root exists does not depend on that sign.
    le[31] &= 0x7f;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    auto p = bn(), d = bn(), y = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn(), tmp = bn();
    if (!ctx || !p || !d || !y || !u || !v || !w || !e || !one || !tmp) return false;
    // A new BIGNUM is zero, so setting bit 255 gives 2^255, and subtracting 19 gives p.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = −121665 / 121666 mod p
    BN_set_word(tmp.get(), 121666);
    // Division modulo p is multiplication by the inverse, so tmp now holds 1/121666.
    BN_mod_inverse(tmp.get(), tmp.get(), p.get(), ctx.get());
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get());
    // Negates modulo p. The product lies between 1 and p − 1, so the plain subtraction stays in
    // that range.
    BN_sub(d.get(), p.get(), d.get());
    BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
    // The 255 bits can hold values from p up, and these are reduced rather than refused: an
    // encoded p + 1 is read as y = 1.
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    BN_one(one.get());
    BN_mod_sqr(tmp.get(), y.get(), p.get(), ctx.get());          // y²
    BN_mod_sub(u.get(), tmp.get(), one.get(), p.get(), ctx.get());  // y² − 1
    BN_mod_mul(v.get(), tmp.get(), d.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());    // d·y² + 1, never 0: d is no square
    if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
    BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
    // Happens for y = 1 and y = p − 1, where x is 0. Zero is a square, but the power below would
    // give 0 and not 1, so it must be accepted here.
    if (BN_is_zero(w.get())) return true;
    // Euler's criterion: w^((p−1)/2) is 1 for a square.
    BN_sub(e.get(), p.get(), one.get());
    // p − 1 is even, so the shift halves it exactly, to 2^254 − 10.
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(tmp.get(), w.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(tmp.get());
}

// Gives nothing when any OpenSSL step fails. The caller has already checked that the seed has 32
// bytes.
std::optional<Bytes> sign(const Bytes& seed, const Bytes& data) {
    KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, and OpenSSL requires a null digest
    // for it. For the same reason the message is signed in a single call and not fed in piece by
    // piece.
    if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    Bytes sig(64);
    std::size_t len = sig.size();
    if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != 64) return std::nullopt;
    return sig;
}

// False covers a failed setup as well as a signature that does not match. Run therefore checks
// both lengths and the key's point first, so that a malformed key is reported as an error before
// it gets here.
bool verify(const Bytes& public_key, const Bytes& data, const Bytes& signature) {
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
               &EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    const Value* op = in.find("operation");
    // An operation that is not a string is reported in the same way as an absent one.
    if (op == nullptr || !op->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    auto data = required_bytes(in, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto key = required_bytes(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    const std::string algorithm = get_optional_string(in, "algorithm").value_or("ed25519");
    ValueMap out;
    out.insert_or_assign(std::string_view("algorithm_used"), Value(algorithm));
    // Checked before the operation name, so an unsupported algorithm is the error reported when
    // both are wrong. The output map already filled above is simply dropped.
    if (algorithm != "ed25519") return base::unexpected(not_one_of("algorithm", "ed25519", algorithm));
    const std::string_view operation = op->as_string();
    if (operation == "sign") {
        // The length is tested before OpenSSL sees the key, so the error can state the actual
        // size, such as "31 bytes".
        if (key->size() != 32) return base::unexpected(wrong_length("key", "32-byte Ed25519 secret key", key->size()));
        auto sig = sign(*key, *data);
        if (!sig) return base::unexpected(NodeError::execution_failed("signing failed: signature error"));
        out.insert_or_assign(std::string_view("signature"), Value::from_bytes(*sig));
        // A constant for this branch; the fresh signature is not passed through verify.
        out.insert_or_assign(std::string_view("valid"), Value(true));
        return out;
    }
    if (operation != "verify") return base::unexpected(not_one_of("operation", "sign or verify", operation));
    // Read only here because signing needs no signature. Its absence therefore becomes an error
    // only for "verify", and before the key's length is looked at.
    auto signature = required_bytes(in, "signature");
    if (!signature) return base::unexpected(std::move(signature.error()));
    if (key->size() != 32) return base::unexpected(wrong_length("key", "32-byte Ed25519 public key", key->size()));
    if (signature->size() != 64)
        return base::unexpected(wrong_length("signature", "64-byte Ed25519 signature", signature->size()));
    // The fixed-size span needs exactly 32 bytes behind the pointer, which the key length check
    // above guarantees.
    if (!decompresses(std::span<const std::uint8_t, 32>(key->data(), 32)))
        return base::unexpected(NodeError::execution_failed(
            "invalid Ed25519 public key: signature error: Cannot decompress Edwards point"));
    // A signature that does not match is a normal result with valid set to false, not a node
    // error.
    out.insert_or_assign(std::string_view("valid"), Value(verify(*key, *data, *signature)));
    return out;
}

}  // namespace

// The signature port is declared optional because the need depends on the operation, which run
// enforces itself. Run also supplies "ed25519" on its own when the algorithm is absent, so a
// change of default has to be made in both places.
SecurityNodeType signature_verification_node_type() {
    return {
        "SignatureVerificationNode",
        "Ed25519 digital signature signing and verification",
        {"security", "signature", "ed25519"},
        {port("operation", ParamType::of(ParamKind::String), true, {}, "sign or verify"),
         port("data", ParamType::of(ParamKind::Bytes), true, {}, "Data to sign or verify"),
         port("key", ParamType::of(ParamKind::Bytes), true, {}, "Private key (sign) or public key (verify)"),
         port("algorithm", ParamType::of(ParamKind::String), false, Value("ed25519"), "ed25519 (default)"),
         port("signature", ParamType::of(ParamKind::Bytes), false, {}, "Signature to verify (required for verify)")},
        {port("signature", ParamType::of(ParamKind::Bytes), false, {}, "Generated signature (on sign)"),
         port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether signature is valid (on verify)"),
         port("algorithm_used", ParamType::of(ParamKind::String), false, {}, "Algorithm that was used")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
