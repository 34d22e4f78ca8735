#pragma once
// The JWS algorithms a token configuration can name, numbered in this order.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/crypto/signature.hpp"

namespace vantiro::auth::jwt {

enum class Algorithm : std::uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

inline constexpr std::array<std::string_view, 12> k_algorithm_names = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

inline std::string_view algorithm_name(Algorithm a) { return k_algorithm_names[static_cast<std::size_t>(a)]; }
std::optional<Algorithm> parse_algorithm(std::string_view name);

inline bool is_hmac(Algorithm a) { return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512; }
base::crypto::Digest hmac_digest(Algorithm a);
// The signature scheme of an asymmetric algorithm.
base::crypto::SigAlg signature_alg(Algorithm a);

// Which key family can verify the algorithm.
enum class KeyKind : std::uint8_t { Hmac, Rsa, Ec, Ed };
KeyKind key_kind(Algorithm a);

}  // namespace vantiro::auth::jwt
