#pragma once
// OAuth2Client: the OAuth 2.1 client of MCP servers (authorization code with
// PKCE S256, refresh, token cache, RFC 7009 revocation).
//
// The client is made once and then only read; any number of operations may
// run on it at once. It authenticates only by sending client_id (and
// client_secret when one is configured) in application/x-www-form-urlencoded
// bodies; it never sends an Authorization header. Its HTTP client follows no
// redirect (a 3xx answer is a refusal with its status, so a secret, a code or
// a verifier never travels to where a redirect points), bounds each request
// in time and each answer in size, and reaches any address: the endpoints
// are the application's own configuration and pass `validate_endpoint`
// (https, or plain http to a loopback host in the explicit test mode).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/secret_string.hpp"
#include "base/http/http_client.hpp"
#include "mcp/oauth/oauth_error.hpp"
#include "mcp/oauth/token_response.hpp"
#include "mcp/oauth/token_store.hpp"

namespace vantiro::mcp::oauth {

// The target of the client's diagnostic events.
inline constexpr std::string_view kOAuthTarget = "vantiro_mcp::auth::oauth2";
// A cached token is handed out only while more than this many seconds remain.
inline constexpr std::uint64_t kRefreshSkewSecs = 60;

struct OAuth2ClientConfig {
    std::string client_id;
    // Full URL of the token endpoint; checked by the caller.
    std::string token_endpoint;
    // Sent with the authorization request and every refresh when not empty.
    std::vector<std::string> scopes;
    // Confidential clients only; sent in the form when present, even empty.
    std::optional<SecretString> client_secret;
    // Needed by build_authorization_request; checked by the caller.
    std::optional<std::string> authorization_endpoint;
    // Needed by build_authorization_request and redeem_authorization_code.
    std::optional<std::string> redirect_uri;
    // Admits plain http to localhost, 127.0.0.1 and [::1] (local tests).
    bool allow_insecure_localhost = false;
};

struct OAuth2ClientOptions {
    // Limit of each request from the start of connecting to the last byte
    // of the answer. Default 30 s.
    std::chrono::milliseconds timeout{30'000};
    // Limit of connecting. Default 10 s.
    std::chrono::milliseconds connect_timeout{10'000};
    // Larger answers fail the request as Transport. Default 1 MiB.
    std::size_t max_body_bytes = 1u << 20;
    // The wall clock in Unix seconds. Default: the system clock.
    std::function<std::uint64_t()> clock{};
};

struct PkcePair {
    SecretString verifier;  // 43 characters of base64url
    std::string challenge;  // base64url of SHA-256(verifier), 43 characters
    static constexpr std::string_view method = "S256";
};

struct OAuth2AuthRequest {
    std::string authorization_url;
    SecretString verifier;
    std::string state;
};

// https passes; http only with `allow_insecure_localhost` and a host that is
// localhost, 127.0.0.1 or [::1]; else InsecureScheme. Text that does not
// parse: InvalidEndpoint "parse error: {parser's text}".
OAuth2Result<base::Unit> validate_endpoint(std::string_view url, bool allow_insecure_localhost);
// 32 bytes as 43 characters of unpadded base64url.
std::string encode_b64url_32(const std::uint8_t (&bytes)[32]);
// A fresh verifier from the operating system's generator and its challenge.
PkcePair generate_pkce();
// Equal byte lengths, then every byte compared without an early exit.
OAuth2Result<base::Unit> verify_state(std::string_view expected, std::string_view actual);

class OAuth2Client : public std::enable_shared_from_this<OAuth2Client> {
public:
    // The HTTP client runs on `runtime`. The configuration's endpoints are
    // taken as given. The library's text when the HTTP client cannot be set up.
    static base::Result<std::shared_ptr<OAuth2Client>, std::string> create(
        std::shared_ptr<async::Runtime> runtime, OAuth2ClientConfig config, OAuth2ClientOptions options = {},
        std::shared_ptr<TokenStore> store = nullptr);

    const OAuth2ClientConfig& config() const { return config_; }
    TokenStore& token_store() const { return *store_; }

    // The URL to send the user to, with a fresh verifier and state, which the
    // caller keeps for the callback. MissingField "authorization_endpoint",
    // then "redirect_uri"; an endpoint that does not parse: InvalidEndpoint
    // "authorization_endpoint: {}".
    OAuth2Result<OAuth2AuthRequest> build_authorization_request() const;

    // POSTs the form pairs to the token endpoint and reads the answer.
    boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> post_token_request(
        std::vector<std::pair<std::string_view, std::string_view>> form) const;
    // The refresh grant; the answer is returned as received, not stored.
    boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> refresh_token(SecretString refresh) const;
    // The authorization-code grant with the PKCE verifier; not stored.
    boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> redeem_authorization_code(SecretString code,
                                                                                        SecretString verifier) const;
    boost::asio::awaitable<OAuth2Result<base::Unit>> cache_token(std::string key, OAuth2TokenResponse token) const;
    // The cached token while more than 60 s remain; else a refreshed one,
    // which keeps the old refresh token when the answer has none and
    // replaces the cached entry. No lock spans the refresh: concurrent calls
    // may both refresh, and the later store wins.
    boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> get_valid_token(std::string key) const;
    // RFC 7009 at `endpoint` (checked like the configured ones first); any
    // 2xx is success, any other status TokenEndpointRejected "revocation
    // status {}". The body is not read; the cache is not touched.
    boost::asio::awaitable<OAuth2Result<base::Unit>> revoke_token(std::string endpoint, SecretString token,
                                                                  std::string hint) const;

    std::uint64_t now() const;

private:
    OAuth2Client(OAuth2ClientConfig config, OAuth2ClientOptions options, std::shared_ptr<base::http::HttpClient> http,
                 std::shared_ptr<TokenStore> store)
        : config_(std::move(config)), options_(std::move(options)), http_(std::move(http)), store_(std::move(store)) {}

    boost::asio::awaitable<base::http::HttpOutcome> post_form(
        std::string url, std::vector<std::pair<std::string_view, std::string_view>> form) const;

    OAuth2ClientConfig config_;
    OAuth2ClientOptions options_;
    std::shared_ptr<base::http::HttpClient> http_;
    std::shared_ptr<TokenStore> store_;
};

}  // namespace vantiro::mcp::oauth
