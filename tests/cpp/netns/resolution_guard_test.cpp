// Runs inside its own network namespace (see run_in_netns.sh): names resolve
// through a hosts file to loopback and to 203.0.113.10, a public address
// that lives on the namespace's loopback device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http/http_client.hpp"
#include "enterprise/sso/jwks_fetch_guard.hpp"
#include "support/tiny_http_server.hpp"

namespace vantiro::base::http {
namespace {

using vantiro::testing::ok_response;
using vantiro::testing::redirect_response;
using vantiro::testing::TinyHttpServer;

// Fixture for requests through the guarded client. Each test gets its own runtime, and GTEST_SKIP
// in SetUp also keeps the test body from running, so rt is still null only where nothing uses it.
class Namespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VANTIRO_NETNS") == nullptr) GTEST_SKIP() << "runs only inside run_in_netns.sh";
        async::RuntimeOptions o;
        o.worker_threads = 2;
        rt = *async::Runtime::create(o);
    }
    HttpOutcome get(const std::string& url, bool follow = false) {
        HttpClientOptions o;
        o.follow_redirects = follow;
        o.timeout = std::chrono::seconds(5);
        // Each call builds its own client, so no client setting, such as redirect following,
        // carries over from one request to the next.
        return (*HttpClient::create(rt, o))->send_blocking({.url = url});
    }
    std::shared_ptr<async::Runtime> rt;
};

TEST_F(Namespace, NamesAreCheckedOnTheAddressesTheyResolveTo) {
    // The handler captures server by reference while server is still being constructed. That works
    // because port() is called only when a request arrives, after the constructor has returned.
    TinyHttpServer server(
        [&](const std::string& path) {
            if (path == "/to-loop") return redirect_response("http://loop.test:" + std::to_string(server.port()) + "/");
            if (path == "/to-number") return redirect_response("http://2130706433:" + std::to_string(server.port()) + "/");
            return ok_response("hello");
        },
        "0.0.0.0");
    const std::string port = std::to_string(server.port());

    auto pub = get("http://public.test:" + port + "/");
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(pub->body, "hello");

    auto loop = get("http://loop.test:" + port + "/");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "DNS resolution for 'loop.test' returned only private/blocked IP addresses (SSRF blocked)");

    // A name with a private and a public address reaches the public one only.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get("http://mixed.test:" + port + "/"));

    for (const char* hop : {"/to-loop", "/to-number"}) {
        auto r = get("http://public.test:" + port + hop, true);
        ASSERT_FALSE(r) << hop;
        EXPECT_EQ(r.error().message, "connection to 127.0.0.1 refused by the outbound address guard") << hop;
    }
    for (const auto& local : server.local_addresses()) EXPECT_EQ(local, "203.0.113.10");
}

TEST_F(Namespace, KeySetClientRefusesNamesThatResolveIntoLoopback) {
    TinyHttpServer server([](const std::string&) { return ok_response(R"({"keys":[]})"); }, "0.0.0.0");
    const std::string port = std::to_string(server.port());
    // The client comes from the SSO builder and not from HttpClient::create, so this checks that
    // the builder leaves the same resolution check in place.
    auto client = enterprise::build_jwks_http_client(rt, std::chrono::seconds(5));
    ASSERT_TRUE(client);
    auto ok = (*client)->send_blocking({.url = "http://public.test:" + port + "/jwks"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, R"({"keys":[]})");
    auto refused = (*client)->send_blocking({.url = "http://loop.test:" + port + "/jwks"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "DNS resolution for 'loop.test' returned only private/blocked IP addresses (SSRF blocked)");
}

}  // namespace
}  // namespace vantiro::base::http
