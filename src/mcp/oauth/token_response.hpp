#pragma once
// OAuth2TokenResponse: a token endpoint's answer as the client keeps it, and
// the reading of that answer's JSON body.
//
// The access, refresh and ID tokens live in wiping texts; the token type and
// the scope are plain. Times are whole Unix seconds; every sum saturates at
// the 64-bit limit instead of wrapping, so a huge `expires_in` gives a token
// that never expires rather than one that has always expired.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret_string.hpp"
#include "base/result.hpp"

namespace vantiro::mcp::oauth {

using base::crypto::SecretString;

inline constexpr std::uint64_t kDefaultExpiresIn = 3600;

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The wall clock in whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_seconds_now() noexcept;

struct OAuth2TokenResponse {
    SecretString access_token;
    std::string token_type = "Bearer";
    std::uint64_t expires_in = kDefaultExpiresIn;
    std::optional<SecretString> refresh_token;
    std::optional<std::string> scope;
    std::optional<SecretString> id_token;
    std::uint64_t expires_at = 0;

    // Expired at `skew` seconds: now + skew >= expires_at.
    bool is_expired_at(std::uint64_t now, std::uint64_t skew) const noexcept {
        return saturating_add(now, skew) >= expires_at;
    }
    bool operator==(const OAuth2TokenResponse&) const = default;
};

// Reads a successful answer's body: one JSON object with `access_token`
// (string, required), `token_type` (string, default "Bearer"), `expires_in`
// (unsigned 64-bit integer, default 3600), and `refresh_token`, `scope`,
// `id_token` (string or null); other members are skipped. A duplicated
// member, a null or mistyped required-or-defaulted member, or anything but
// white space after the object fails with the reader's message. `expires_at`
// is `now` + `expires_in`, saturating.
base::Result<OAuth2TokenResponse, std::string> read_token_response(std::string_view body, std::uint64_t now);

// The member "error" of a refused request's body when it is a JSON string,
// else "unknown_error".
std::string extract_oauth_error(std::string_view body);

}  // namespace vantiro::mcp::oauth
