// EncryptionNode: AES-256-GCM with a caller's 32-byte key and a 12-byte
// nonce (drawn when encrypting without one); the result is the ciphertext
// followed by its 16-byte tag.
#include <openssl/evp.h>

#include <memory>

#include "base/hash/hash.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Encrypts or decrypts one buffer through OpenSSL's EVP interface. run checks the inputs, settles
// the nonce and hands over to seal or open, which set up a context in the same steps and push the
// data through feed. seal puts the tag behind the ciphertext and open takes it off again, so the
// result of one is the data of the other. Key, nonce and additional data must be the same on both
// sides, and the nonce travels as an output of its own.
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kNonceLen = 12;
// 64 GiB, applied separately to the data and to the additional data before a context is created.
constexpr std::uint64_t kMaxGcmBytes = std::uint64_t{1} << 36;
// One text for every failure: a caller must not tell a wrong key from a
// changed ciphertext.
constexpr std::string_view kAeadError = "cipher error";

// Frees the context on every return path. EVP_CIPHER_CTX_new can return null, so seal and open
// test ctx before using it.
struct CipherCtx {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

int as_int(std::size_t n) { return static_cast<int>(n); }

// Feeds `in` to the cipher in pieces an int can count.
bool feed(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    // 2^30 fits a 32-bit int, so as_int loses nothing here; 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (std::size_t at = 0; at < in.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, in.size() - at);
        int written = 0;
        // A null out is how EVP takes additional data, which is authenticated but not written. GCM
        // gives out as many bytes as it takes in, so input and output share the offset at.
        if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + at, &written, in.data() + at, as_int(n)) != 1)
            return false;
    }
    return true;
}

std::optional<Bytes> seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
    if (plain.size() > kMaxGcmBytes || aad.size() > kMaxGcmBytes) return std::nullopt;
    CipherCtx c;
    // The order is fixed: cipher, then nonce length, then key and nonce, because the nonce is read
    // with the length set before it.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    // 100 bytes of plaintext need 116; an empty plaintext gives the 16-byte tag alone.
    Bytes out(plain.size() + kTagLen);
    int final_len = 0;
    // Additional data goes in before the plaintext, and the tag can be fetched only after the
    // final call. That call writes no bytes in GCM, so the tag can sit right behind the
    // ciphertext.
    if (!feed(c.ctx.get(), aad, nullptr) || !feed(c.ctx.get(), plain, out.data()) ||
        EVP_EncryptFinal_ex(c.ctx.get(), out.data() + plain.size(), &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagLen), out.data() + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<Bytes> open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
    // The lower bound also keeps the unsigned subtraction below from wrapping. Exactly 16 bytes is
    // accepted and stands for an empty plaintext.
    if (sealed.size() < kTagLen || sealed.size() > kMaxGcmBytes + kTagLen || aad.size() > kMaxGcmBytes)
        return std::nullopt;
    const std::size_t n = sealed.size() - kTagLen;
    CipherCtx c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    Bytes plain(n);
    Bytes tag(sealed.end() - kTagLen, sealed.end());
    int final_len = 0;
    // feed writes plaintext before anything is authenticated. The tag must be set before the final
    // call, which compares it and fails on a mismatch.
    if (!feed(c.ctx.get(), aad, nullptr) || !feed(c.ctx.get(), std::span(sealed.data(), n), plain.data()) ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx.get(), plain.data() + n, &final_len) != 1) {
        // Nothing of an unauthenticated plaintext leaves this function.
        std::fill(plain.begin(), plain.end(), 0);
        return std::nullopt;
    }
    return plain;
}

ValueMap outputs(const Bytes& result, const Bytes& nonce) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), Value::from_bytes(result));
    out.insert_or_assign(std::string_view("nonce"), Value::from_bytes(nonce));
    return out;
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    const Value* op = in.find("operation");
    if (op == nullptr || !op->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    auto data = required_bytes(in, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto key = required_bytes(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    // EVP reads the key through a bare pointer with no length, so this check keeps it from reading
    // past a short key; the nonce length checks below do the same.
    if (key->size() != 32) return base::unexpected(wrong_length("key", "32 bytes (AES-256)", key->size()));
    auto aad = optional_bytes(in, "aad");
    if (!aad) return base::unexpected(std::move(aad.error()));
    // Absent additional data is treated as empty, so leaving it out and passing zero bytes give
    // the same tag.
    const Bytes additional = aad->value_or(Bytes{});
    const std::string_view operation = op->as_string();
    const bool encrypt = operation == "encrypt";
    if (!encrypt && operation != "decrypt") return base::unexpected(not_one_of("operation", "encrypt or decrypt", operation));

    auto given = optional_bytes(in, "nonce");
    if (!given) return base::unexpected(std::move(given.error()));
    if (encrypt) {
        Bytes nonce;
        if (*given) {
            nonce = std::move(**given);
            if (nonce.size() != kNonceLen) return base::unexpected(wrong_length("nonce", "12 bytes", nonce.size()));
        } else {
            nonce.resize(kNonceLen);
            // GCM requires that a nonce is never used twice with one key. Here it is drawn at
            // random; a caller who passes one must keep it unique for that key.
            base::os_random(nonce);
        }
        auto sealed = seal(*key, nonce, additional, *data);
        if (!sealed) return base::unexpected(NodeError::execution_failed("encryption failed: " + std::string(kAeadError)));
        return outputs(*sealed, nonce);
    }
    // Decryption cannot draw a nonce: it needs the one that encryption used, which encryption
    // returns beside its result.
    if (!*given) return base::unexpected(NodeError::missing_input("nonce"));
    const Bytes& nonce = **given;
    if (nonce.size() != kNonceLen) return base::unexpected(wrong_length("nonce", "12 bytes", nonce.size()));
    auto plain = open(*key, nonce, additional, *data);
    if (!plain)
        return base::unexpected(NodeError::execution_failed("decryption failed (authentication failed or wrong key): " +
                                                            std::string(kAeadError)));
    return outputs(*plain, nonce);
}

}  // namespace

SecurityNodeType encryption_node_type() {
    return {
        "EncryptionNode",
        "AES-256-GCM authenticated encryption and decryption",
        {"security", "encryption", "aes", "gcm"},
        {port("operation", ParamType::of(ParamKind::String), true, {}, "encrypt or decrypt"),
         port("data", ParamType::of(ParamKind::Bytes), true, {}, "Data to encrypt or decrypt"),
         port("key", ParamType::of(ParamKind::Bytes), true, {}, "32-byte AES-256 key"),
         port("nonce", ParamType::of(ParamKind::Bytes), false, {}, "12-byte nonce (auto-generated on encrypt)"),
         port("aad", ParamType::of(ParamKind::Bytes), false, {}, "Additional authenticated data")},
        {port("result", ParamType::of(ParamKind::Bytes), false, {}, "Encrypted ciphertext or decrypted plaintext"),
         port("nonce", ParamType::of(ParamKind::Bytes), false, {}, "The nonce used for the operation")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
