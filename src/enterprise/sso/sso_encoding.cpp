/*
 * Turns values into the text forms that single sign-on messages need, and builds its fixed errors
 * and log events. The functions keep no state between calls, so they can be called in no
 * particular order. Encoding and hashing are delegated to the base library, while XML escaping and
 * the rewriting of time suffixes are done here by hand. The metadata builder passes both of its
 * inputs through the escaper before they reach the template.
 */
#include "enterprise/sso/sso_encoding.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/base64url.hpp"
#include "base/crypto/mac.hpp"
#include "base/crypto/secret.hpp"
#include "base/http/percent_encoding.hpp"
#include "base/diag/event.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {

std::string_view protocol_text(SsoProtocol p) { return p == SsoProtocol::Saml2 ? "saml2" : "oidc"; }

std::string percent_encode_component(std::string_view text) { return base::http::percent_encode_component(text); }

std::string random_url_safe_value() {
    std::array<std::uint8_t, 32> bytes{};
    base::crypto::random_bytes(bytes);
    std::string out = base::crypto::base64url_encode(bytes);
    // The raw bytes are cleared once encoded; the returned string still carries the same secret,
    // so its care passes to the caller.
    base::crypto::wipe(bytes.data(), bytes.size());
    return out;
}

std::string pkce_s256_challenge(std::string_view verifier) {
    base::crypto::MacBuffer buf{};
    const std::size_t n = base::crypto::digest(base::crypto::Digest::Sha256, verifier, buf);
    // Encodes just the n bytes the digest reports, since anything after them in the buffer is not
    // part of the hash.
    return base::crypto::base64url_encode(std::span<const std::uint8_t>(buf.data(), n));
}

// One pass over the input, so the ampersands it inserts are not escaped again. Text that is
// already escaped does change: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string saml_sp_metadata(std::string_view entity_id, std::string_view acs_url) {
    // The placeholders are filled in order, entity ID then URL. Both sit inside double-quoted
    // attributes, where a raw quote or ampersand would break the document.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"\n"
        "    entityID=\"{}\">\n"
        "    <md:SPSSODescriptor\n"
        "        AuthnRequestsSigned=\"true\"\n"
        "        WantAssertionsSigned=\"true\"\n"
        "        protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
        "        <md:AssertionConsumerService\n"
        "            Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\"\n"
        "            Location=\"{}\"\n"
        "            index=\"0\"\n"
        "            isDefault=\"true\"/>\n"
        "    </md:SPSSODescriptor>\n"
        "</md:EntityDescriptor>",
        xml_escape(entity_id), xml_escape(acs_url));
}

std::optional<base::DateTime> expiry_after_seconds(std::optional<std::uint64_t> seconds) {
    // The range check must precede the cast below: 2^63 would turn negative there and slip past
    // the later limit check.
    if (!seconds || *seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto now = utc_now();
    // The latest time the date facility shows: the end of year 262143.
    constexpr std::int64_t k_max_secs = 8'210'298'412'799;
    const auto add = static_cast<std::int64_t>(*seconds);
    // Subtracting from the limit avoids overflow in the sum. With now at 1,700,000,000, the
    // largest accepted value is 8,208,598,412,799, which lands exactly on the limit.
    if (add > k_max_secs - now.secs) return std::nullopt;
    return base::DateTime{now.secs + add, now.nanos};
}

void log_saml_assertion_validated(std::string_view provider, std::string_view assertion_id) {
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso::saml", "SAML assertion validated successfully",
                  diag::str("provider", provider), diag::str("assertion_id", assertion_id));
}

void log_id_token_issued_in_future(std::int64_t iat, std::int64_t now) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_enterprise::sso::oidc", "ID token issued-at is in the future",
                  diag::display("iat", iat), diag::display("now", now));
}

SsoError missing_jwks_error(auth::jwt::Algorithm alg) {
    return SsoError(SsoError::Kind::Configuration,
                    fmt::format("{} ID token requires the IdP JWKS; call set_oidc_jwks(jwks_json) with the IdP JWKS document",
                                auth::jwt::algorithm_name(alg)));
}

SsoError id_token_verification_error(const auth::jwt::JwtError& e) {
    return SsoError(SsoError::Kind::Token, "ID token signature/claim verification failed: " + e.to_string());
}

std::string rfc3339_utc_offset(const base::DateTime& t) {
    std::string s = t.to_rfc3339();
    // Text without a final Z is returned unchanged.
    if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

// Rewrites the RFC 3339 text in place: "2024-03-01T08:05:09Z" becomes "2024-03-01 08:05:09 UTC".
std::string utc_display(const base::DateTime& t) {
    std::string s = t.to_rfc3339();
    if (auto at = s.find('T'); at != std::string::npos) s[at] = ' ';
    if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, " UTC");
    return s;
}

}  // namespace vantiro::enterprise::sso
