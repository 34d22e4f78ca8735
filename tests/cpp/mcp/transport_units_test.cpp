// Stdio framing, the command validator and the reply router's time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/async/block_on.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "mcp/transport/command_validator.hpp"
#include "mcp/transport/framing.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {
namespace {

TEST(StdioFraming, WritesBothFramings) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    // Pins the length that the header below must state.
    ASSERT_EQ(body.size(), 36u);
    EXPECT_EQ(frame_message(body, StdioFraming::ContentLength), "Content-Length: 36\r\n\r\n" + body);
    // The header takes 22 bytes, 18 of text and two CRLFs, and the body 36.
    EXPECT_EQ(frame_message(body, StdioFraming::ContentLength).size(), 58u);
    EXPECT_EQ(frame_message(body, StdioFraming::Lines), body + "\n");
    // The header counts bytes, not characters.
    EXPECT_EQ(frame_message("\"\xc3\xa9\"", StdioFraming::ContentLength), "Content-Length: 4\r\n\r\n\"\xc3\xa9\"");
}

TEST(StdioFraming, ReadsLinesInPieces) {
    FrameReader r(StdioFraming::Lines);
    // One chunk with a whole line, a blank line and the start of another. The carriage return is
    // stripped, the blank line skipped, and the fragment kept until its newline arrives.
    r.feed("{\"a\":1}\r\n\n{\"b\"");
    // next() answers in two layers: the outer one says whether the stream is still good, the inner
    // one whether a whole message is ready.
    EXPECT_EQ(**r.next(), "{\"a\":1}");
    EXPECT_FALSE(*r.next());
    r.feed(":2}\n");
    EXPECT_EQ(**r.next(), "{\"b\":2}");
    EXPECT_FALSE(*r.next());
}

TEST(StdioFraming, ReadsContentLengthAndRefusesBadHeaders) {
    FrameReader r(StdioFraming::ContentLength);
    // A body ends by its count alone, so the next header follows "abc" directly. The second frame
    // promises two bytes and brings one.
    r.feed("X-Other: 1\r\nContent-Length: +3\r\n\r\nabcContent-Length: 2\r\n\r\nd");
    EXPECT_EQ(**r.next(), "abc");
    // A body that is still short is no error, since more may come; only end_of_stream() turns it
    // into one.
    EXPECT_FALSE(*r.next());
    EXPECT_EQ(r.end_of_stream().to_string(), "MCP connection error: failed to read message body (2 bytes): early eof");

    struct Case {
        std::string bytes;
        std::string message;
    };
    // The oversized length is refused before any body arrives, and the line of 9000 bytes before
    // its end is seen. That keeps a peer from making the reader store data without limit.
    for (const Case& c : std::vector<Case>{
             {"Content-Length: x\r\n\r\n", "MCP protocol error: invalid Content-Length value 'x': invalid digit found in string"},
             {"Other: 1\r\n\r\n", "MCP protocol error: missing Content-Length header"},
             {"Content-Length: 67108865\r\n\r\n",
              "MCP protocol error: Content-Length 67108865 exceeds maximum allowed size (67108864 bytes)"},
             {"Content-Length: 2\r\n\r\n\xff\xfe", "MCP protocol error: message body is not valid UTF-8: invalid utf-8 sequence"},
             // A header line or block without end cannot grow the reader's buffer.
             {"X: " + std::string(9000, 'a'), "MCP connection error: failed to read header line: header line exceeds 8192 bytes"},
             {"X: " + std::string(9000, 'a') + "\r\n", "MCP connection error: failed to read header line: header line exceeds 8192 bytes"},
             {[] {
                  std::string block;
                  // Each line is 8005 bytes, within the limit for one line, so it is the sum of
                  // nine, 72045, that breaks the limit of 65536 for the block.
                  for (int i = 0; i < 9; ++i) block += "X: " + std::string(8000, 'b') + "\r\n";
                  return block;
              }(),
              "MCP connection error: failed to read header line: header block exceeds 65536 bytes"},
         }) {
        // Each case needs a fresh reader because a failed one never recovers.
        FrameReader bad(StdioFraming::ContentLength);
        bad.feed(c.bytes);
        auto m = bad.next();
        ASSERT_FALSE(m) << c.bytes;
        EXPECT_EQ(m.error().to_string(), c.message);
        EXPECT_FALSE(bad.next());  // stays failed
    }
    // In this framing even a reader that was fed nothing reports the end of the stream as an
    // error.
    FrameReader empty(StdioFraming::ContentLength);
    EXPECT_EQ(empty.end_of_stream().to_string(), "MCP connection error: EOF while reading headers");
}

TEST(StdioFraming, RefusesOverlongLine) {
    FrameReader r(StdioFraming::Lines);
    // One byte over the limit with no newline: the reader refuses as soon as the buffered line is
    // too long instead of waiting for its end.
    r.feed(std::string(kMaxMessageBytes + 1, 'x'));
    auto m = r.next();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "MCP protocol error: message exceeds maximum allowed size (67108864 bytes)");
}

TEST(CommandValidator, Table) {
    const CommandValidator v;
    // The suffixes .cmd and .exe are ignored in either case, so node.EXE passes. The name itself
    // is case-sensitive: NODE is refused below.
    for (std::string ok : {"npx", "python3", "docker", "npx.cmd", "node.EXE", "python.exe"}) {
        EXPECT_TRUE(v.validate(ok)) << ok;
    }
    // An absolute launcher path inside a vetted directory.
    if (access("/usr/bin/node", X_OK) == 0) {
        // Tried only where the machine has an executable node at this path.
        EXPECT_TRUE(v.validate("/usr/bin/node"));
    }
    const std::string relative_tail =
        "' is a relative/CWD-relative path and was rejected (fail-closed MCP local-server spawn safety); pass a bare "
        "command name (resolved via the system PATH) or an absolute path";
    const std::string unlisted_tail =
        "' is not in the allowlist and was rejected (fail-closed MCP local-server spawn safety); allowed commands: "
        "python, python3, uv, uvx, node, npx, deno, bun, docker. To permit unlisted commands, construct the validator "
        "with CommandValidator::allow_arbitrary()";
    struct Case {
        std::string command;
        std::string message;
    };
    // The order of the checks shows in the rows. "../npx" is relative too but gets the traversal
    // message, and two dots count even inside a name, as in my..server. A drive prefix such as C:
    // counts as relative. Names must match the list whole, so python3.11 does not pass as python3.
    for (const Case& c : std::vector<Case>{
             {"", "command must not be empty"},
             {"../npx", "command contains path traversal sequence '..'"},
             {"my..server", "command contains path traversal sequence '..'"},
             {"./npx", "command './npx" + relative_tail},
             {"bin/node", "command 'bin/node" + relative_tail},
             {"C:", "command 'C:" + relative_tail},
             {"C:npx", "command 'C:npx" + relative_tail},
             {"Python", "command 'Python" + unlisted_tail},
             {"NODE", "command 'NODE" + unlisted_tail},
             {"python3.11", "command 'python3.11" + unlisted_tail},
             {".exe", "command '.exe" + unlisted_tail},
             {"/opt/x/node", "command '/opt/x/node' is an absolute path outside the vetted system directories and was "
                             "rejected (fail-closed MCP local-server spawn safety); vetted directories: /usr/bin, "
                             "/usr/local/bin, /bin, /usr/sbin, /sbin, /usr/local/sbin, /opt/homebrew/bin. To permit "
                             "it, construct the validator with CommandValidator::allow_arbitrary()"},
         }) {
        auto r = v.validate(c.command);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error().kind, McpError::Kind::Transport);
        EXPECT_EQ(r.error().text, c.message);
    }
    // allow_arbitrary() lifts the allowlist and the vetted directories, but a relative path is
    // still refused.
    const auto any = CommandValidator::allow_arbitrary();
    EXPECT_FALSE(any.validate("./npx"));
    EXPECT_TRUE(any.validate("my-server"));
    EXPECT_TRUE(any.validate("/opt/x/node"));
}

// Requests time out by their own deadlines, whatever order they were
// registered in (a later, shorter one re-arms the timer earlier); a reply
// in time reaches its request; one after the time-out is dropped.
TEST(ReplyRouter, TimesRequestsOutByTheirOwnDeadlines) {
    using namespace std::chrono_literals;
    auto rt = *async::Runtime::create();
    auto router = ReplyRouter::create(rt);
    // Deadlines run from registration: the clock starts before it.
    const auto start = std::chrono::steady_clock::now();
    // Registered longest first, so each new deadline falls before the one the timer is set for. A
    // timer left at 10s would keep the two short requests waiting that long.
    auto slow = router->expect(JsonRpcId::number(1), 10s);
    auto quick = router->expect(JsonRpcId::number(2), 30ms);
    auto quicker = router->expect(JsonRpcId::number(3), 10ms);
    auto answered = router->expect(JsonRpcId::number(4), 10ms);
    router->route(R"({"jsonrpc":"2.0","id":4,"result":{}})");
    auto receive = [&](std::shared_ptr<ReplyRouter::Slot> slot) {
        // The slot is passed as a parameter because a coroutine keeps its parameters in its own
        // frame, while captures would stay behind in the lambda object.
        return async::block_on(*rt, [](std::shared_ptr<ReplyRouter::Slot> s) -> boost::asio::awaitable<McpResult<std::string>> {
            auto r = co_await s->receive();
            co_return std::move(*r);
        }(std::move(slot)));
    };
    auto r3 = receive(quicker);
    auto r2 = receive(quick);
    // The second wait ends no sooner than 30ms after registration; checking for 25ms leaves some
    // slack for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    ASSERT_FALSE(r3);
    ASSERT_FALSE(r2);
    // The error carries the request's own limit in milliseconds, so each of the two shows that it
    // ran out by its own deadline and not by its neighbour's.
    EXPECT_EQ(r3.error().to_string(), McpError::timeout(10).to_string());
    EXPECT_EQ(r2.error().to_string(), McpError::timeout(30).to_string());
    // Read only after its 10ms have passed: a reply that came in time stays in the slot and is not
    // replaced by a time-out.
    auto r4 = receive(answered);
    ASSERT_TRUE(r4);
    EXPECT_EQ(*r4, R"({"jsonrpc":"2.0","id":4,"result":{}})");
    // The slow request still waits; its reply arrives; a late one is dropped.
    router->route(R"({"jsonrpc":"2.0","id":2,"result":{}})");
    router->route(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    // The 10s request outlived the time-outs of the shorter ones, so expiring one request leaves
    // the others registered.
    auto r1 = receive(slow);
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    // The late reply to request 2 was not passed on as a message from the server either.
    EXPECT_TRUE(router->take_server_messages().empty());
}

}  // namespace
}  // namespace vantiro::mcp
