#pragma once
// Checks of the token service's PEM public keys (the same keys pass and fail
// as in the authentication component, reported as EnterpriseError::Token),
// and the random values of opaque tokens and API keys.
#include <string>
#include <string_view>

#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

EnterpriseResult<Unit> check_es256_public_key(std::string_view pem);
EnterpriseResult<Unit> check_rs256_public_key(std::string_view pem);

// 32 bytes from the cryptographically secure generator as 64 lower-case hex
// digits.
std::string random_hex_token();

}  // namespace vantiro::enterprise
