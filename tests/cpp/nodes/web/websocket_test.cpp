/*
 * Drives the WebSocket node against a Python peer run as a child process and compares outcomes as
 * text: the output map as JSON, or the error's display text. Suite setup reads the peer's two
 * ports from a pipe, points SSL_CERT_FILE at a CA file and installs an address policy that lists
 * loopback. That variable and the policy are process-wide, so a test that changes them puts them
 * back before it ends. Node creation and metadata are checked without the peer.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nodes/web/outbound_hook.hpp"
#include "nodes/web/web_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::outcome_json;

base::Result<base::http::AddressPolicy, std::string> loopback_listed() {
    base::http::AddressPolicy p;
    p.allowed.push_back(base::http::IpAddress::v4_of(0x7F000001));
    return p;
}

// The websockets peer (tests/support/websocket_peer.py) for the whole suite.
class WebSocketNodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folder.
        folder_ = ::testing::TempDir() + "ws_peer_" + std::to_string(::getpid());
        std::filesystem::create_directories(folder_);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        // The child's stdout becomes the pipe, which is how the ports get back here. If python3
        // cannot be started, _exit ends the child without running the test process's exit
        // handlers.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", VANTIRO_SOURCE_DIR "/tests/support/websocket_peer.py",
                    folder_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[128] = {};
        // Blocks until the peer prints its first line. The parent has closed its own write end, so
        // a peer that dies early gives end of file here instead of a hang.
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
        // Both numbers must be read: "PORTS 4001 4002" would give 4001 for ws and 4002 for wss.
        ASSERT_EQ(std::sscanf(line, "PORTS %d %d", &ws_port_, &wss_port_), 2) << line;
        ::setenv("SSL_CERT_FILE", (folder_ + "/ca.pem").c_str(), 1);
        web::set_outbound_policy_source(loopback_listed);
    }
    static void TearDownTestSuite() {
        web::set_outbound_policy_source(nullptr);
        // A pid of -1 means no child was started, and kill(-1) would signal every process the user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unsetenv("SSL_CERT_FILE");
    }

    static std::string ws(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(ws_port_) + path; }
    static std::string wss(const std::string& path) { return "wss://localhost:" + std::to_string(wss_port_) + path; }

    // Makes a new node for the call, so no node state carries over between cases. An absent
    // message leaves the input out entirely, while Value() passes one that is present and null;
    // the tests rely on that difference.
    static std::string act(const std::string& url, const std::string& action, std::optional<Value> message = {},
                           std::int64_t timeout_ms = 5000) {
        auto node = testing::make_node(*make_websocket_factory(),
                                       ValueMap{{"url", Value(url)}, {"message_timeout_ms", Value(timeout_ms)}});
        ValueMap in{{"action", Value(action)}};
        if (message) in.insert_or_assign(std::string_view("message"), std::move(*message));
        return outcome_json(testing::run_node(*node, std::move(in)));
    }

    static inline std::string folder_;
    static inline pid_t pid_ = -1;
    static inline int ws_port_ = 0;
    static inline int wss_port_ = 0;
};

TEST_F(WebSocketNodeTest, ActionsAgainstTheWebsocketsPeer) {
    // The calls run in order while the table is built, before any comparison. Bytes come back as
    // base64: 0, 255, 7 regroup into the 6-bit values 0, 15, 60, 7, which are A, P, 8, H. The
    // mixed-case action shows that case is ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {act(ws("/echo"), "connect"), R"({"status":"connected"})"},
        {act(ws("/echo"), "Send_And_Receive", Value("plain text")), R"({"message":"plain text","status":"received"})"},
        {act(ws("/echo"), "send_and_receive", Value(ValueMap{{"k", Value(ValueArray{Value(1), Value(true)})}})),
         R"({"message":{"k":[1,true]},"status":"received"})"},
        {act(ws("/echo"), "send_and_receive", Value()), R"({"message":null,"status":"received"})"},
        {act(ws("/echo"), "send_and_receive", Value::from_bytes(std::vector<std::uint8_t>{0, 255, 7})),
         R"({"message":"AP8H","status":"received"})"},
        {act(ws("/json"), "receive"), R"({"message":{"a":1},"status":"received"})"},
        {act(ws("/text"), "receive"), R"({"message":"hello","status":"received"})"},
        {act(ws("/close"), "receive"), R"({"message":"close: 1000 ","status":"received"})"},
        {act(ws("/close4000"), "receive"), R"({"message":"close: 4000 bye","status":"received"})"},
        {act(ws("/drop"), "receive"), R"({"status":"disconnected"})"},
        // A ping before the data is the first frame: its payload as bytes.
        {act(ws("/ping"), "receive"), R"({"message":"cDE=","status":"received"})"},
        {act(wss("/json"), "receive"), R"({"message":{"a":1},"status":"received"})"},
        {act(wss("/echo"), "send_and_receive", Value("over tls")), R"({"message":"over tls","status":"received"})"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST_F(WebSocketNodeTest, SendWritesOneFrameThenCloses) {
    EXPECT_EQ(act(ws("/record"), "send", Value(ValueMap{{"x", Value(1)}})), R"({"status":"sent"})");
    // /last reports what the preceding /record connection received, so each send must come
    // directly before its read. An object travels as a text frame of JSON, and code 1000 shows a
    // normal close.
    EXPECT_EQ(act(ws("/last"), "receive"),
              R"({"message":{"close_code":1000,"messages":[{"data":"{\"x\":1}","type":"text"}]},"status":"received"})");
    // Bytes go out as a binary frame. The following read lists this frame alone, without the text
    // frame sent earlier.
    EXPECT_EQ(act(ws("/record"), "send", Value::from_bytes(std::vector<std::uint8_t>{1, 2})), R"({"status":"sent"})");
    EXPECT_EQ(act(ws("/last"), "receive"),
              R"({"message":{"close_code":1000,"messages":[{"data":[1,2],"type":"binary"}]},"status":"received"})");
}

TEST_F(WebSocketNodeTest, Failures) {
    // Close succeeds at an address where receive, further down, fails to connect.
    EXPECT_EQ(act("ws://127.0.0.1:1/x", "CLOSE"), R"({"status":"disconnected"})");
    EXPECT_EQ(act(ws("/echo"), "open"),
              "invalid input 'action': expected one of: connect, send, receive, close, send_and_receive, got open");
    // The same unreachable address gives an input error here, so the message is checked before
    // connecting.
    EXPECT_EQ(act("ws://127.0.0.1:1/x", "send"), "missing required input: message");
    EXPECT_EQ(act(ws("/silent"), "receive", {}, 200), "node execution timed out after 200ms");
    const std::string http = act("http://127.0.0.1:1/x", "connect");
    EXPECT_TRUE(http.starts_with("node execution failed: WebSocket connection to http://127.0.0.1:1/x failed: ")) << http;
    const std::string down = act("ws://127.0.0.1:1/x", "receive");
    EXPECT_TRUE(down.starts_with("node execution failed: WebSocket connection failed: ")) << down;
    // A certificate from no trusted CA is refused.
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    // The result is kept in a string so that the CA path can be restored before anything is
    // checked.
    const std::string untrusted = act(wss("/json"), "receive");
    ::setenv("SSL_CERT_FILE", (folder_ + "/ca.pem").c_str(), 1);
    EXPECT_TRUE(untrusted.starts_with("node execution failed: WebSocket connection failed: ")) << untrusted;
    // Loopback is refused unless listed, also as the name localhost.
    web::set_outbound_policy_source(nullptr);
    // Both calls must run while no policy source is set; the peer is up, so the refusal comes from
    // the guard.
    const std::string refused = act(ws("/echo"), "connect");
    const std::string by_name = act("ws://localhost:" + std::to_string(ws_port_) + "/echo", "connect");
    web::set_outbound_policy_source(loopback_listed);
    EXPECT_NE(refused.find("refused by the outbound address guard"), std::string::npos) << refused;
    EXPECT_NE(by_name.find("refused by the outbound address guard"), std::string::npos) << by_name;
}

TEST(WebSocketNode, Creation) {
    const auto factory = make_websocket_factory();
    // A url that is missing and one that is not a string give the same error.
    for (ValueMap config : {ValueMap{}, ValueMap{{"url", Value(5)}}}) {
        auto created = factory->create(std::move(config));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().to_string(), "missing required input: url");
    }
    // An action of the wrong type also counts as missing, and this is reported instead of a
    // connection failure for the url.
    EXPECT_EQ(outcome_json(testing::run_node(*testing::make_node(*factory, ValueMap{{"url", Value("ws://x")}}),
                                             ValueMap{{"action", Value(1)}})),
              "missing required input: action");
    const auto& m = factory->metadata();
    EXPECT_EQ(m.type_name, "WebSocketNode");
    EXPECT_EQ(m.tags, (std::vector<std::string>{"http", "websocket", "ws"}));
    EXPECT_EQ(m.outputs.at(2).description, std::optional<std::string>("Error message"));
}

}  // namespace
}  // namespace vantiro::nodes
