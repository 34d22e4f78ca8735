// The OAuth client against canned HTTP answers: what it reads from a token
// endpoint, the 60-second edge of the cache, and the limits of its HTTP
// client (no redirect followed, bounded time and body). The full flow
// against a real authorization server is in tests/python/mcp/test_oauth.py.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "support/tiny_http_server.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::mcp::oauth {
namespace {

using vantiro::testing::ok_response;
using vantiro::testing::TinyHttpServer;

// A token whose expiry would overflow is pinned to this value, so it also marks a lifetime that
// has no real end.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One runtime serves the tests in this file. The static local is built on first use, and later
// calls hand back the same shared pointer, so a client and the blocking wait in run() use the same
// runtime.
std::shared_ptr<async::Runtime> runtime() {
    static auto rt = *async::Runtime::create();
    return rt;
}

// Builds a client for a plain http endpoint on the loopback address, which is why
// allow_insecure_localhost has to be set. The tests here redeem, refresh and revoke directly, so
// the redirect URI is just a configuration value and nothing listens behind it.
std::shared_ptr<OAuth2Client> make_client(std::string token_endpoint, OAuth2ClientOptions options = {}) {
    OAuth2ClientConfig config;
    config.client_id = "c1";
    config.token_endpoint = std::move(token_endpoint);
    config.redirect_uri = "http://127.0.0.1:9/cb";
    config.allow_insecure_localhost = true;
    return *OAuth2Client::create(runtime(), std::move(config), std::move(options));
}

// Blocks the test thread until the coroutine has finished on the shared runtime and returns its
// result.
template <class T>
T run(boost::asio::awaitable<T> op) {
    return async::block_on(*runtime(), std::move(op));
}

// The second argument is the current time in seconds. With no expires_in the lifetime defaults to
// 3600, so expires_at is 100 + 3600 = 3700. The unknown nested field is skipped, a null
// refresh_token reads as absent, and a missing token_type becomes Bearer.
TEST(OAuthTokenResponse, ReadsTheWireForm) {
    auto r = read_token_response(R"({"access_token":"a","x":[1,{"y":null}],"refresh_token":null,"scope":"s"})", 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token.view(), "a");
    EXPECT_EQ(r->token_type, "Bearer");
    EXPECT_EQ(r->expires_in, 3600u);
    EXPECT_EQ(r->expires_at, 3700u);
    EXPECT_FALSE(r->refresh_token);
    EXPECT_EQ(r->scope, "s");
    // A lifetime near the 64-bit limit saturates instead of wrapping into the past.
    auto huge = read_token_response(R"({"access_token":"a","expires_in":18446744073709551615})", 100);
    // The lifetime here is 2^64 - 1. Adding the current time of 100 without saturation would wrap
    // to 99 and make a new token look long expired.
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->expires_at, kMax);
    EXPECT_FALSE(huge->is_expired_at(100, 60));
    // The margin must not wrap either: kMax + 60 would come out as 59, and a plain comparison
    // against that would call the token still valid.
    EXPECT_TRUE(huge->is_expired_at(kMax, 60));
}

// The exact texts are pinned, columns included. A bad number is reported at its last character
// (column 35 for -1), a duplicate at the end of the repeated key (column 34), and a missing field
// at the closing brace (column 17).
TEST(OAuthTokenResponse, RefusesMalformedAnswers) {
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"expires_in":10})", "missing field `access_token` at line 1 column 17"},
        {R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        {R"({"access_token":"a","expires_in":null})", "invalid type: null, expected u64 at line 1 column 37"},
        {R"({"access_token":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 34"},
        {R"({"access_token":"a"} x)", "trailing characters at line 1 column 22"},
        {R"([])", "invalid type: sequence, expected struct OAuth2TokenWire at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = read_token_response(c.body, 0);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.message) << c.body;
    }
}

// Extraction has no failure result: a body that is not JSON, is not an object, or whose error
// member is missing or not a string gives unknown_error.
TEST(OAuthTokenResponse, ExtractsTheErrorCode) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"invalid_grant","error_description":"bad"})", "invalid_grant"},
        {R"({"error":7})", "unknown_error"},
        {R"({"error_description":"x"})", "unknown_error"},
        {"<html>500</html>", "unknown_error"},
        {R"(["error"])", "unknown_error"},
        {"", "unknown_error"},
    };
    for (const auto& [body, code] : cases) EXPECT_EQ(extract_oauth_error(body), code) << body;
}

TEST(OAuthClient, HandsOutCachedTokensUntilSixtySecondsRemain) {
    // Atomic, so the count stays well defined whichever thread runs the handler.
    std::atomic<int> posts{0};
    TinyHttpServer server([&](const std::string&) {
        ++posts;
        return ok_response(R"({"access_token":"new","expires_in":600})");
    });
    std::atomic<std::uint64_t> now{1000};
    OAuth2ClientOptions options;
    // The clock reads the local variable by reference, so assigning to it later moves the client's
    // time without sleeping. The variable is declared before the client and therefore outlives it.
    options.clock = [&] { return now.load(); };
    auto client = make_client("http://127.0.0.1:" + std::to_string(server.port()) + "/token", options);

    OAuth2TokenResponse cached;
    cached.access_token = SecretString("old");
    cached.refresh_token = SecretString("rt-old");
    cached.expires_at = 1061;  // 61 seconds left
    ASSERT_TRUE(run(client->cache_token("k", cached)));
    auto kept = run(client->get_valid_token("k"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->access_token.view(), "old");
    // With 1061 - 1000 = 61 seconds left the cached token is handed out and the endpoint sees no
    // request.
    EXPECT_EQ(posts.load(), 0);

    now = 1001;  // 60 seconds left: refreshed, keeping the old refresh token
    auto fresh = run(client->get_valid_token("k"));
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(fresh->access_token.view(), "new");
    // The canned answer has no refresh_token, so the client must carry the old one over, or the
    // next refresh would have nothing to send.
    EXPECT_EQ(fresh->refresh_token->view(), "rt-old");
    // The new expiry counts from the injected clock: 1001 + 600 = 1601.
    EXPECT_EQ(fresh->expires_at, 1601u);
    EXPECT_EQ(posts.load(), 1);
    // The refreshed token must have been stored under the same key. It has 600 seconds left, so
    // the count of posts stays at 1.
    auto again = run(client->get_valid_token("k"));
    EXPECT_EQ(again->access_token.view(), "new");
    EXPECT_EQ(posts.load(), 1);
}

// A 307 asks the sender to repeat the same method and body at the new address, so following it
// would pass the code and verifier on. The handler answers /token with a usable token to make a
// followed redirect show up as a success.
TEST(OAuthClient, FollowsNoRedirect) {
    std::atomic<int> hits{0};
    TinyHttpServer server([&](const std::string& path) {
        ++hits;
        if (path == "/token") return ok_response(R"({"access_token":"leaked"})");
        return std::string("307 Temporary Redirect\r\nLocation: /token\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto client = make_client("http://127.0.0.1:" + std::to_string(server.port()) + "/moved");
    auto r = run(client->redeem_authorization_code(SecretString("code"), SecretString("verifier")));
    ASSERT_FALSE(r);
    // The redirect has an empty body, so the error code falls back to unknown_error.
    EXPECT_EQ(r.error().to_string(), "token endpoint rejected request: status=307 oauth_error=unknown_error");
    auto revoked = run(client->revoke_token("http://127.0.0.1:" + std::to_string(server.port()) + "/moved",
                                            SecretString("t"), "access_token"));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().to_string(), "token endpoint rejected request: revocation status 307");
    // One hit for the redemption and one for the revocation. A followed redirect would add a hit
    // on /token.
    EXPECT_EQ(hits.load(), 2);
}

TEST(OAuthClient, BoundsTimeAndBody) {
    // A server that accepts connections and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which lets the kernel pick a free one. getsockname
    // below reads back the port it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing calls accept. The kernel completes the handshake for a listening socket by itself,
    // so the client connects and then waits for an answer that does not come.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    OAuth2ClientOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto silent = make_client("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/token", options);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(silent->refresh_token(SecretString("rt")));
    // The bound is far above the 300 ms timeout to leave room for a slow machine. It shows that
    // the call ends, not how exact the timer is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ::close(fd);
    // A failed ASSERT returns from the test at once, so the descriptor is closed before this
    // point.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OAuth2Error::Kind::Transport);
    EXPECT_EQ(r.error().to_string(), "transport error: request timed out after 300 ms");

    // 2u << 20 is 2097152 filler bytes, twice the limit of 1048576, inside otherwise valid JSON.
    // The size alone must cause the refusal.
    TinyHttpServer big([](const std::string&) {
        return ok_response(R"({"access_token":")" + std::string(2u << 20, 'x') + R"("})");
    });
    auto client = make_client("http://127.0.0.1:" + std::to_string(big.port()) + "/token");
    auto too_big = run(client->refresh_token(SecretString("rt")));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_string(), "transport error: response body exceeds 1048576 bytes");
}

}  // namespace
}  // namespace vantiro::mcp::oauth
