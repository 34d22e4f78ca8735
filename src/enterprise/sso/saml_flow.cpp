// The SAML 2.0 service-provider side: login URL, SP metadata, and the
// acceptance of a posted response (size, encoding, signature, issuer,
// audience, validity window, replay).
#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/encoding.hpp"
#include "base/text/utf8.hpp"
#include "enterprise/sso/sso_provider.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise::sso {

namespace {

// Bounds the payload as posted, before any decoding. Base64 text of this size decodes to at most
// 1,572,864 bytes, and verify_saml_response applies its own limit to the XML that results.
constexpr std::size_t k_max_callback_bytes = 2'097'152;
// Without NotOnOrAfter there is no instant after which the validity check refuses an assertion, so
// its ID is remembered for this fixed time instead.
constexpr std::int64_t k_replay_window_without_expiry_secs = 3600;

SsoError auth_failed(std::string m) { return SsoError(SsoError::Kind::Authentication, std::move(m)); }

// A negative s moves the time back, which validate_assertion uses for NotBefore. The nanoseconds
// are carried over unchanged, so comparisons stay exact below one second.
base::DateTime plus_secs(base::DateTime t, std::int64_t s) { return {t.secs + s, t.nanos}; }

// Standard base64 with canonical padding, white space anywhere removed.
base::Result<std::string, std::string> decode_posted_base64(std::string_view text) {
    // Shares the verifier's strict decoder. Its errors are worded for signature values, so they
    // are reworded below before reaching a caller who posted a whole response.
    auto bytes = decode_signature_base64(text);
    if (!bytes) {
        // The decoder's own text, without the signature error's frame.
        std::string m = bytes.error().detail();
        // The prefix is 8 characters long and is added by the decoder's fail helper. If that text
        // changes there, this test no longer matches and the prefix stays in the message.
        if (m.starts_with("base64: ")) m.erase(0, 8);
        return base::unexpected(std::move(m));
    }
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Builds the request as XML, encodes it as base64 and puts it in the query of the configured URL.
// The state serves both as the request ID and as RelayState.
SsoResult<std::string> SamlHandler::login_url(std::string_view state) const {
    if (!config_.metadata_url) {
        return base::unexpected(
            SsoError(SsoError::Kind::Configuration, "metadata_url (IdP SSO URL) is required for SAML login"));
    }
    // Every inserted value is XML-escaped, because a quote, ampersand or angle bracket in a URL or
    // in the state would otherwise break the attribute or element around it.
    const std::string request = fmt::format(
        "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"\n"
        "    xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"\n"
        "    ID=\"{}\"\n"
        "    Version=\"2.0\"\n"
        "    IssueInstant=\"{}\"\n"
        "    Destination=\"{}\"\n"
        "    AssertionConsumerServiceURL=\"{}\"\n"
        "    ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">\n"
        "    <saml:Issuer>{}</saml:Issuer>\n"
        "    <samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\"\n"
        "        AllowCreate=\"true\"/>\n"
        "</samlp:AuthnRequest>",
        xml_escape(state), xml_escape(rfc3339_utc_offset(utc_now())), xml_escape(*config_.metadata_url),
        xml_escape(config_.redirect_uri), xml_escape(config_.client_id));
    const std::string encoded = base::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    // Base64 can contain '+', '/' and '=', which have meanings of their own in a query; a bare '+'
    // is often read back as a space. Hence the second encoding on top of base64.
    std::string url = fmt::format("{}?SAMLRequest={}&RelayState={}", *config_.metadata_url,
                                  percent_encode_component(encoded), percent_encode_component(state));
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_enterprise::sso::saml", "generated SAML AuthnRequest URL",
                  diag::str("provider", config_.provider_name), diag::str("request_id", state));
    return url;
}

// Uses the same client_id and redirect_uri that login_url sends as Issuer and
// AssertionConsumerServiceURL, so the metadata and the requests agree.
std::string SamlHandler::sp_metadata() const { return saml_sp_metadata(config_.client_id, config_.redirect_uri); }

// Runs from cheap to costly: size, decoding, signature, then the conditions of the assertion, and
// last the replay table. Nothing from the XML is put into the result before verify_saml_response
// has succeeded, and the first failure ends the call.
SsoResult<SamlAssertion> SamlHandler::accept_response(std::string_view data) const {
    if (data.size() > k_max_callback_bytes) {
        return base::unexpected(auth_failed(fmt::format("SAML payload too large ({} bytes)", data.size())));
    }
    const std::string_view trimmed = base::trim_white_space(data);
    // Owns the decoded bytes that xml may point to, so it is declared outside the branch and has
    // to live until verification is done.
    std::string decoded;
    std::string_view xml = trimmed;
    // A leading '<' cannot occur in base64, so it tells raw XML from encoded text. The empty test
    // comes first because front() on an empty view is undefined; an empty payload therefore goes
    // to the decoder, which yields empty text.
    if (trimmed.empty() || trimmed.front() != '<') {
        auto d = decode_posted_base64(trimmed);
        if (!d) return base::unexpected(auth_failed("SAML payload is neither XML nor valid base64: " + d.error()));
        decoded = std::move(*d);
        xml = decoded;
    }
    const std::string_view cert =
        config_.idp_certificate_pem ? base::trim_white_space(*config_.idp_certificate_pem) : std::string_view{};
    // A certificate that is unset or only white space is reported as a configuration error. Left
    // to the verifier, the same state would come back as an authentication failure.
    if (cert.empty()) {
        return base::unexpected(
            SsoError(SsoError::Kind::Configuration, "idp_certificate_pem is required to verify SAML assertions"));
    }
    auto verified = verify_saml_response(xml, cert);
    if (!verified) return base::unexpected(auth_failed("SAML signature verification failed: " + verified.error().to_string()));

    SamlAssertion a;
    // A time that is present but unreadable refuses the whole response. Treating it as absent
    // would silently drop the limit it was meant to set.
    auto parse_time = [](const std::string& raw) -> SsoResult<base::DateTime> {
        auto t = base::DateTime::parse_rfc3339(raw);
        if (!t) return base::unexpected(auth_failed(fmt::format("invalid SAML timestamp {}: {}", raw, t.error())));
        return *t;
    };
    if (verified->issue_instant) {
        auto t = parse_time(*verified->issue_instant);
        if (!t) return base::unexpected(std::move(t.error()));
        a.issue_instant = *t;
    } else {
        // Only a missing IssueInstant gets a substitute. A missing NotBefore or NotOnOrAfter stays
        // unset, and validate_assertion then skips that bound.
        a.issue_instant = utc_now();
    }
    if (verified->not_before) {
        auto t = parse_time(*verified->not_before);
        if (!t) return base::unexpected(std::move(t.error()));
        a.not_before = *t;
    }
    if (verified->not_on_or_after) {
        auto t = parse_time(*verified->not_on_or_after);
        if (!t) return base::unexpected(std::move(t.error()));
        a.not_on_or_after = *t;
    }
    a.assertion_id = std::move(verified->assertion_id);
    a.issuer = std::move(verified->issuer);
    a.name_id = std::move(verified->name_id);
    a.name_id_format = std::move(verified->name_id_format);
    a.audiences = std::move(verified->audiences);
    a.session_index = std::move(verified->session_index);
    a.attributes = std::move(verified->attributes);
    // Set only after verify_saml_response has succeeded; validate_assertion refuses an assertion
    // without it.
    a.signature_verified = true;
    if (auto ok = validate_assertion(a); !ok) return base::unexpected(std::move(ok.error()));
    // Comes after validation so that a refused assertion leaves no entry in the replay table, for
    // example one posted before its NotBefore that may be posted again later.
    if (auto fresh = record_first_use(a); !fresh) return base::unexpected(std::move(fresh.error()));
    return a;
}

SsoResult<base::Unit> SamlHandler::validate_assertion(const SamlAssertion& a) const {
    if (!a.signature_verified) {
        return base::unexpected(auth_failed("SAML assertion signature is invalid or missing; unsigned assertions are rejected"));
    }
    if (config_.issuer && *config_.issuer != a.issuer) {
        return base::unexpected(
            auth_failed(fmt::format("SAML assertion issuer mismatch: expected '{}', got '{}'", *config_.issuer, a.issuer)));
    }
    // An assertion that names no audience passes. Otherwise one entry has to equal client_id
    // exactly, including case and any trailing slash.
    if (!a.audiences.empty() && std::find(a.audiences.begin(), a.audiences.end(), config_.client_id) == a.audiences.end()) {
        return base::unexpected(auth_failed(
            fmt::format("SAML assertion audience restriction does not include SP entity ID '{}'", config_.client_id)));
    }
    const auto now = utc_now();
    // The skew widens the window at both ends. With a skew of 60 seconds, NotBefore 12:00:00 and
    // NotOnOrAfter 12:05:00, times from 11:59:00 up to but not including 12:06:00 are accepted.
    if (a.not_before && now < plus_secs(*a.not_before, -k_clock_skew_secs)) {
        return base::unexpected(auth_failed(fmt::format("SAML assertion not yet valid (NotBefore={}, now={})",
                                                        utc_display(*a.not_before), utc_display(now))));
    }
    if (a.not_on_or_after && now >= plus_secs(*a.not_on_or_after, k_clock_skew_secs)) {
        return base::unexpected(auth_failed(fmt::format("SAML assertion has expired (NotOnOrAfter={}, now={})",
                                                        utc_display(*a.not_on_or_after), utc_display(now))));
    }
    log_saml_assertion_validated(config_.provider_name, a.assertion_id);
    return base::Unit{};
}

// An accepted assertion may not be accepted again while it could still pass
// the validity check: its ID is kept until NotOnOrAfter plus the skew (one
// hour without NotOnOrAfter). When the table is full the entries closest to
// expiring go first.
SsoResult<base::Unit> SamlHandler::record_first_use(const SamlAssertion& a) const {
    const auto now = utc_now();
    // The same limit as in the expiry test of validate_assertion, so the two have to change
    // together. A shorter time here would forget an ID while its assertion still passes that test.
    const base::DateTime keep_until = a.not_on_or_after ? plus_secs(*a.not_on_or_after, k_clock_skew_secs)
                                                        : plus_secs(now, k_replay_window_without_expiry_secs);
    // Lookup and insertion happen under one lock. If it were released in between, two threads
    // posting the same assertion could both find it unused.
    std::lock_guard lock(replay_mu_);
    if (auto it = used_ids_.find(a.assertion_id); it != used_ids_.end() && now < it->second) {
        return base::unexpected(auth_failed(
            fmt::format("SAML assertion '{}' was already accepted; replayed responses are rejected", a.assertion_id)));
    }
    if (used_ids_.size() >= k_replay_capacity) {
        // Expired entries are swept only when the table is full, so the ordinary call does not
        // scan it. The loop below evicts live entries only if the sweep freed no room.
        std::erase_if(used_ids_, [&](const auto& e) { return !(now < e.second); });
        while (used_ids_.size() >= k_replay_capacity) {
            auto oldest = std::min_element(used_ids_.begin(), used_ids_.end(),
                                           [](const auto& x, const auto& y) { return x.second < y.second; });
            used_ids_.erase(oldest);
        }
    }
    // Overwrites rather than inserts, since an expired entry with the same ID may still be present
    // and would otherwise keep its old limit.
    used_ids_.insert_or_assign(a.assertion_id, keep_until);
    return base::Unit{};
}

ClaimsView saml_claims_view(const SamlAssertion& a) {
    using base::json::JsonValue;
    ClaimsView view;
    view.insert_or_assign("nameId", JsonValue::string(a.name_id));
    for (const auto& [name, values] : a.attributes) {
        // A single value becomes a plain string; several become an array in document order. An
        // attribute without values becomes an empty array, so its name is still visible to the
        // reader of the claims.
        if (values.size() == 1) {
            view.insert_or_assign(name, JsonValue::string(values.front()));
            continue;
        }
        JsonValue::Array arr;
        for (const auto& v : values) arr.push_back(JsonValue::string(v));
        view.insert_or_assign(name, JsonValue::array(std::move(arr)));
    }
    return view;
}

SsoSession saml_session(const SamlAssertion& a, SsoUser user) {
    SsoSession s;
    s.user = std::move(user);
    s.token = a.assertion_id;
    // NotOnOrAfter is taken as it stands, without the skew that validate_assertion adds. The
    // one-hour fallback equals the replay window above but is a separate literal.
    s.expires_at = a.not_on_or_after ? *a.not_on_or_after : plus_secs(utc_now(), 3600);
    s.idp_session_id = a.session_index;
    return s;
}

}  // namespace vantiro::enterprise::sso
