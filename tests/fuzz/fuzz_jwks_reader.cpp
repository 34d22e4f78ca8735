// Feeds arbitrary text to the key-set reader and, for every key it accepts,
// to the key checks and the derivation of a verification key. Also reads the
// text as a PEM public key through the strict checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/jwt/jwks.hpp"
#include "auth/jwt/jwt_config.hpp"

using namespace vantiro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto set = auth::jwt::parse_jwks(text)) {
        if ((*set)->keys.size() > auth::jwt::JWKS_MAX_KEYS) __builtin_trap();
        for (const auto& k : (*set)->keys) {
            (void)auth::jwt::check_jwk_for_algorithm(k, auth::jwt::Algorithm::RS256);
            (void)auth::jwt::decoding_key_from_jwk(k);
        }
    }
    (void)auth::jwt::check_p256_public_key(text);
    (void)auth::jwt::check_rsa_public_key(text);
    return 0;
}
