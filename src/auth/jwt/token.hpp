#pragma once
// The compact JWS form of tokens: three base64url parts without padding
// (header, claims, signature) joined by ".".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/claims.hpp"
#include "auth/jwt/jwt_error.hpp"
#include "auth/jwt/keys.hpp"
#include "base/result.hpp"

namespace vantiro::auth::jwt {

template <class T>
using JwtResult = base::Result<T, JwtError>;

struct Header {
    Algorithm alg = Algorithm::HS256;
    std::optional<std::string> kid;
    std::optional<std::string> typ;
};

// Reads the header part of a token (the text before its second-to-last ".").
JwtResult<Header> decode_header(std::string_view token);
// Reads a header from its JSON text.
JwtResult<Header> read_header_json(std::string_view json);

// The checks applied to a token's registered claims.
struct Validation {
    Algorithm algorithm = Algorithm::HS256;  // the one accepted algorithm
    std::uint64_t leeway = 60;
    std::optional<std::string> issuer;
    std::optional<std::vector<std::string>> audience;  // absent: audience not checked
    // Names among "exp", "nbf", "sub", "iss", "aud" take effect.
    std::vector<std::string> required_claims{"exp"};
};

// Header {"typ":"JWT","alg":...}, then the claims, signed with `key`.
JwtResult<std::string> encode(Algorithm alg, const EncodingKey& key, const JwtClaims& claims);
// Signs an already written header and payload JSON (for other claim records).
JwtResult<std::string> encode_parts(Algorithm alg, const EncodingKey& key, std::string_view header_json,
                                    std::string_view payload_json);

// Splits, checks the algorithm, verifies the signature, reads the claims and
// applies `v` with `now` as the current Unix second.
JwtResult<JwtClaims> decode(std::string_view token, const DecodingKey& key, const Validation& v, std::uint64_t now);

// The signature check alone: splits the token, reads the header, checks its
// algorithm against `alg` and the key family, verifies the signature; gives
// the decoded payload bytes.
JwtResult<std::string> verify_signature(std::string_view token, const DecodingKey& key, Algorithm alg);

}  // namespace vantiro::auth::jwt
