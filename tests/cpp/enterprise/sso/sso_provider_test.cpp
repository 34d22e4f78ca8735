// The provider: configuration checks, login URLs, the SAML service-provider
// flow over xmlsec1-signed fixtures (sessions, replay, time window), the
// CSRF state check and the claim mapping.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/text/encoding.hpp"
#include "enterprise/sso/sso_provider.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {
namespace {

// Takes SsoProvider from its configuration through login URLs and callbacks to a finished session,
// and goes straight to SamlHandler and the free functions where a finer check is needed.
// saml_config and oidc_config give settings that a test then edits, so that a refusal can be
// traced to the edit. A provider keeps state between calls, namely the assertion IDs it has
// accepted and the OIDC discovery document, so the order of calls inside a test matters. Errors
// are compared as text, by prefix where a variable detail follows.
std::string fixture(std::string_view name) {
    std::ifstream in(std::string(VANTIRO_TEST_FIXTURES) + "/saml/" + std::string(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// client_id doubles as the service provider's entity ID, which the audience check looks for, and
// metadata_url is the base of the login URL. No client_secret is set, and the OIDC refusal below
// relies on that.
SsoConfig saml_config() {
    SsoConfig c;
    c.protocol = SsoProtocol::Saml2;
    c.provider_name = "corp-idp";
    c.client_id = "https://sp.test/metadata";
    c.metadata_url = "https://idp.test/sso";
    c.redirect_uri = "https://sp.test/acs";
    c.issuer = "https://idp.test/metadata";
    c.idp_certificate_pem = fixture("idp_rsa_cert.pem");
    // In with_custom the first name is the key in the user's attributes and the second is the
    // claim it is read from, so "mail" is filled from "email".
    c.attribute_mapping =
        SsoAttributeMapping::make("nameId", "email").with_name("displayName").with_roles("groups").with_custom("mail", "email");
    return c;
}

std::string outcome(const SsoResult<SsoSession>& r) { return r ? "<ok>" : r.error().to_string(); }

TEST(SsoProvider, ConfigurationRefusalsInOrder) {
    // Each call edits a fresh configuration, so no case carries over into the next.
    auto refusal = [](auto edit) {
        SsoConfig c = saml_config();
        edit(c);
        auto p = SsoProvider::create(std::move(c));
        return p ? std::string("<ok>") : p.error().to_string();
    };
    // Both fields are emptied but one error comes back: checking stops at the first refusal, and
    // provider_name is looked at before client_id.
    EXPECT_EQ(refusal([](SsoConfig& c) { c.provider_name.clear(); c.client_id.clear(); }),
              "SSO configuration error: provider_name must not be empty");
    EXPECT_EQ(refusal([](SsoConfig& c) { c.attribute_mapping.email.clear(); }),
              "SSO configuration error: attribute_mapping.email must not be empty");
    // A certificate of nothing but white space counts as missing.
    EXPECT_EQ(refusal([](SsoConfig& c) { c.idp_certificate_pem = " \n "; }),
              "SSO configuration error: idp_certificate_pem is required for SAML2 protocol (XML-DSig trust anchor)");
    EXPECT_EQ(refusal([](SsoConfig& c) { c.redirect_uri = "http://127.0.0.1/acs"; }),
              "SSO configuration error: redirect_uri must use HTTPS (or http://localhost for development): "
              "http://127.0.0.1/acs");
    // The plain HTTP exception goes by the name localhost, with a port allowed; the loopback
    // address above does not qualify.
    EXPECT_EQ(refusal([](SsoConfig& c) { c.redirect_uri = "http://localhost:8080/acs"; }), "<ok>");
    EXPECT_EQ(refusal([](SsoConfig& c) { c.protocol = SsoProtocol::Oidc; }),
              "SSO configuration error: client_secret is required for OIDC protocol");
    // Creation refuses only an absent secret; one that is present but empty passes.
    EXPECT_EQ(refusal([](SsoConfig& c) { c.protocol = SsoProtocol::Oidc; c.client_secret = ""; }), "<ok>");
    // Names are lower-cased before matching, which the next message shows, but a hyphen is not
    // taken for an underscore.
    EXPECT_TRUE(parse_sso_protocol("OpenID_Connect"));
    EXPECT_EQ(parse_sso_protocol("OpenID-Connect").error().to_string(),
              "SSO configuration error: unknown SSO protocol: openid-connect (expected 'saml2', 'saml', 'oidc', or "
              "'openid_connect')");
}

TEST(SsoProvider, SamlLoginUrlAndMetadata) {
    auto c = saml_config();
    c.client_id = "https://sp.test/a&b";
    // create returns a result that holds the provider behind a pointer, so it is moved out before
    // use.
    auto p = std::move(*SsoProvider::create(c));
    auto login = p->login_url();
    ASSERT_TRUE(login);
    // The prefix "_req-" takes 5 characters and the generated part 36. The state also serves as
    // the ID of the request, and an XML ID may not start with a digit, which the leading
    // underscore rules out.
    EXPECT_EQ(login->state.size(), 41u);
    EXPECT_TRUE(login->state.starts_with("_req-"));
    // The ampersand needs a different escape in each place it lands: %26 in the RelayState
    // parameter and &amp; in the ID attribute of the request.
    auto url = p->login_url_with_state("s&1");
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with("https://idp.test/sso?SAMLRequest="));
    EXPECT_TRUE(url->ends_with("&RelayState=s%261"));
    // The first "=" ends the parameter name SAMLRequest, and the next "&" starts RelayState, so
    // the two cuts leave only the encoded request.
    std::string b64 = url->substr(url->find('=') + 1);
    b64 = b64.substr(0, b64.find('&'));
    std::string raw;
    for (std::size_t i = 0; i < b64.size(); ++i) {
        if (b64[i] == '%') {
            // Two hex digits give one byte, so "%3D" becomes 61, which is "=". Adding 2 to i, with
            // the loop's own step, moves past all three characters.
            raw += static_cast<char>(std::stoi(b64.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            raw += b64[i];
        }
    }
    auto xml = base::base64_decode(raw);
    ASSERT_TRUE(xml);
    const std::string request(xml->begin(), xml->end());
    EXPECT_NE(request.find("    ID=\"s&amp;1\"\n"), std::string::npos) << request;
    EXPECT_NE(request.find("<saml:Issuer>https://sp.test/a&amp;b</saml:Issuer>"), std::string::npos);
    // The time is written with a numeric UTC offset and not with "Z".
    EXPECT_NE(request.find("+00:00\"\n"), std::string::npos);
    EXPECT_NE(p->saml_metadata()->find("entityID=\"https://sp.test/a&amp;b\">"), std::string::npos);
    EXPECT_EQ(p->login_url_with_pkce().error().to_string(),
              "SSO configuration error: PKCE is an OIDC-only flow; SAML2 does not support a code_challenge");
    EXPECT_EQ(p->login_url_with_state("").error().to_string(),
              "SSO configuration error: login_url_with_state requires a non-empty state");
}

TEST(SsoProvider, SamlResponsesGiveSessionsOnceEach) {
    // One provider serves this whole first half because the record of accepted assertions lives in
    // it.
    auto p = std::move(*SsoProvider::create(saml_config()));
    auto s = p->handle_callback(fixture("response_rsa.xml"), std::nullopt);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->user.user_id, "alice@example.com");
    EXPECT_EQ(s->user.email, "alice@example.com");
    EXPECT_EQ(s->user.name, "Alice Example");
    EXPECT_EQ(s->user.roles, (std::vector<std::string>{"admin", "ops & dev"}));
    EXPECT_EQ(s->user.attributes.at("mail"), "alice@example.com");
    // The session token is the assertion's ID, and the expiry below is the assertion's
    // NotOnOrAfter.
    EXPECT_EQ(s->token, "_a1b2c3");
    EXPECT_EQ(s->idp_session_id, "_session-1");
    EXPECT_EQ(s->expires_at, *base::DateTime::parse_rfc3339("2120-01-01T00:00:00Z"));
    EXPECT_TRUE(p->validate_session(*s));

    // The same response again, in any encoding, is a replay.
    const std::string replay =
        "SSO authentication failed: SAML assertion '_a1b2c3' was already accepted; replayed responses are rejected";
    EXPECT_EQ(outcome(p->handle_callback(fixture("response_rsa.xml"), std::nullopt)), replay);
    // Another provider keeps its own record.
    auto other = std::move(*SsoProvider::create(saml_config()));
    const std::string xml = fixture("response_rsa.xml");
    std::string wrapped;
    const std::string b64 =
        base::base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    // Imitates a form field wrapped at 76 characters with line ends and indentation, which have to
    // be ignored before decoding. substr cuts the last piece short by itself.
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n  ";
    EXPECT_EQ(outcome(other->handle_callback(wrapped, std::nullopt)), "<ok>");
    // The record goes by assertion ID and not by the bytes received, so the message is the same as
    // for the raw XML.
    EXPECT_EQ(outcome(other->handle_callback(wrapped, std::nullopt)), replay);
    // One character short of a multiple of four is refused; the decoder's own detail follows the
    // prefix.
    EXPECT_TRUE(outcome(other->handle_callback(b64.substr(0, b64.size() - 1), std::nullopt))
                    .starts_with("SSO authentication failed: SAML payload is neither XML nor valid base64: "));
}

TEST(SsoProvider, SamlCallbackWithStateChecksTheRelayState) {
    auto c = saml_config();
    // This response is signed with the EC key, so the certificate has to change with it.
    c.idp_certificate_pem = fixture("idp_ec_cert.pem");
    auto p = std::move(*SsoProvider::create(c));
    const std::string xml = fixture("response_ecdsa.xml");
    const std::string b64 =
        base::base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    // Base64 uses no quotes or backslashes, so the value can go into the JSON string without
    // escaping.
    const std::string data = R"({"state":"_req-1","SAMLResponse":")" + b64 + R"("})";
    // The state is compared before the assertion is used. The same data succeeds below with the
    // right state, so this refusal left no entry in the replay record.
    EXPECT_EQ(outcome(p->handle_callback_with_state(data, "_req-2", std::nullopt)),
              "SSO authentication failed: OIDC state mismatch: returned state does not match expected (possible CSRF); "
              "rejecting callback");
    EXPECT_EQ(outcome(p->handle_callback_with_state(R"({"state":"_req-1"})", "_req-1", std::nullopt)),
              "SSO authentication failed: callback is missing 'SAMLResponse'");
    EXPECT_EQ(outcome(p->handle_callback_with_state(data, "_req-1", std::nullopt)), "<ok>");
    // Valid JSON that is not an object has no state member, so it is reported as a missing state
    // and not as a parse error.
    EXPECT_EQ(outcome(p->handle_callback_with_state("[1]", "_req-1", std::nullopt)),
              "SSO authentication failed: callback is missing 'state'; CSRF validation cannot proceed");
}

TEST(SsoProvider, SamlIssuerAudienceAndTimeWindow) {
    SamlHandler h(saml_config());
    // The clock is read once here and again inside the handler, so the handler's time can be
    // slightly later than the base of these offsets.
    const auto now = utc_now();
    auto at = [&](std::int64_t delta) { return base::DateTime{now.secs + delta, now.nanos}; };
    // Starts from an assertion that passes and lets the edit spoil one thing. It calls the handler
    // directly, so signature_verified is simply set and no XML is involved.
    auto check = [&](auto edit) {
        SamlAssertion a;
        a.assertion_id = "_x";
        a.issuer = "https://idp.test/metadata";
        a.signature_verified = true;
        edit(a);
        auto r = h.validate_assertion(a);
        return r ? std::string("<ok>") : r.error().to_string();
    };
    // No audiences and no time bounds mean no restriction, so the bare assertion is accepted.
    EXPECT_EQ(check([](SamlAssertion&) {}), "<ok>");
    EXPECT_EQ(check([](SamlAssertion& a) { a.signature_verified = false; }),
              "SSO authentication failed: SAML assertion signature is invalid or missing; unsigned assertions are rejected");
    EXPECT_EQ(check([](SamlAssertion& a) { a.issuer = "x"; }),
              "SSO authentication failed: SAML assertion issuer mismatch: expected 'https://idp.test/metadata', got 'x'");
    EXPECT_EQ(check([](SamlAssertion& a) { a.audiences = {"other"}; }),
              "SSO authentication failed: SAML assertion audience restriction does not include SP entity ID "
              "'https://sp.test/metadata'");
    // Clock skew is tolerated: a start 100 seconds ahead is accepted and one 122 seconds ahead is
    // refused.
    EXPECT_EQ(check([&](SamlAssertion& a) { a.not_before = at(100); }), "<ok>");
    EXPECT_TRUE(check([&](SamlAssertion& a) { a.not_before = at(122); })
                    .starts_with("SSO authentication failed: SAML assertion not yet valid (NotBefore="));
    // An end 118 seconds ago is still accepted and one 121 seconds ago is not. Time lost while the
    // test runs makes an assertion look older, so the accepted case keeps a wider margin than the
    // refused one, which can only become more expired.
    EXPECT_EQ(check([&](SamlAssertion& a) { a.not_on_or_after = at(-118); }), "<ok>");
    EXPECT_TRUE(check([&](SamlAssertion& a) { a.not_on_or_after = at(-121); })
                    .starts_with("SSO authentication failed: SAML assertion has expired (NotOnOrAfter="));
}

TEST(SsoProvider, ClaimMapping) {
    using base::json::JsonValue;
    ClaimsView v;
    v.insert_or_assign("id", JsonValue::number(base::json::Number::from_u64(42)));
    v.insert_or_assign("mail", JsonValue::null());
    v.insert_or_assign("profile", JsonValue::string("x"));
    v.insert_or_assign("roles", JsonValue::string(" admin, ,ops ,,"));
    auto user = map_claims_to_user("p", SsoAttributeMapping::make("id", "mail"), v);
    // A claim that is present but null gets its own message, so it can be told from one that is
    // absent.
    EXPECT_EQ(user.error().to_string(), "SSO attribute mapping error: required claim 'mail' (email): claim value is null");
    // The dotted path steps into profile first, and the error names the step where a string stood
    // in place of an object.
    EXPECT_EQ(resolve_claim(v, "profile.name").error(), "expected object at 'profile' but got string");
    v.insert_or_assign("mail", JsonValue::string("m@x"));
    // profile.a cannot be resolved either, but a custom attribute is optional: it is left out, and
    // the mapping still succeeds with an empty attributes map.
    auto ok = map_claims_to_user("p", SsoAttributeMapping::make("id", "mail").with_roles("roles").with_custom("o", "profile.a"), v);
    ASSERT_TRUE(ok);
    // A numeric identifier is accepted and written as its decimal text.
    EXPECT_EQ(ok->user_id, "42");
    // A single string is split at commas, each part is trimmed and empty parts are dropped, so
    // five pieces leave two roles.
    EXPECT_EQ(ok->roles, (std::vector<std::string>{"admin", "ops"}));
    EXPECT_TRUE(ok->attributes.empty());
}

// The space in client_id is there to show percent-encoding in the login URL.
SsoConfig oidc_config() {
    SsoConfig c;
    c.protocol = SsoProtocol::Oidc;
    c.provider_name = "oidc-idp";
    c.client_id = "app 1";
    c.client_secret = "0123456789abcdef0123456789abcdef";
    c.redirect_uri = "https://app.test/cb";
    c.attribute_mapping = SsoAttributeMapping::make("sub", "email");
    return c;
}

TEST(SsoProvider, OidcUrlsAndSynchronousCallback) {
    auto p = std::move(*SsoProvider::create(oidc_config()));
    // Creation succeeds without a discovery document; it is the login URL that needs one, so the
    // same call works once the document is set.
    EXPECT_EQ(p->login_url_with_state("s").error().to_string(),
              "SSO configuration error: OIDC discovery document not loaded; call set_discovery() or fetch_discovery()");
    OidcDiscovery d;
    d.authorization_endpoint = "https://idp.test/auth?x=1";
    d.token_endpoint = "https://idp.test/token";
    d.jwks_uri = "https://idp.test/jwks";
    p->set_oidc_discovery(d);
    EXPECT_EQ(*p->login_url_with_state("s t"),
              "https://idp.test/auth?x=1?response_type=code&client_id=app%201&redirect_uri=https%3A%2F%2Fapp.test%2Fcb"
              "&scope=openid%20profile%20email&state=s%20t");
    auto pkce = p->login_url_with_pkce_and_nonce();
    ASSERT_TRUE(pkce);
    // Only the challenge derived from the verifier goes into the URL. The verifier itself comes
    // back to the caller in the result, for the later token request.
    EXPECT_TRUE(pkce->url.ends_with("&code_challenge=" + pkce_s256_challenge(*pkce->code_verifier) +
                                    "&code_challenge_method=S256&nonce=" + *pkce->nonce));
    EXPECT_EQ(pkce->state.size(), 43u);
    SsoSession s;
    s.id_token = "a.b c";
    EXPECT_FALSE(p->logout_url(s));  // no end-session endpoint
    d.end_session_endpoint = "https://idp.test/logout";
    // Setting the document again replaces the earlier one, and the logout URL becomes available.
    p->set_oidc_discovery(d);
    EXPECT_EQ(*p->logout_url(s), "https://idp.test/logout?id_token_hint=a.b%20c&post_logout_redirect_uri=https%3A%2F%2Fapp.test%2Fcb");
    // Without an ID token the hint is left out altogether and the redirect becomes the first
    // parameter.
    s.id_token.reset();
    EXPECT_EQ(*p->logout_url(s), "https://idp.test/logout?post_logout_redirect_uri=https%3A%2F%2Fapp.test%2Fcb");

    // An authorization code still has to be exchanged for tokens, which the synchronous callback
    // does not do, so it refuses and says so.
    EXPECT_TRUE(outcome(p->handle_callback(R"({"code":"c","state":"s"})", std::nullopt))
                    .starts_with("SSO authentication failed: received an authorization code, but the synchronous "));
    // A description that is not a string is treated as absent, and the error code is still
    // reported.
    EXPECT_EQ(outcome(p->handle_callback(R"({"error":"access_denied","error_description":5})", std::nullopt)),
              "SSO authentication failed: IdP returned error: access_denied: no description");
    EXPECT_EQ(outcome(p->handle_callback(R"({})", std::nullopt)),
              "SSO authentication failed: OIDC callback missing 'code' field");
    // This is handled as a token response, not as a callback with a missing code, and is then
    // refused in parsing.
    EXPECT_TRUE(outcome(p->handle_callback(R"({"id_token":null,"access_token":"a","token_type":"B"})", std::nullopt))
                    .starts_with("SSO authentication failed: failed to parse token response: "));
    EXPECT_EQ(p->refresh_session(s).error().to_string(),
              "SSO session error: cannot refresh OIDC session without a refresh token");
    EXPECT_EQ(p->saml_metadata().error().to_string(),
              "SSO configuration error: SP metadata is a SAML 2.0 concept; this provider is configured for OIDC");
    // Form encoding differs from the URL encoder tested below: a space becomes "+", "*" stays and
    // "~" is escaped.
    EXPECT_EQ(form_urlencode({{"redirect_uri", "https://a b/*~"}}), "redirect_uri=https%3A%2F%2Fa+b%2F*%7E");
}

TEST(SsoEncoding, EncodersAndChallenges) {
    // Bytes are encoded, not characters, so "é" gives the two UTF-8 bytes C3 and A9, while "~"
    // stays as it is.
    EXPECT_EQ(percent_encode_component("aZ09-._~ &=/é"), "aZ09-._~%20%26%3D%2F%C3%A9");
    // The challenge is the SHA-256 of the verifier's text in URL-safe base64 without padding; this
    // fixed pair pins both steps.
    EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = random_url_safe_value();
    // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits each,
    // rounded up.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, random_url_safe_value());
    EXPECT_EQ(xml_escape("<a href='x'>&é</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;é&lt;/a&gt;");
    // A lifetime too large to add to the clock gives no expiry, the same result as a missing one,
    // and not a wrapped time.
    EXPECT_FALSE(expiry_after_seconds(std::uint64_t{1} << 62));
    EXPECT_FALSE(expiry_after_seconds(std::nullopt));
    // detail() is the message without the "SSO configuration error: " in front, and 36 is the
    // length of the text compared.
    EXPECT_EQ(missing_jwks_error(auth::jwt::Algorithm::PS384).detail().substr(0, 36), "PS384 ID token requires the IdP JWKS");
}

}  // namespace
}  // namespace vantiro::enterprise::sso
