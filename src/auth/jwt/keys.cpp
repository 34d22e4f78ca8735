/*
 * Derives a key's kind from what it holds: a secret means HMAC, otherwise the asymmetric key's
 * family decides.
 */
#include "auth/jwt/keys.hpp"

namespace vantiro::auth::jwt {
namespace {
KeyKind kind_of_family(base::crypto::KeyFamily f) {
    switch (f) {
        case base::crypto::KeyFamily::Rsa: return KeyKind::Rsa;
        case base::crypto::KeyFamily::Ec: return KeyKind::Ec;
        // Every family other than RSA and EC is reported as Ed.
        default: return KeyKind::Ed;
    }
}
}  // namespace

KeyKind DecodingKey::kind() const {
    if (secret()) return KeyKind::Hmac;
    // Without a secret the variant holds the public key, so the pointer is not null.
    return kind_of_family(public_key()->family());
}

KeyKind EncodingKey::kind() const {
    if (secret()) return KeyKind::Hmac;
    return kind_of_family(private_key()->family());
}

}  // namespace vantiro::auth::jwt
