/*
 * Turns a token-layer error into the text shown to callers, either the bare name of its kind or a
 * phrase that carries the payload.
 */
#include "auth/jwt/jwt_error.hpp"

#include <fmt/format.h>

namespace vantiro::auth::jwt {

// A payload given to a kind that prints only its name is left out of the text, though operator==
// still compares it.
std::string JwtError::to_string() const {
    switch (kind_) {
        case Kind::InvalidToken: return "InvalidToken";
        case Kind::InvalidSignature: return "InvalidSignature";
        case Kind::InvalidEcdsaKey: return "InvalidEcdsaKey";
        case Kind::InvalidRsaKey: return fmt::format("RSA key invalid: {}", payload_);
        case Kind::RsaFailedSigning: return "RsaFailedSigning";
        case Kind::InvalidAlgorithmName: return "InvalidAlgorithmName";
        case Kind::InvalidKeyFormat: return "InvalidKeyFormat";
        // With the payload "exp" this reads "Missing required claim: exp".
        case Kind::MissingRequiredClaim: return fmt::format("Missing required claim: {}", payload_);
        case Kind::ExpiredSignature: return "ExpiredSignature";
        case Kind::InvalidIssuer: return "InvalidIssuer";
        case Kind::InvalidAudience: return "InvalidAudience";
        case Kind::InvalidSubject: return "InvalidSubject";
        case Kind::ImmatureSignature: return "ImmatureSignature";
        case Kind::InvalidAlgorithm: return "InvalidAlgorithm";
        case Kind::MissingAlgorithm: return "MissingAlgorithm";
        case Kind::Base64: return fmt::format("Base64 error: {}", payload_);
        case Kind::Json: return fmt::format("JSON error: {}", payload_);
        case Kind::Utf8: return fmt::format("UTF-8 error: {}", payload_);
        case Kind::Signing: return fmt::format("Signing failed: {}", payload_);
        case Kind::CustomProvider: return fmt::format("Custom provider error: {}", payload_);
    }
    // The switch has no default, so a new kind needs its own case above; without one it would end
    // here as an empty text.
    return {};
}

}  // namespace vantiro::auth::jwt
