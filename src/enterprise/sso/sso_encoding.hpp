#pragma once
// The small encoders and generators single sign-on builds its requests,
// redirects and documents from, and its fixed messages. Pure apart from the
// random generator and the clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/jwt_error.hpp"
#include "base/time/date_time.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise::sso {

enum class SsoProtocol : std::uint8_t { Saml2, Oidc };
std::string_view protocol_text(SsoProtocol p);  // "saml2", "oidc"

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
std::string percent_encode_component(std::string_view text);
// 32 bytes of the secure generator in unpadded base64url: 43 characters.
std::string random_url_safe_value();
// base64url(SHA-256(verifier)), unpadded: 43 characters.
std::string pkce_s256_challenge(std::string_view verifier);
// &quot; &amp; &apos; &lt; &gt;
std::string xml_escape(std::string_view text);
// The service provider's metadata document.
std::string saml_sp_metadata(std::string_view entity_id, std::string_view acs_url);
// Now plus `seconds`, or nothing when absent or not representable.
std::optional<base::DateTime> expiry_after_seconds(std::optional<std::uint64_t> seconds);

void log_saml_assertion_validated(std::string_view provider, std::string_view assertion_id);
void log_id_token_issued_in_future(std::int64_t iat, std::int64_t now);

SsoError missing_jwks_error(auth::jwt::Algorithm alg);
SsoError id_token_verification_error(const auth::jwt::JwtError& e);

// "2024-03-01T08:05:09.250+00:00": RFC 3339 with a fraction only when there is one.
std::string rfc3339_utc_offset(const base::DateTime& t);
// "2024-03-01 08:05:09.250 UTC".
std::string utc_display(const base::DateTime& t);

}  // namespace vantiro::enterprise::sso
