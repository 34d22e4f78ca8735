// McpClient against the MCP TypeScript SDK's server over stdio, Streamable
// HTTP (event-stream and plain-JSON answers) and the SSE form at
// {base}/message.
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/async/block_on.hpp"
#include "mcp/client.hpp"
#include "mcp/transport/http_transport.hpp"
#include "mcp/transport/stdio_transport.hpp"
#include "peer.hpp"

namespace vantiro::mcp {
namespace {

using testing::runtime;

// HttpStream and HttpJson share one endpoint and differ only in the flag given to the peer. A new
// value needs a branch in SetUp, an entry in the instantiation list and a name of its own there.
enum class Via { Stdio, HttpStream, HttpJson, Sse };

// googletest builds a new fixture for every test and parameter, so each test has its own server
// and transport. Clients made within one test share that transport.
class ClientAgainstSdk : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        VANTIRO_NEED_SDK();
        if (GetParam() == Via::Stdio) {
            // A failed ASSERT in SetUp keeps googletest from running the test body, so the tests
            // can use transport_ without checking it for null.
            auto t = StdioClientTransport::spawn(runtime(), "node", {testing::server_script(), "stdio"});
            ASSERT_TRUE(t) << t.error().to_string();
            transport_ = *t;
            // The spawned child is itself the server, so peer_ stays null for Stdio.
            return;
        }
        // The flag is true for HttpJson alone. Sse starts the peer just as HttpStream does and is
        // told apart below by its URL and Form.
        peer_ = std::make_unique<testing::HttpPeer>(GetParam() == Via::HttpJson);
        // Checked before any URL is built from it: an empty base would leave "/mcp" with no host.
        ASSERT_FALSE(peer_->base().empty());
        // The peer listens on loopback: allow-listed explicitly for the test.
        base::http::AddressPolicy loopback;
        loopback.allow_loopback = true;
        auto t = GetParam() == Via::Sse
                     ? HttpClientTransport::create(runtime(), peer_->base() + "/", HttpClientTransport::Form::Sse, loopback)
                     : HttpClientTransport::create(runtime(), peer_->base() + "/mcp", HttpClientTransport::Form::Http,
                                                   loopback);
        ASSERT_TRUE(t) << t.error().to_string();
        transport_ = *t;
    }

    // Each call makes a separate client over the same transport_, so a test can warm up the server
    // with a patient client and then measure with an impatient one.
    std::shared_ptr<McpClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return McpClient::create(transport_, timeout);
    }
    // Blocks the calling thread until the coroutine has finished on the shared runtime. An
    // awaitable can only be moved, hence the std::move. Tests also call this from several threads
    // at once.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return async::block_on(*runtime(), std::move(op));
    }
    // The result must hold a "content" array whose first element has a string "text". The pointers
    // from find are dereferenced at once, so callers assert that the call succeeded first.
    static std::string first_text(const JsonValue& result) {
        return result.find("content")->as_array().at(0).find("text")->as_string();
    }

    // Declared before transport_ because members are destroyed in reverse order: the fixture lets
    // go of its transport while the peer still exists.
    std::unique_ptr<testing::HttpPeer> peer_;
    std::shared_ptr<McpTransport> transport_;
};

TEST_P(ClientAgainstSdk, HandshakeToolsResourcesPing) {
    auto c = client();
    auto info = run(c->initialize());
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->name, "peer-server");
    EXPECT_EQ(info->version, "1.2.3");
    // Comparing serialized text pins the key order and also which capabilities are present:
    // "logging" must survive as an empty object, and one the server did not announce must not show
    // up.
    EXPECT_EQ(to_json(info->capabilities),
              R"({"tools":{"listChanged":true},"resources":{"listChanged":false,"subscribe":false},"logging":{}})");

    auto tools = run(c->list_tools());
    ASSERT_TRUE(tools) << tools.error().to_string();
    // An ASSERT, since the lines below index element 0.
    ASSERT_EQ(tools->size(), 4u);
    EXPECT_EQ((*tools)[0].name, "add");
    EXPECT_EQ((*tools)[0].description, "Adds two numbers");
    EXPECT_EQ(json_text((*tools)[0].input_schema),
              R"({"properties":{"a":{"type":"number"},"b":{"type":"number"}},"type":"object"})");

    auto sum = run(c->call_tool("add", *parse_json(R"({"a":2,"b":3})")));
    ASSERT_TRUE(sum) << sum.error().to_string();
    EXPECT_EQ(first_text(*sum), "5");

    // A tool that reports its own failure still counts as an answered call: the result has a
    // value, and the failure is seen only in its isError member.
    auto failed = run(c->call_tool("fail", make_object({})));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->find("isError")->as_bool());

    // An unknown tool, by contrast, is an error of the call. The server's -32601 becomes
    // ToolNotFound, and the text puts the tool's name in front of the server's own message.
    auto unknown = run(c->call_tool("nope", make_object({})));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, McpError::Kind::ToolNotFound);
    EXPECT_EQ(unknown.error().to_string(), "MCP tool not found: nope: MCP error -32601: Unknown tool: nope");

    auto resources = run(c->list_resources());
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->size(), 1u);
    EXPECT_EQ((*resources)[0].uri, "mem://greeting");
    EXPECT_EQ((*resources)[0].mime_type, "text/plain");
    auto read = run(c->read_resource("mem://greeting"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->find("contents")->as_array().at(0).find("text")->as_string(), "hello");

    EXPECT_TRUE(run(c->ping()));
}

TEST_P(ClientAgainstSdk, NotificationBeforeReplyIsSetAside) {
    auto c = client();
    ASSERT_TRUE(run(c->initialize()));
    (void)transport_->take_server_messages();
    // The messages set aside so far were discarded just above, so the count below covers this call
    // alone.
    auto r = run(c->call_tool("notify", make_object({})));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(first_text(*r), "notified");
    if (GetParam() != Via::HttpJson) {  // a plain-JSON answer carries only the reply
        auto aside = transport_->take_server_messages();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(aside[0].find("about to answer"), std::string::npos);
    }
}

// Both calls share one client and transport. If the 10 ms call had to queue behind the 400 ms one,
// it could not finish in under 400 ms, which the last check would catch.
TEST_P(ClientAgainstSdk, ConcurrentCallsAnsweredOutOfOrder) {
    auto c = client();
    ASSERT_TRUE(run(c->initialize()));
    // Each result is written by one thread and read only after both joins, so no lock is needed.
    McpResult<JsonValue> slow, fast;
    // Taken before either thread starts, so fast_done includes thread start-up as well as the 10
    // ms sleep.
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration fast_done{};
    std::thread a([&] { slow = run(c->call_tool("slow", *parse_json(R"({"ms":400})"))); });
    std::thread b([&] {
        fast = run(c->call_tool("slow", *parse_json(R"({"ms":10})")));
        fast_done = std::chrono::steady_clock::now() - started;
    });
    a.join();
    b.join();
    ASSERT_TRUE(slow) << slow.error().to_string();
    ASSERT_TRUE(fast) << fast.error().to_string();
    EXPECT_EQ(first_text(*slow), "slept 400");
    EXPECT_EQ(first_text(*fast), "slept 10");
    EXPECT_LT(fast_done, std::chrono::milliseconds(400));
}

// The first call gives up at 400 ms, while its reply is due at about 550 ms. The second starts at
// about 400 ms and needs 300 ms, so the stale reply lands some 150 ms into its wait, and its own
// reply comes at about 700 ms, within its limit.
TEST_P(ClientAgainstSdk, TimeOutThenNextCallGetsItsOwnReply) {
    // Uses the 30 s default, so that the start-up of the server does not eat into the 400 ms limit
    // used below.
    ASSERT_TRUE(run(client()->ping()));  // the server is up
    auto c = client(std::chrono::milliseconds(400));
    auto late = run(c->call_tool("slow", *parse_json(R"({"ms":550})")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "MCP operation timed out after 400ms");
    // The late reply (id 1) arrives while this call (id 2) waits; it is dropped.
    auto next = run(c->call_tool("slow", *parse_json(R"({"ms":300})")));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(first_text(*next), "slept 300");
}

// The last argument names the instances. Without it googletest would number them, and a failure
// would not show which transport it belongs to.
INSTANTIATE_TEST_SUITE_P(Transports, ClientAgainstSdk,
                         ::testing::Values(Via::Stdio, Via::HttpStream, Via::HttpJson, Via::Sse),
                         [](const auto& info) {
                             // googletest requires unique names, and the default branch stands for
                             // Sse, so a further Via value without its own case would clash with
                             // it.
                             switch (info.param) {
                                 case Via::Stdio: return std::string("Stdio");
                                 case Via::HttpStream: return std::string("HttpEventStream");
                                 case Via::HttpJson: return std::string("HttpJson");
                                 default: return std::string("Sse");
                             }
                         });

TEST(StdioTransport, RefusedCommandStartsNothingAndExitedChildFails) {
    // No options are passed, so the default command validation applies and turns "sh" down.
    auto refused = StdioClientTransport::spawn(runtime(), "sh", {"-c", "true"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, McpError::Kind::Transport);
    // A child that exits at once: the request fails instead of hanging.
    auto t = StdioClientTransport::spawn(runtime(), "node", {"-e", "process.exit(0)"});
    ASSERT_TRUE(t);
    auto c = McpClient::create(*t, std::chrono::seconds(10));
    auto r = async::block_on(*runtime(), c->ping());
    ASSERT_FALSE(r);
    // The client's limit is 10 s. Any kind but Timeout shows that the child's exit ended the call,
    // not the clock; the exact kind is left open.
    EXPECT_NE(r.error().kind, McpError::Kind::Timeout) << r.error().to_string();
    // allow_arbitrary lets the name past validation, so the error comes from the attempt to start
    // the program and carries the system's reason.
    auto missing = StdioClientTransport::spawn(runtime(), "uvx-surely-missing.exe", {},
                                               StdioOptions{StdioFraming::Lines, CommandValidator::allow_arbitrary()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "MCP connection error: failed to spawn 'uvx-surely-missing.exe': No such file or directory (os error 2)");
}

// Callers that wait on their own threads (send_here) read the server's
// output themselves while nobody else does, and route what belongs to
// others: mixed with awaiting callers, every call gets its own reply, in
// whatever order they come; a notification before a reply is set aside; a
// time-out is followed by a call that gets its own reply; a child that is
// gone fails the call instead of letting it wait out its time.
TEST(StdioTransport, CallersOnTheirOwnThreadsGetTheirOwnReplies) {
    VANTIRO_NEED_SDK();
    auto t = StdioClientTransport::spawn(runtime(), "node", {testing::server_script(), "stdio"});
    ASSERT_TRUE(t) << t.error().to_string();
    // Two layers are unpacked here: an empty r means that send_here did not take the request,
    // while a filled one holds the outcome, which may itself be an error. Only the empty case
    // falls back to the awaitable form.
    auto call_here = [](const std::shared_ptr<McpClient>& c, const McpClient::Request& request) {
        auto r = c->send_here(request);
        // Another write under way: the awaitable form takes the request.
        return r ? std::move(*r) : async::block_on(*runtime(), c->send(request));
    };
    // Doubled braces are literal ones in fmt, so slow(400) gives {"ms":400}.
    auto slow = [](int ms) { return *parse_json(fmt::format(R"({{"ms":{}}})", ms)); };
    auto c = McpClient::create(*t, std::chrono::seconds(30));
    ASSERT_TRUE(async::block_on(*runtime(), c->initialize()));
    // The values are all different, so a reply routed to the wrong caller shows up in its text.
    // Their order is mixed so that replies come back in another order than the calls were started.
    const int delays[] = {400, 5, 250, 60, 150, 0, 90, 20};
    // Sized up front so that the threads write to separate elements and nothing is reallocated
    // under them. The initial error makes a slot that was never written fail the check.
    std::vector<McpResult<JsonValue>> results(std::size(delays), base::unexpected(McpError::not_connected()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, i] {
            // Indexes 2 and 5 take the awaitable route, the other six start with send_here, so
            // both kinds of waiting overlap on one transport.
            if (i % 3 == 2) {
                results[i] = async::block_on(*runtime(), c->call_tool("slow", slow(delays[i])));
            } else {
                // This route bypasses call_tool, so the request is built separately and
                // tool_outcome turns the raw reply into a tool result.
                results[i] = McpClient::tool_outcome("slow", call_here(c, c->tool_request("slow", slow(delays[i]))));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
        EXPECT_EQ(results[i]->find("content")->as_array().at(0).find("text")->as_string(),
                  fmt::format("slept {}", delays[i]));
    }
    (void)(*t)->take_server_messages();
    auto notified = call_here(c, c->tool_request("notify", make_object({})));
    ASSERT_TRUE(notified) << notified.error().to_string();
    auto aside = (*t)->take_server_messages();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(aside[0].find("about to answer"), std::string::npos);

    // A second client on the same transport, with the same timing as the fixture's time-out test:
    // the reply due at 550 ms arrives during the 300 ms call that starts at about 400 ms.
    auto quick = McpClient::create(*t, std::chrono::milliseconds(400));
    auto late = call_here(quick, quick->tool_request("slow", slow(550)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "MCP operation timed out after 400ms");
    auto next = call_here(quick, quick->tool_request("slow", slow(300)));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->find("content")->as_array().at(0).find("text")->as_string(), "slept 300");

    auto gone = StdioClientTransport::spawn(runtime(), "node", {"-e", "process.exit(0)"});
    ASSERT_TRUE(gone);
    auto g = McpClient::create(*gone, std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    auto r = call_here(g, g->make_request("ping", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().kind, McpError::Kind::Timeout) << r.error().to_string();
    // Half of the client's 10 s limit, so a call that merely waited out its time could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StdioTransport, ReleasingEndsAChildThatIgnoresItsInput) {
    // A server that never reads its input nor exits on its own.
    auto t = StdioClientTransport::spawn(runtime(), "node",
                                         {"-e", "process.on('SIGTERM',()=>{});setInterval(()=>{},1000)"});
    ASSERT_TRUE(t);
    // Read before the reset, which gives up the test's handle on the transport.
    pid_t pid = (*t)->pid();
    t->reset();
    // Started after the reset, so the lower bound at the end counts only what happens once reset
    // has returned.
    auto t0 = std::chrono::steady_clock::now();
    // Signal 0 delivers nothing and only tests whether the process exists. An exited child that
    // has not been reaped still counts as existing, so the loop waits for the reaping too.
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(kill(pid, 0), 0) << "child still there";
    // SIGTERM was ignored: it took the 2 s grace, then SIGTERM, 2 s more and SIGKILL.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
}

}  // namespace
}  // namespace vantiro::mcp
