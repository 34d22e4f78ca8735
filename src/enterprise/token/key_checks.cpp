/*
 * Passes PEM public key checks on to auth::jwt, turning their errors into token errors, and makes
 * random hex tokens.
 */
#include "enterprise/token/key_checks.hpp"

#include <array>

#include "auth/jwt/jwt_config.hpp"
#include "base/crypto/secret.hpp"
#include "base/text/encoding.hpp"

namespace vantiro::enterprise {
namespace {
// Only the error's text is carried over; its kind is dropped, so callers see a plain token error.
EnterpriseResult<Unit> as_token_error(auth::AuthResult<Unit> r) {
    if (!r) return unexpected(EnterpriseError::token(r.error().to_string()));
    return Unit{};
}
}  // namespace

EnterpriseResult<Unit> check_es256_public_key(std::string_view pem) {
    return as_token_error(auth::jwt::check_p256_public_key(pem));
}

EnterpriseResult<Unit> check_rs256_public_key(std::string_view pem) {
    return as_token_error(auth::jwt::check_rsa_public_key(pem));
}

std::string random_hex_token() {
    std::array<std::uint8_t, 32> b;
    base::crypto::random_bytes(b);
    return base::hex_lower(b);
}

}  // namespace vantiro::enterprise
