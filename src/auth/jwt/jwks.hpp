#pragma once
// JSON Web Key sets handed over as text: reading (at most 64 keys), and the
// choice of a token's verification key by the header's "kid".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_error.hpp"
#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/keys.hpp"

namespace vantiro::auth::jwt {

inline constexpr std::size_t JWKS_MAX_KEYS = 64;

struct Jwk {
    enum class Type : std::uint8_t { Ec, Rsa, Oct, Okp };
    Type kty = Type::Rsa;
    std::optional<std::string> kid;
    std::optional<std::string> use;
    std::optional<std::vector<std::string>> key_ops;
    std::optional<std::string> alg;  // any text; names outside the standard set are kept as given
    std::optional<std::string> x5u;
    std::optional<std::vector<std::string>> x5c;
    std::optional<std::string> x5t;
    std::optional<std::string> x5t_s256;
    std::string crv;      // EC and OKP
    std::string x, y;     // EC (x, y), OKP (x)
    std::string n, e;     // RSA
    std::string k;        // oct
};

struct JwksKeySet {
    std::vector<Jwk> keys;  // document order
    std::chrono::system_clock::time_point loaded_at;
};

// Reads a key-set document; every failure is AuthError::Jwks.
AuthResult<std::shared_ptr<const JwksKeySet>> parse_jwks(std::string_view text);

// Nothing when `key` may verify a token of `alg`.
AuthResult<Unit> check_jwk_for_algorithm(const Jwk& key, Algorithm alg);

// The verification key for `token`: the first key whose "kid" equals the
// header's, checked for `alg`.
AuthResult<DecodingKey> select_jwks_key(const JwksKeySet& set, std::string_view token, Algorithm alg);

// The verification key from a key's material, or nothing.
std::optional<DecodingKey> decoding_key_from_jwk(const Jwk& key);

}  // namespace vantiro::auth::jwt
