#pragma once
// Credentials carried in URLs and query strings: NUL bytes (literal or
// percent-escaped) would truncate or smuggle them, so both routines refuse
// them.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantiro::core {

enum class CredentialDecodeError { InvalidUtf8, NulByte };

// Whether `text` holds a 0 byte or the three bytes "%00".
bool contains_encoded_nul(std::string_view text) noexcept;

// One form-encoded component: "+" is a space, "%" and two hex digits the
// byte, a "%" without two hex digits stays; the result must hold no 0 byte
// (NulByte) and be UTF-8 (InvalidUtf8).
base::Result<std::string, CredentialDecodeError> decode_credential_component(std::string_view text);

}  // namespace vantiro::core
