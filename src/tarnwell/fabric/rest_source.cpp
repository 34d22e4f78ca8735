/*
 * Serves a REST endpoint as a fabric source. connect checks the URL, builds the HTTP client and
 * publishes it with the Active state under the mutex; fetch, health_check and has_changed then
 * take a copy of that client and run their request through send_following. That loop builds the
 * credential headers once, sends one hop at a time and attaches the headers only where the origin
 * matches. Status, body and tag are judged by the callers, so the loop hands back a 404 like a
 * 200. fetch demands the Active state, while the two probes need only a client.
 */
#include "tarnwell/fabric/rest_source.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/async/shared_runtime.hpp"
#include "base/http/address_guard.hpp"
#include "base/http/http_client.hpp"
#include "base/http/status_text.hpp"
#include "base/http/url.hpp"
#include "base/json/codec.hpp"
#include "base/redact/url_mask.hpp"
#include "base/text/encoding.hpp"
#include "core/value_json.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
namespace http = base::http;

namespace {

using Res = base::Result<base::Unit, TarnWellError>;

TarnWellError config_error(std::string text) { return TarnWellError::config(std::move(text)); }

// The networks a source that allows private networks may reach: loopback
// and the private and shared address blocks. Link-local space (where cloud
// metadata services answer) is not among them.
std::vector<http::IpRange> private_network_ranges() {
    // The last block is loopback written as IPv4-mapped IPv6: 96 bits of mapping prefix plus the 8
    // bits of 127 make the /104.
    constexpr std::array<const char*, 8> blocks = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                   "100.64.0.0/10", "::1/128",    "fc00::/7",      "::ffff:127.0.0.0/104"};
    std::vector<http::IpRange> out;
    for (const char* block : blocks) {
        // A block that does not parse is skipped and so stays off the allowed list.
        if (auto range = http::IpRange::parse(block)) out.push_back(*range);
    }
    return out;
}

// The characters HTTP permits in a header name. Space, colon and control characters are outside
// the set, so a name cannot run into its value.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    // The empty case is tested apart because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab (9) and bytes from 128 up pass. Line feed (10) and carriage return (13) do not,
        // since either could end the header line and let a credential begin a new one.
        return (c <= 8) || (c >= 10 && c <= 31) || c == 127;
    });
}

// The authentication headers, or the reason the request cannot be built.
base::Result<std::vector<std::pair<std::string, std::string>>, std::string> auth_headers(const RestAuth& auth) {
    std::vector<std::pair<std::string, std::string>> headers;
    switch (auth.kind) {
        case RestAuth::Kind::None: break;
        case RestAuth::Kind::Bearer: headers.emplace_back("Authorization", "Bearer " + auth.first); break;
        case RestAuth::Kind::ApiKey: headers.emplace_back(auth.first, auth.second); break;
        case RestAuth::Kind::Basic: {
            // Joined first and encoded as one piece: user "a" and password "b" give "a:b", which
            // becomes "YTpi".
            const std::string pair = auth.first + ":" + auth.second;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pair.data());
            headers.emplace_back("Authorization", "Basic " + base::base64_encode(std::span(bytes, pair.size())));
            break;
        }
    }
    // Every scheme passes through the same checks, as tokens and API key header names come from
    // configuration. With Kind::None the list is empty and the loop does nothing.
    for (const auto& [name, value] : headers) {
        // The value is never shown: it may hold the credential.
        if (!valid_header_name(name)) return base::unexpected(std::string("invalid header name in source authentication"));
        if (!valid_header_value(value)) {
            return base::unexpected(std::string("invalid header value in source authentication"));
        }
    }
    return headers;
}

// "scheme://host:port" of an absolute URL, or empty.
std::string origin_of(const std::string& url) {
    auto parsed = http::parse_url(url);
    if (!parsed) return {};
    return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, parsed->port_or_default().value_or(0));
}

// Where a Location header points, from the URL that answered.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
    // An absolute Location is used as it stands; the forms below borrow the missing parts from the
    // current URL.
    if (http::parse_url(location)) return location;
    auto base = http::parse_url(current);
    if (!base) return std::nullopt;
    std::string authority = base->host;
    // Only a port written in the URL is repeated; otherwise the scheme's default keeps applying.
    if (base->port) authority += fmt::format(":{}", *base->port);
    std::string target;
    // Must be tested before the single slash, which would also match and turn the new host into a
    // path.
    if (location.starts_with("//")) {
        target = fmt::format("{}:{}", base->scheme, location);
    } else if (location.starts_with("/")) {
        target = fmt::format("{}://{}{}", base->scheme, authority, location);
    } else {
        // Keeps the path up to its last slash: from "/a/b", Location "c" gives "/a/c". Without any
        // slash rfind yields npos, adding 1 wraps to 0, and the empty result becomes "/".
        std::string dir = base->path.substr(0, base->path.rfind('/') + 1);
        if (dir.empty()) dir = "/";
        target = fmt::format("{}://{}{}{}", base->scheme, authority, dir, location);
    }
    if (!http::parse_url(target)) return std::nullopt;
    return target;
}

std::optional<std::string> header_of(const http::HttpResponse& response, std::string_view name) {
    for (const auto& [k, v] : response.headers) {
        // Only the response's side is lowered, so callers must pass the name in lower case. The
        // first match wins when a header repeats.
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            return v;
        }
    }
    return std::nullopt;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

struct SendFailure {
    bool build = false;  // the request could not be built (bad header)
    http::HttpError error;
};

// One request with its redirects, every hop through the guarded client.
asio::awaitable<base::Result<http::HttpResponse, SendFailure>> send_following(std::shared_ptr<http::HttpClient> client,
                                                                               std::string method, std::string url,
                                                                               RestAuth auth) {
    // Built before the first hop, so a malformed credential fails with nothing sent.
    auto headers = auth_headers(auth);
    if (!headers) {
        co_return base::unexpected(SendFailure{true, http::HttpError{http::HttpError::Kind::InvalidUrl, headers.error()}});
    }
    // Read before url is moved from. If it is empty, the check in the loop withholds the
    // credentials from every hop.
    const std::string origin = origin_of(url);
    std::string current = std::move(url);
    for (int hop = 0;; ++hop) {
        http::HttpRequest request;
        request.method = method;
        request.url = current;
        // Credentials only ever go to the base URL's own origin.
        if (!origin.empty() && origin_of(current) == origin) request.headers = *headers;
        auto outcome = co_await client->send(std::move(request));
        if (!outcome) co_return base::unexpected(SendFailure{false, std::move(outcome).error()});
        if (!is_redirect(outcome->status)) co_return std::move(*outcome);
        auto location = header_of(*outcome, "location");
        // Without a Location there is nowhere to go, so the redirect itself becomes the result.
        if (!location) co_return std::move(*outcome);
        // hop is 0 for the first request, so ten redirects may be followed and eleven requests
        // sent; a further redirect on the eleventh response fails.
        if (hop >= RestSourceAdapter::kMaxRedirects) {
            co_return base::unexpected(SendFailure{
                false, http::HttpError{http::HttpError::Kind::Transport,
                                       fmt::format("too many redirects (more than {})", RestSourceAdapter::kMaxRedirects)}});
        }
        auto next = resolve_location(current, *location);
        if (!next) {
            co_return base::unexpected(
                SendFailure{false, http::HttpError{http::HttpError::Kind::InvalidUrl, "invalid redirect location"}});
        }
        // A 303 asks for the result to be read with GET. HEAD stays HEAD so that a probe does not
        // start downloading a body; the other redirect codes keep the method.
        if (outcome->status == 303 && method != "HEAD") method = "GET";
        current = std::move(*next);
    }
}

std::string status_phrase(long status) {
    std::string text = http::status_text(status);
    // Text equal to the bare number means no phrase was found, so a marker is added, as in "599
    // <unknown status code>".
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

}  // namespace

std::string_view adapter_state_name(AdapterState state) noexcept {
    switch (state) {
        case AdapterState::Registered: return "Registered";
        case AdapterState::Connecting: return "Connecting";
        case AdapterState::Active: return "Active";
        case AdapterState::Paused: return "Paused";
        case AdapterState::Error: return "Error";
        case AdapterState::Disconnected: return "Disconnected";
    }
    // Reached only by a value outside the enumeration, for instance one made by a cast.
    return "Registered";
}

base::Result<std::shared_ptr<RestSourceAdapter>, TarnWellError> RestSourceAdapter::create(RestSourceOptions options) {
    // Only emptiness is refused here; the address checks wait until connect.
    if (options.url.empty()) return base::unexpected(config_error("REST source adapter URL cannot be empty"));
    return std::shared_ptr<RestSourceAdapter>(new RestSourceAdapter(std::move(options)));
}

RestSourceAdapter::~RestSourceAdapter() = default;

AdapterState RestSourceAdapter::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void RestSourceAdapter::set_etag(std::optional<std::string> etag) {
    std::lock_guard lock(mutex_);
    etag_ = std::move(etag);
}

std::shared_ptr<http::HttpClient> RestSourceAdapter::client() const {
    std::lock_guard lock(mutex_);
    // Returns a shared copy, so a request already running keeps its client alive when disconnect
    // drops the member.
    return client_;
}

std::string RestSourceAdapter::request_url(const std::string& base, const std::optional<std::string>& query) {
    if (!query) return base;
    return base + (base.find('?') != std::string::npos ? "&" : "?") + *query;
}

SourceAdapter::Op<base::Unit> RestSourceAdapter::connect() {
    {
        // The inner scope releases the lock before this function takes it again below; std::mutex
        // is not recursive.
        std::lock_guard lock(mutex_);
        state_ = AdapterState::Connecting;
    }
    // These checks see only the host as written. A name that resolves to a private address is left
    // to the client's guard at request time.
    if (!options_.allow_private_networks) {
        auto url = http::parse_url(options_.url);
        if (!url) co_return base::unexpected(config_error(fmt::format("invalid URL: {}", url.error())));
        if (http::is_localhost_name(url->host)) {
            co_return base::unexpected(config_error(fmt::format("SSRF protection: requests to {} are blocked", url->host)));
        }
        if (url->ip && http::is_private_or_reserved_ip(*url->ip, false)) {
            co_return base::unexpected(
                config_error(fmt::format("SSRF protection: requests to private IP {} are blocked", url->ip->to_string())));
        }
    }
    http::HttpClientOptions client_options;
    // A zero limit would mean "none" to the transfer library; never wait forever.
    const auto limit = std::max<std::chrono::milliseconds::rep>(options_.timeout.count(), 1);
    // Clamped at both ends: zero or negative becomes 1 ms, and a count beyond long is cut to its
    // maximum, which matters where long has 32 bits.
    client_options.timeout = std::chrono::milliseconds(
        std::min<std::chrono::milliseconds::rep>(limit, std::numeric_limits<long>::max()));
    // Keeps the connect phase from being allowed longer than the request it belongs to.
    client_options.connect_timeout = std::min(client_options.connect_timeout, client_options.timeout);
    client_options.follow_redirects = false;  // followed hop by hop in send_following
    client_options.max_response_bytes = options_.max_body_bytes;
    client_options.on_caller_context = true;
    if (options_.allow_private_networks) client_options.policy.allowed_ranges = private_network_ranges();
    auto runtime = async::infra_shared_runtime();
    // A missing runtime is turned into the same error type as a failed client, so one branch below
    // handles both.
    auto client = runtime ? http::HttpClient::create(std::move(*runtime), std::move(client_options))
                          : base::Result<std::shared_ptr<http::HttpClient>, std::string>(
                                base::unexpected(std::string(runtime.error().message)));
    // Taken only after the client is built, so state() and client() are not held up meanwhile.
    // Client and state change under this one lock.
    std::lock_guard lock(mutex_);
    if (!client) {
        state_ = AdapterState::Error;
        co_return base::unexpected(config_error(fmt::format("failed to build HTTP client: {}", client.error())));
    }
    client_ = std::move(*client);
    state_ = AdapterState::Active;
    co_return base::Unit{};
}

asio::awaitable<void> RestSourceAdapter::disconnect() {
    // Held to the end, which is fine because nothing here suspends. Repeating the call is
    // harmless.
    std::lock_guard lock(mutex_);
    client_.reset();
    state_ = AdapterState::Disconnected;
    co_return;
}

SourceAdapter::Op<bool> RestSourceAdapter::health_check() {
    auto http_client = client();
    if (!http_client) co_return base::unexpected(config_error("REST adapter not connected"));
    auto response = co_await send_following(std::move(http_client), "HEAD", options_.url, options_.auth);
    // A failed request counts as unhealthy, not as an error; the only error is a missing client.
    // Unfollowed 3xx answers such as 304 count as healthy.
    co_return response && response->status >= 200 && response->status <= 399;
}

SourceAdapter::Op<bool> RestSourceAdapter::has_changed() {
    auto http_client = client();
    if (!http_client) co_return base::unexpected(config_error("REST adapter not connected"));
    auto response = co_await send_following(std::move(http_client), "HEAD", options_.url, options_.auth);
    if (!response) co_return base::unexpected(config_error(fmt::format("HEAD request failed: {}", response.error().error.message)));
    auto tag = header_of(*response, "etag");
    // With no tag to compare, the source is reported as changed.
    if (!tag) co_return true;
    const bool visible = std::all_of(tag->begin(), tag->end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
    const std::string text = visible ? *tag : std::string();
    std::lock_guard lock(mutex_);
    // Also true while no tag has been recorded. The answer's tag is not stored, so repeated calls
    // agree until set_etag is used.
    co_return !(etag_ && *etag_ == text);
}

SourceAdapter::Op<core::Value> RestSourceAdapter::fetch(std::optional<std::string> query) {
    const AdapterState current = state();
    if (current != AdapterState::Active) {
        co_return base::unexpected(config_error(fmt::format("adapter not active (state: {})", adapter_state_name(current))));
    }
    auto http_client = client();
    // State and client are read under separate locks, so a disconnect between the two reads can
    // still leave no client.
    if (!http_client) co_return base::unexpected(config_error("REST adapter not connected"));
    std::string url = request_url(options_.url, query);
    // Judged on the full URL, query included, and before sending, so a refused tenant causes no
    // traffic.
    if (auto scope = check_tenant_scope(options_.name, options_.multi_tenant, options_.tenant_binding, url,
                                        ScopeProofKind::ConnectionUrl);
        !scope) {
        co_return base::unexpected(std::move(scope).error());
    }
    auto response = co_await send_following(std::move(http_client), "GET", std::move(url), options_.auth);
    if (!response) {
        const auto& failure = response.error();
        // An oversized body means the server did answer, hence the different wording.
        if (failure.error.kind == http::HttpError::Kind::TooLarge) {
            co_return base::unexpected(config_error(fmt::format("failed to read response body: {}", failure.error.message)));
        }
        co_return base::unexpected(config_error(fmt::format("HTTP request failed: {}", failure.error.message)));
    }
    // Stricter than health_check: a 304 or a redirect without Location fails here. The message
    // shows the configured URL, masked, without the caller's query.
    if (response->status < 200 || response->status > 299) {
        co_return base::unexpected(config_error(fmt::format("HTTP {} from {}", status_phrase(response->status),
                                                            redact::mask_db_url_text(options_.url))));
    }
    auto value = base::json::from_json<core::Value>(response->body);
    if (!value) {
        co_return base::unexpected(config_error(fmt::format("JSON parse error in response: {}", value.error().to_string())));
    }
    co_return std::move(*value);
}

}  // namespace vantiro::tarnwell
