/*
 * Decides whether a URL named by a remote document may be fetched, and builds the HTTP client for
 * such fetches. The URL check runs from a plain text search through scheme and host presence to
 * the host itself, and the first failed step returns a configuration error that names the action
 * and field. The check does not resolve names, so a host name that passes is still subject to the
 * client's own address policy at connect time. Callers therefore need both parts, first the check
 * and then the guarded client.
 */
#include "enterprise/sso/jwks_fetch_guard.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/http/address_guard.hpp"
#include "base/http/url.hpp"

namespace vantiro::enterprise {

namespace {

// Cloud metadata endpoints named in a URL anywhere (path and query too).
constexpr std::array<std::string_view, 4> k_metadata_markers = {
    "metadata.google.",    // the Google Cloud metadata server's name, any continuation
    "100.100.100.200",     // another provider's metadata address
    "metadata.internal",   // the generic internal metadata name
    "[::ffff:a9fe",        // 169.254.x.x, IPv4-mapped
};

base::Result<Unit, SsoError> refuse(std::string text) {
    return unexpected(SsoError(SsoError::Kind::Configuration, std::move(text)));
}

}  // namespace

base::Result<Unit, SsoError> validate_jwks_uri(std::string_view uri, bool allow_loopback) {
    return validate_idp_endpoint(uri, "JWKS auto-fetch", "jwks_uri", allow_loopback);
}

base::Result<Unit, SsoError> validate_idp_endpoint(std::string_view uri, std::string_view action,
                                                   std::string_view field, bool allow_loopback) {
    // Only this copy is lowercased, for the marker search. Parsing and the messages use the URL as
    // given. The lowering touches A to Z alone and so does not depend on the locale.
    std::string lowered(uri);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    // Runs before parsing and regardless of allow_loopback, so a marker is refused even in a URL
    // that would not parse.
    for (auto marker : k_metadata_markers) {
        if (lowered.find(marker) != std::string::npos) {
            return refuse(fmt::format(
                "refusing {}: {} '{}' targets a known cloud-metadata endpoint (SSRF blocked)", action, field, uri));
        }
    }
    auto url = base::http::parse_url(uri);
    if (!url) return refuse(fmt::format("refusing {}: invalid {}: {}", action, field, url.error()));
    // https passes in both modes, http only together with allow_loopback. Other schemes are
    // refused.
    if (url->scheme != "https" && !(url->scheme == "http" && allow_loopback)) {
        return refuse(fmt::format("refusing {}: {} scheme '{}' is not allowed (HTTPS required)", action, field,
                                  url->scheme));
    }
    if (url->host_kind == base::http::Url::HostKind::None || url->host_kind == base::http::Url::HostKind::Empty) {
        return refuse(fmt::format("refusing {}: {} has no host", action, field));
    }
    // The parser already reads every numeric spelling of an address.
    if (auto ip = base::http::parse_host_ip(url->host)) {
        if (base::http::is_private_or_reserved_ip(*ip, allow_loopback)) {
            return refuse(fmt::format("refusing {}: {} host '{}' is a private, loopback, "
                                      "link-local, or cloud-metadata address (SSRF blocked)",
                                      action, field, url->host));
        }
        // A literal address that passes the range check is finished here, as the name check below
        // concerns host names only.
        return Unit{};
    }
    if (!allow_loopback && base::http::is_localhost_name(url->host)) {
        return refuse(fmt::format("refusing {}: {} host '{}' is a loopback hostname (SSRF blocked)", action, field,
                                  url->host));
    }
    return Unit{};
}

base::Result<std::shared_ptr<base::http::HttpClient>, SsoError> build_jwks_http_client(
    std::shared_ptr<async::Runtime> runtime, std::chrono::milliseconds timeout) {
    return build_guarded_idp_client(std::move(runtime), timeout, "JWKS");
}

base::Result<std::shared_ptr<base::http::HttpClient>, SsoError> build_guarded_idp_client(
    std::shared_ptr<async::Runtime> runtime, std::chrono::milliseconds timeout, std::string_view what) {
    base::http::HttpClientOptions o;
    o.timeout = timeout;
    o.follow_redirects = false;  // a 3xx answer reaches the caller; no other host is fetched
    // 1u << 20 is 1,048,576 bytes. The OIDC code quotes the same figure in its error messages
    // through a constant of its own, so change both together.
    o.max_response_bytes = 1u << 20;
    // Fixed to false here, so a caller that let a loopback URL through validate_idp_endpoint still
    // cannot reach it with this client.
    o.policy.allow_loopback = false;
    auto client = base::http::HttpClient::create(std::move(runtime), std::move(o));
    if (!client) {
        return unexpected(SsoError(SsoError::Kind::ProviderUnavailable,
                                   fmt::format("failed to build {} HTTP client: {}", what, client.error())));
    }
    return std::move(*client);
}

}  // namespace vantiro::enterprise
