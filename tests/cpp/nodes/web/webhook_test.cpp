/*
 * Drives the webhook node over real loopback sockets. Running the node blocks until a request is
 * accepted, an error occurs or the timeout ends, so a second thread plays the client: it learns
 * the port from a captured diagnostic event, sends the requests in order and keeps the replies.
 * Each test then compares the node's outcome and the raw replies. Every list of requests must
 * therefore end in one that finishes the run, or else the configuration must set a short timeout.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/diag/capture.hpp"
#include "nodes/web/web_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::outcome_json;

// Connects to 127.0.0.1:port, sends `request` (in pieces, split at each
// "|"), half-closes when asked and returns the whole reply.
std::string exchange(int port, const std::string& request, bool half_close = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // A failed connection is returned as text, so it appears among the replies and fails the
    // comparison there.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // An empty request still passes once through the loop: it sends nothing and finds no bar. A
    // bar cannot be part of the data itself, since each one is taken as a split.
    std::size_t start = 0;
    while (start <= request.size()) {
        const std::size_t bar = request.find('|', start);
        const std::string piece = request.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        (void)!::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (bar == std::string::npos) break;
        // The pause makes it likely that the node reads the pieces separately, which tests how it
        // puts a request together.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        start = bar + 1;
    }
    // Closes just the sending side, so the node sees the end of input while the reply can still be
    // read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[512];
    // Reads until the node closes the connection or an error occurs. No length is parsed, so the
    // test relies on the node closing after its answer.
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Runs one execution while `client` talks to the listening port (taken from
// the diagnostic event), and gives the outcome and the client's replies.
struct Run {
    std::string outcome;
    // In the order sent. When an empty connection goes first, its reply is the first entry.
    std::vector<std::string> replies;
};

Run listen_and_send(ValueMap config, std::vector<std::string> requests, bool empty_connection_first = false) {
    auto node = testing::make_node(*make_webhook_factory(), std::move(config));
    // Must exist before the node runs, because the event with the port is emitted during that run.
    diag::ScopedCapture capture;
    std::promise<void> done;
    Run run;
    std::thread client([&] {
        int port = 0;
        // Polls for at most 2000 rounds of 5 ms, about ten seconds. If no event arrives the port
        // stays 0 and the requests cannot reach the node.
        for (int i = 0; i < 2000 && port == 0; ++i) {
            for (const auto& e : capture.events()) {
                std::smatch m;
                const std::string url = e.value("listening_url").value_or("");
                if (std::regex_search(url, m, std::regex(R"(:(\d+)/)"))) port = std::stoi(m[1]);
            }
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (empty_connection_first) run.replies.push_back(exchange(port, "", true));
        for (const auto& r : requests) run.replies.push_back(exchange(port, r));
    });
    // This thread writes outcome and the client writes only replies. The join below must come
    // before run is returned, as the client holds references to these locals.
    run.outcome = outcome_json(testing::run_node(*node, ValueMap{}));
    client.join();
    return run;
}

// Replies are compared byte for byte, so these hold the complete response with its headers.
constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr const char* k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr const char* k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";

// Replaces the address with a fixed mark, because the port can differ between runs. The pattern
// works for the default path only.
std::string without_url(std::string out) {
    return std::regex_replace(out, std::regex(R"("listening_url":"http://0\.0\.0\.0:\d+/webhook")"), "\"listening_url\":U");
}

TEST(Webhook, AcceptsOneRequestAndAnswersOthers) {
    // The bar separates the headers from the 13 bytes of body. The header X-Mixed-Case has spaces
    // around its value and tests trimming as well as the lower-casing of names.
    const std::string json_post =
        "POST /webhook?a=1&b&c=x%20y&a=2 HTTP/1.1\r\nHost: h\r\nContent-Type: Application/JSON\r\nX-Mixed-Case: "
        " v \r\nContent-Length: 13\r\n\r\n|{\"k\": [1, 2]}";
    auto run = listen_and_send(ValueMap{}, {"GET /webhook HTTP/1.1\r\n\r\n", "POST /other HTTP/1.1\r\n\r\n", json_post},
                               /*empty_connection_first=*/true);
    // The later a=2 wins over a=1, b without an equals sign becomes an empty string, and %20 is
    // left undecoded. Header names are in lower case while the content type value keeps its
    // capitals.
    EXPECT_EQ(without_url(run.outcome),
              R"({"body":{"k":[1,2]},"headers":{"content-length":"13","content-type":"Application/JSON",)"
              R"("host":"h","x-mixed-case":"v"},"listening_url":U,"method":"POST","path":"/webhook",)"
              R"("query_params":{"a":"2","b":"","c":"x%20y"}})");
    // The empty connection gets no bytes back. Neither it nor the 405 and 404 answers end the run,
    // since the last request is still accepted.
    EXPECT_EQ(run.replies, (std::vector<std::string>{"", k405, k404, kOk}));
}

TEST(Webhook, Bodies) {
    // Text that is not JSON stays a string, and a request without a body gives null. In the last
    // case the length 7 covers the pieces of 4 and 3 bytes, so xyz is left out. No content type is
    // sent there, yet the body is parsed as JSON.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"post /webhook HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", R"("body":"hello")"},
        {"POST /webhook HTTP/1.1\r\n\r\n", R"("body":null)"},
        // Line feeds alone: the headers are read, the body is not found.
        {"POST /webhook HTTP/1.1\nA: b\n\n{}", R"("body":null)"},
        // The body arrives after the headers, in pieces; the bytes after
        // Content-Length are not part of it.
        {"POST /webhook HTTP/1.1\r\nContent-Length: 7\r\n\r\n|{\"a\"|:1}xyz", R"("body":{"a":1})"},
    };
    for (const auto& [request, body] : cases) {
        auto run = listen_and_send(ValueMap{}, {request});
        // Looks for the body field alone, because the outcome also contains the changing port.
        EXPECT_NE(run.outcome.find(body), std::string::npos) << request << " -> " << run.outcome;
    }
    auto lower = listen_and_send(ValueMap{}, {"post /webhook HTTP/1.1\r\n\r\n"});
    // The method is accepted in any letter case but reported as it was sent.
    EXPECT_NE(lower.outcome.find(R"("method":"post")"), std::string::npos) << lower.outcome;
}

TEST(Webhook, OversizedRequestsGet413AndTheNodeKeepsWaiting) {
    // Declares one byte more than the limit of 65536 and sends no body, so the refusal must come
    // from the declared length alone.
    const std::string big_body = "POST /webhook HTTP/1.1\r\nContent-Length: 65537\r\n\r\n";
    const std::string big_head = "POST /webhook HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    // The body is exactly at the limit, and the headers bring the whole request above it. Being
    // accepted shows that the limit is on the body and not on the total.
    const std::string fits = "POST /webhook HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b');
    auto run = listen_and_send(ValueMap{}, {big_body, big_head, fits});
    ASSERT_EQ(run.replies.size(), 3u);
    EXPECT_EQ(run.replies[0], k413);
    EXPECT_EQ(run.replies[1], k413);
    EXPECT_EQ(run.replies[2], kOk);
    EXPECT_NE(run.outcome.find(R"("body":")" + std::string(65536, 'b') + "\""), std::string::npos);
}

TEST(Webhook, Failures) {
    // Unlike a wrong path or method, a request line that cannot be parsed ends the run with an
    // error.
    EXPECT_EQ(listen_and_send(ValueMap{}, {"HELLO\r\n\r\n"}).outcome, "node execution failed: malformed request line: HELLO");
    // The bytes FF and FE cannot occur in UTF-8. The length is right, so the failure comes from
    // the decoding.
    auto bad = listen_and_send(ValueMap{}, {"POST /webhook HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xff\xfe"}).outcome;
    EXPECT_TRUE(bad.starts_with("node execution failed: invalid UTF-8 in HTTP request: ")) << bad;
    // An empty list allows no method and does not fall back to the default. As nothing can be
    // accepted, the short timeout is what ends this run.
    ValueMap none{{"allowed_methods", Value(ValueArray{})}, {"timeout_ms", Value(300)}};
    auto timed_out = listen_and_send(std::move(none), {"POST /webhook HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(timed_out.replies, (std::vector<std::string>{k405}));
    EXPECT_EQ(timed_out.outcome, "node execution timed out after 300ms");
}

TEST(Webhook, StartAndConfiguration) {
    auto node = testing::make_node(*make_webhook_factory());
    // With start set to false the node returns at once with an empty address and none of the
    // request fields.
    EXPECT_EQ(outcome_json(testing::run_node(*node, ValueMap{{"start", Value(false)}})), R"({"listening_url":""})");
    // A start of another kind counts as true: the node listens (and times out).
    auto quick = testing::make_node(*make_webhook_factory(), ValueMap{{"timeout_ms", Value(50)}});
    for (Value start : {Value("no"), Value(0)}) {
        EXPECT_EQ(outcome_json(testing::run_node(*quick, ValueMap{{"start", start}})), "node execution timed out after 50ms");
    }
    // Giving a list replaces the default, so POST is now refused. The entry 5 is not a string and
    // is passed over, and the lower-case put matches PUT.
    ValueMap config{{"allowed_methods", Value(ValueArray{Value("get"), Value(5), Value("put")})},
                    {"path", Value("/hook")}};
    auto run = listen_and_send(std::move(config), {"POST /hook HTTP/1.1\r\n\r\n", "PUT /hook HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(run.replies, (std::vector<std::string>{k405, kOk}));
    EXPECT_NE(run.outcome.find(R"("path":"/hook")"), std::string::npos);
    const auto factory = make_webhook_factory();
    const auto& m = factory->metadata();
    EXPECT_EQ(m.type_name, "WebhookNode");
    EXPECT_EQ(m.tags, (std::vector<std::string>{"http", "webhook", "listener"}));
    // at throws if there is no input, which fails the test instead of reading past the end.
    EXPECT_EQ(m.inputs.at(0).description, std::optional<std::string>("Whether to start listening"));
}

}  // namespace
}  // namespace vantiro::nodes
