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
    std::string lowered(uri);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    for (auto marker : k_metadata_markers) {
        if (lowered.find(marker) != std::string::npos) {
            return refuse(fmt::format(
                "refusing JWKS auto-fetch: jwks_uri '{}' targets a known cloud-metadata endpoint (SSRF blocked)", uri));
        }
    }
    auto url = base::http::parse_url(uri);
    if (!url) return refuse(fmt::format("refusing JWKS auto-fetch: invalid jwks_uri: {}", url.error()));
    if (url->scheme != "https" && !(url->scheme == "http" && allow_loopback)) {
        return refuse(fmt::format("refusing JWKS auto-fetch: jwks_uri scheme '{}' is not allowed (HTTPS required)",
                                  url->scheme));
    }
    if (url->host_kind == base::http::Url::HostKind::None || url->host_kind == base::http::Url::HostKind::Empty) {
        return refuse("refusing JWKS auto-fetch: jwks_uri has no host");
    }
    // The parser already reads every numeric spelling of an address.
    if (auto ip = base::http::parse_host_ip(url->host)) {
        if (base::http::is_private_or_reserved_ip(*ip, allow_loopback)) {
            return refuse(fmt::format("refusing JWKS auto-fetch: jwks_uri host '{}' is a private, loopback, "
                                      "link-local, or cloud-metadata address (SSRF blocked)",
                                      url->host));
        }
        return Unit{};
    }
    if (!allow_loopback && base::http::is_localhost_name(url->host)) {
        return refuse(fmt::format("refusing JWKS auto-fetch: jwks_uri host '{}' is a loopback hostname (SSRF blocked)",
                                  url->host));
    }
    return Unit{};
}

base::Result<std::shared_ptr<base::http::HttpClient>, SsoError> build_jwks_http_client(
    std::shared_ptr<async::Runtime> runtime, std::chrono::milliseconds timeout) {
    base::http::HttpClientOptions o;
    o.timeout = timeout;
    o.follow_redirects = false;  // a 3xx answer reaches the caller; no other host is fetched
    o.max_response_bytes = 1u << 20;
    o.policy.allow_loopback = false;
    auto client = base::http::HttpClient::create(std::move(runtime), std::move(o));
    if (!client) {
        return unexpected(SsoError(SsoError::Kind::ProviderUnavailable,
                                   fmt::format("failed to build JWKS HTTP client: {}", client.error())));
    }
    return std::move(*client);
}

}  // namespace vantiro::enterprise
