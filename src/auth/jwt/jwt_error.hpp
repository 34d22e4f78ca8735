#pragma once
// Errors of the token format layer, shown inside "JWT validation failed: {}":
// payload-free errors by their name ("InvalidSignature"), the others as
// "Missing required claim: {}", "JSON error: {}" and so on.
#include <cstdint>
#include <string>

namespace vantiro::auth::jwt {

class JwtError {
public:
    enum class Kind : std::uint8_t {
        InvalidToken,
        InvalidSignature,
        InvalidEcdsaKey,
        InvalidRsaKey,  // payload
        RsaFailedSigning,
        InvalidAlgorithmName,
        InvalidKeyFormat,
        MissingRequiredClaim,  // payload
        ExpiredSignature,
        InvalidIssuer,
        InvalidAudience,
        InvalidSubject,
        ImmatureSignature,
        InvalidAlgorithm,
        MissingAlgorithm,
        Base64,          // payload
        Json,            // payload
        Utf8,            // payload
        Signing,         // payload
        CustomProvider,  // payload
    };

    JwtError() = default;
    explicit JwtError(Kind k, std::string payload = {}) : kind_(k), payload_(std::move(payload)) {}

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string to_string() const;

    friend bool operator==(const JwtError&, const JwtError&) = default;

private:
    Kind kind_ = Kind::InvalidToken;
    std::string payload_;
};

}  // namespace vantiro::auth::jwt
