/*
 * Carries out the client side of the OAuth flows: it builds the authorization URL, trades a code
 * or refresh token for tokens, serves cached tokens and revokes them. Both grants assemble a form
 * and go through `post_token_request`, which sends it with `post_form` and turns the answer into a
 * token or an error. A login runs `build_authorization_request`, then the caller's own
 * `verify_state` on the callback, `redeem_authorization_code` and `cache_token`; after that
 * `get_valid_token` works with the same key. Forms hold string views, so the strings behind them
 * must live until the awaited call ends.
 */
#include "mcp/oauth/oauth_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto/base64url.hpp"
#include "base/crypto/secret.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/http/form_urlencoded.hpp"
#include "base/http/url.hpp"
#include "base/redact/url_mask.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::mcp::oauth {

namespace http = base::http;
using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

namespace {

std::string joined_scopes(const std::vector<std::string>& scopes) { return fmt::format("{}", fmt::join(scopes, " ")); }

std::string random_b64url_32() {
    std::uint8_t bytes[32];
    base::crypto::random_bytes(bytes);
    std::string out = encode_b64url_32(bytes);
    base::crypto::wipe(bytes, sizeof bytes);
    return out;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

OAuth2Result<base::Unit> validate_endpoint(std::string_view url, bool allow_insecure_localhost) {
    auto parsed = http::parse_url(url);
    if (!parsed) return base::unexpected(OAuth2Error::invalid_endpoint("parse error: " + parsed.error()));
    if (parsed->scheme == "https") return base::Unit{};
    if (parsed->scheme == "http" && allow_insecure_localhost &&
        (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]")) {
        return base::Unit{};
    }
    return base::unexpected(OAuth2Error::insecure_scheme());
}

// 32 bytes are 256 bits at 6 bits a character: 42 full characters and one for the last 4 bits,
// hence 43 without padding.
std::string encode_b64url_32(const std::uint8_t (&bytes)[32]) {
    return base::crypto::base64url_encode(std::span<const std::uint8_t>(bytes, 32));
}

PkcePair generate_pkce() {
    std::uint8_t bytes[32];
    base::crypto::random_bytes(bytes);
    std::string verifier = encode_b64url_32(bytes);
    base::crypto::wipe(bytes, sizeof bytes);
    // The hash covers the 43 characters of the verifier text, not the 32 random bytes, because the
    // server hashes the code_verifier text it receives. Hashing the raw bytes would make every
    // redemption fail.
    const auto digest = base::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    PkcePair pair{SecretString(verifier), base::crypto::base64url_encode(digest)};
    // Must stay after the digest and the pair are made, since both read this string.
    base::crypto::wipe_string(verifier);
    return pair;
}

OAuth2Result<base::Unit> verify_state(std::string_view expected, std::string_view actual) {
    if (!base::crypto::ct_equal(expected, actual)) return base::unexpected(OAuth2Error::state_mismatch());
    return base::Unit{};
}

base::Result<std::shared_ptr<OAuth2Client>, std::string> OAuth2Client::create(std::shared_ptr<async::Runtime> runtime,
                                                                               OAuth2ClientConfig config,
                                                                               OAuth2ClientOptions options,
                                                                               std::shared_ptr<TokenStore> store) {
    http::HttpClientOptions h;
    h.timeout = options.timeout;
    // Connecting is part of the whole request, so its limit never exceeds the total: a timeout of
    // 5 s with the default connect limit of 10 s gives 5 s for both.
    h.connect_timeout = std::min(options.connect_timeout, options.timeout);
    h.follow_redirects = false;
    h.max_response_bytes = options.max_body_bytes;
    h.policy.allow_loopback = true;
    h.policy.allow_private = true;
    auto client = http::HttpClient::create(std::move(runtime), std::move(h));
    if (!client) return base::unexpected(std::move(client.error()));
    // `token_store` and the token operations dereference the store without a test, so a null
    // argument is replaced here.
    if (!store) store = std::make_shared<InMemoryTokenStore>();
    // The constructor is private, which rules out `std::make_shared`.
    return std::shared_ptr<OAuth2Client>(
        new OAuth2Client(std::move(config), std::move(options), std::move(*client), std::move(store)));
}

// One clock serves both the reading of token answers and the expiry test, so a substituted clock
// shifts them together.
std::uint64_t OAuth2Client::now() const { return options_.clock ? options_.clock() : unix_seconds_now(); }

OAuth2Result<OAuth2AuthRequest> OAuth2Client::build_authorization_request() const {
    if (!config_.authorization_endpoint) return base::unexpected(OAuth2Error::missing_field("authorization_endpoint"));
    if (!config_.redirect_uri) return base::unexpected(OAuth2Error::missing_field("redirect_uri"));
    PkcePair pkce = generate_pkce();
    std::string state = random_b64url_32();
    auto url = http::parse_url(*config_.authorization_endpoint);
    if (!url) return base::unexpected(OAuth2Error::invalid_endpoint("authorization_endpoint: " + url.error()));
    // A query already in the endpoint is kept; the pairs are appended to it.
    std::string query = url->query.value_or("");
    // Needs a name of its own: the pairs only view it, and a temporary would be gone before they
    // are encoded.
    const std::string scope = joined_scopes(config_.scopes);
    FormPairs pairs{{"response_type", "code"},
                    {"client_id", config_.client_id},
                    {"redirect_uri", *config_.redirect_uri},
                    {"state", state},
                    {"code_challenge", pkce.challenge},
                    {"code_challenge_method", PkcePair::method}};
    if (!config_.scopes.empty()) pairs.emplace_back("scope", scope);
    http::append_form_pairs(query, pairs);
    url->query = std::move(query);
    // The URL carries only the challenge; the verifier is handed back apart from it, to be sent
    // later by `redeem_authorization_code`.
    return OAuth2AuthRequest{url->href(), std::move(pkce.verifier), std::move(state)};
}

// An Asio awaitable starts only when awaited, so the viewed strings must still exist then. They
// are encoded into the body before the send.
boost::asio::awaitable<http::HttpOutcome> OAuth2Client::post_form(std::string url, FormPairs form) const {
    http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    http::append_form_pairs(request.body, form);
    // The client wipes the body (it holds the secret, the code or the
    // verifier) once the request is over.
    http::HttpOutcome outcome = co_await http_->send(std::move(request));
    co_return outcome;
}

boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> OAuth2Client::post_token_request(FormPairs form) const {
    std::string_view grant_type;
    // The grant type is looked up only for the event below, which names it and the client id but
    // none of the form's secrets. It stays empty if the form has none.
    for (const auto& [name, value] : form) {
        if (name == "grant_type") {
            grant_type = value;
            break;
        }
    }
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_mcp::auth::oauth2", "OAuth2Client: posting token request",
                  diag::str("client_id", config_.client_id), diag::str("grant_type", grant_type));
    http::HttpOutcome sent = co_await post_form(config_.token_endpoint, std::move(form));
    if (!sent) co_return base::unexpected(OAuth2Error::transport(redact::mask_db_url_text(sent.error().message)));
    http::HttpResponse& response = *sent;
    // A start value that both branches overwrite. Returning through one variable lets the body be
    // wiped after either branch has read it.
    OAuth2Result<OAuth2TokenResponse> result = base::unexpected(OAuth2Error::transport({}));
    if (is_success(response.status)) {
        auto read = read_token_response(response.body, now());
        if (read) {
            result = std::move(*read);
        } else {
            result = base::unexpected(OAuth2Error::malformed(redact::mask_db_url_text(read.error())));
        }
    } else {
        // Every status outside 200 to 299 lands here, redirects included: a 302 gives a text
        // starting "status=302".
        result = base::unexpected(OAuth2Error::rejected(
            fmt::format("status={} oauth_error={}", response.status, extract_oauth_error(response.body))));
    }
    base::crypto::wipe_string(response.body);
    co_return result;
}

boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> OAuth2Client::refresh_token(SecretString refresh) const {
    const std::string scope = joined_scopes(config_.scopes);
    // The views point into `refresh`, `scope` and the configuration; the parameter and the local
    // stay in this coroutine's frame until the awaited post is done.
    FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", refresh.view()}, {"client_id", config_.client_id}};
    if (!config_.scopes.empty()) form.emplace_back("scope", scope);
    if (config_.client_secret) form.emplace_back("client_secret", config_.client_secret->view());
    auto result = co_await post_token_request(std::move(form));
    co_return result;
}

boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> OAuth2Client::redeem_authorization_code(
    SecretString code, SecretString verifier) const {
    // The redirect URI goes out again with the code because a server may compare it with the one
    // in the authorization request; both come from the same configuration field.
    if (!config_.redirect_uri) co_return base::unexpected(OAuth2Error::missing_field("redirect_uri"));
    FormPairs form{{"grant_type", "authorization_code"},
                   {"code", code.view()},
                   {"redirect_uri", *config_.redirect_uri},
                   {"client_id", config_.client_id},
                   {"code_verifier", verifier.view()}};
    if (config_.client_secret) form.emplace_back("client_secret", config_.client_secret->view());
    auto result = co_await post_token_request(std::move(form));
    co_return result;
}

boost::asio::awaitable<OAuth2Result<base::Unit>> OAuth2Client::cache_token(std::string key,
                                                                           OAuth2TokenResponse token) const {
    auto result = co_await store_->put(std::move(key), std::move(token));
    co_return result;
}

boost::asio::awaitable<OAuth2Result<OAuth2TokenResponse>> OAuth2Client::get_valid_token(std::string key) const {
    // The key is not moved here because storing a refreshed token needs it again.
    auto loaded = co_await store_->get(key);
    if (!loaded) co_return base::unexpected(std::move(loaded.error()));
    // Two layers: the outer result is a failure of the store, the inner optional is empty when
    // nothing is cached under the key.
    if (!*loaded) {
        co_return base::unexpected(OAuth2Error::missing_field("cached token (call redeem_authorization_code first)"));
    }
    OAuth2TokenResponse cached = std::move(**loaded);
    // With expiry at 1000, a call at 939 has 61 s left and gets the cached token; a call at 940
    // goes on to refresh.
    if (!cached.is_expired_at(now(), kRefreshSkewSecs)) co_return cached;
    if (!cached.refresh_token) {
        co_return base::unexpected(
            OAuth2Error::missing_field("refresh_token (cached access_token expired and no refresh available)"));
    }
    // Passes a copy, since the old refresh token may have to be carried over below. If the refresh
    // fails, the cached entry stays as it was.
    auto fresh = co_await refresh_token(*cached.refresh_token);
    if (!fresh) co_return fresh;
    // A server that does not rotate refresh tokens sends none back; keep the
    // old one so that the next refresh can happen.
    if (!fresh->refresh_token) fresh->refresh_token = std::move(cached.refresh_token);
    // Stores a copy and returns the original. When storing fails, the caller gets the store's
    // error instead of the new token.
    auto stored = co_await store_->put(std::move(key), *fresh);
    if (!stored) co_return base::unexpected(std::move(stored.error()));
    co_return fresh;
}

boost::asio::awaitable<OAuth2Result<base::Unit>> OAuth2Client::revoke_token(std::string endpoint, SecretString token,
                                                                            std::string hint) const {
    // The endpoint is an argument here, so it is checked before the form is built; a refused one
    // is sent neither the token nor the client secret.
    if (auto ok = validate_endpoint(endpoint, config_.allow_insecure_localhost); !ok) {
        co_return base::unexpected(std::move(ok.error()));
    }
    FormPairs form{{"token", token.view()}, {"token_type_hint", hint}, {"client_id", config_.client_id}};
    if (config_.client_secret) form.emplace_back("client_secret", config_.client_secret->view());
    http::HttpOutcome sent = co_await post_form(std::move(endpoint), std::move(form));
    if (!sent) co_return base::unexpected(OAuth2Error::transport(redact::mask_db_url_text(sent.error().message)));
    // Comes before the status test so that accepted and refused answers are both wiped.
    base::crypto::wipe_string(sent->body);
    if (!is_success(sent->status)) {
        co_return base::unexpected(OAuth2Error::rejected(fmt::format("revocation status {}", sent->status)));
    }
    co_return base::Unit{};
}

}  // namespace vantiro::mcp::oauth
