/*
 * Checks which addresses the guard accepts for fetching a JWKS document. Each case runs
 * validate_jwks_uri through one helper and compares the outcome with the expected refusal text.
 * The cases also show which refusal comes first when several could apply, and what the loopback
 * option changes.
 */
#include <gtest/gtest.h>

#include "enterprise/sso/jwks_fetch_guard.hpp"

namespace vantiro::enterprise {
namespace {

// Turns both outcomes into text, so one comparison covers them; "<ok>" cannot be confused with an
// error message.
std::string refusal(std::string_view uri, bool allow_loopback = false) {
    auto r = validate_jwks_uri(uri, allow_loopback);
    return r ? std::string("<ok>") : r.error().to_string();
}

TEST(JwksUriGuard, RefusalsInOrder) {
    // The metadata address appears just in the query string and the host is ordinary, yet the URI
    // is refused: this check looks beyond the host.
    EXPECT_EQ(refusal("https://idp.example.com/jwks?x=100.100.100.200"),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri 'https://idp.example.com/jwks?x=100.100.100.200' "
              "targets a known cloud-metadata endpoint (SSRF blocked)");
    EXPECT_NE(refusal("https://METADATA.GOOGLE.internal/x").find("known cloud-metadata endpoint"), std::string::npos);
    EXPECT_NE(refusal("https://metadata.internal/x").find("known cloud-metadata endpoint"), std::string::npos);
    // This is an IPv4 address mapped into IPv6: a9fe:a9fe spells the bytes 169, 254, 169, 254.
    EXPECT_NE(refusal("https://[::ffff:a9fe:a9fe]/x").find("known cloud-metadata endpoint"), std::string::npos);
    EXPECT_EQ(refusal("not a url"), "SSO configuration error: refusing JWKS auto-fetch: invalid jwks_uri: relative URL without a base");
    EXPECT_EQ(refusal("http://idp.example.com/jwks"),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri scheme 'http' is not allowed (HTTPS required)");
    EXPECT_EQ(refusal("http://idp.example.com/jwks", true), "<ok>");
    // The loopback option makes room for http but not for other schemes. The scheme is lowercased
    // before it is compared and reported.
    EXPECT_EQ(refusal("FTP://idp.example.com/jwks", true),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri scheme 'ftp' is not allowed (HTTPS required)");
    EXPECT_EQ(refusal("https:"), "SSO configuration error: refusing JWKS auto-fetch: invalid jwks_uri: empty host");
    EXPECT_EQ(refusal("https://10.0.0.5/jwks"),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri host '10.0.0.5' is a private, loopback, "
              "link-local, or cloud-metadata address (SSRF blocked)");
    EXPECT_EQ(refusal("https://[::1]/jwks"),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri host '[::1]' is a private, loopback, "
              "link-local, or cloud-metadata address (SSRF blocked)");
    // Other spellings of loopback are read as the address they name.
    EXPECT_NE(refusal("https://2130706433/jwks").find("host '127.0.0.1' is a private"), std::string::npos);
    // The option admits the loopback address. The decimal host in the check above names the same
    // one, since 2130706433 is 127 * 16777216 + 1.
    EXPECT_EQ(refusal("https://127.0.0.1/jwks", true), "<ok>");
    // Names under localhost count as loopback too, whatever their case and with a trailing dot,
    // which is kept in the message.
    EXPECT_EQ(refusal("https://api.LocalHost./jwks"),
              "SSO configuration error: refusing JWKS auto-fetch: jwks_uri host 'api.localhost.' is a loopback "
              "hostname (SSRF blocked)");
    EXPECT_EQ(refusal("https://localhost/jwks", true), "<ok>");
    EXPECT_EQ(refusal("https://idp.example.com/.well-known/jwks.json"), "<ok>");
}

}  // namespace
}  // namespace vantiro::enterprise
