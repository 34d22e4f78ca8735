/*
 * Wraps the two sorts of key material, shared secret and asymmetric key, behind one type for
 * verifying and one for signing. Each object is made through a named factory and holds one
 * alternative, which callers find by testing the accessors for null or by asking kind().
 */
#pragma once
// Keys as the token layer holds them: an HMAC secret (wiped when the key
// goes away) or an asymmetric key.
#include <variant>

#include "auth/jwt/algorithm.hpp"
#include "base/crypto/secret.hpp"
#include "base/crypto/signature.hpp"

namespace vantiro::auth::jwt {

class DecodingKey {
public:
    static DecodingKey hmac(std::span<const std::uint8_t> secret) { return DecodingKey(base::crypto::SecretBytes(secret)); }
    static DecodingKey public_key(base::crypto::PublicKey k) { return DecodingKey(std::move(k)); }

    KeyKind kind() const;
    // Null when the key is asymmetric. The pointer refers into this object and must not outlive
    // it.
    const base::crypto::SecretBytes* secret() const { return std::get_if<base::crypto::SecretBytes>(&k_); }
    const base::crypto::PublicKey* public_key() const { return std::get_if<base::crypto::PublicKey>(&k_); }

private:
    // Private, so the factories alone choose K and the variant receives exactly one of its two
    // types.
    template <class K>
    explicit DecodingKey(K&& k) : k_(std::forward<K>(k)) {}
    std::variant<base::crypto::SecretBytes, base::crypto::PublicKey> k_;
};

// The signing counterpart of DecodingKey, with a private key in place of the public one.
class EncodingKey {
public:
    static EncodingKey hmac(std::span<const std::uint8_t> secret) { return EncodingKey(base::crypto::SecretBytes(secret)); }
    static EncodingKey private_key(base::crypto::PrivateKey k) { return EncodingKey(std::move(k)); }

    KeyKind kind() const;
    const base::crypto::SecretBytes* secret() const { return std::get_if<base::crypto::SecretBytes>(&k_); }
    const base::crypto::PrivateKey* private_key() const { return std::get_if<base::crypto::PrivateKey>(&k_); }

private:
    template <class K>
    explicit EncodingKey(K&& k) : k_(std::forward<K>(k)) {}
    std::variant<base::crypto::SecretBytes, base::crypto::PrivateKey> k_;
};

}  // namespace vantiro::auth::jwt
