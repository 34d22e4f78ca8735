#pragma once
// The process-wide crypto provider that signs and verifies tokens.
//
// The slot starts empty, is filled once and never replaced: the first
// provider stored serves the whole process. Every signing and verification
// first calls install_crypto_provider(), so the OpenSSL-backed provider is
// the one in use unless other code stored a provider before.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt/jwt_error.hpp"
#include "auth/jwt/keys.hpp"
#include "base/result.hpp"

namespace vantiro::auth::jwt {

class CryptoProvider {
public:
    virtual ~CryptoProvider() = default;
    virtual std::string_view name() const = 0;
    // The signature over `message`, or the provider's refusal.
    virtual base::Result<std::vector<std::uint8_t>, JwtError> sign(Algorithm alg, const EncodingKey& key,
                                                                   std::string_view message) const = 0;
    // Whether `signature` verifies; an error when the provider cannot check.
    virtual base::Result<bool, JwtError> verify(Algorithm alg, const DecodingKey& key, std::string_view message,
                                                std::span<const std::uint8_t> signature) const = 0;
};

// Stores `p` when the slot is empty; true when this call stored it. Exactly
// one concurrent caller can succeed.
bool install_default_provider(std::shared_ptr<const CryptoProvider> p);
// The provider in the slot, storing the OpenSSL-backed one when it is empty.
const CryptoProvider& current_provider();
// The OpenSSL-backed provider (not necessarily the installed one).
std::shared_ptr<const CryptoProvider> openssl_provider();

// Stores the OpenSSL-backed provider when the slot is empty; true when this
// call stored it.
bool install_crypto_provider();

struct CryptoProviderError {
    std::string text;
    const std::string& to_string() const { return text; }
};

// The start-up probe: installs ours, or, when another provider holds the
// slot, warns on standard error and checks that it can sign and verify an
// HS256 token. A provider that throws is caught and reported.
base::Result<base::Unit, CryptoProviderError> ensure_crypto_provider();

}  // namespace vantiro::auth::jwt
