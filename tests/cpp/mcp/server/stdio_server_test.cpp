// The stdio server loop over pipes: both framings, their refusals and the
// messages that get no reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <thread>

#include "mcp/server/stdio_server.hpp"
#include "test_server.hpp"

namespace vantiro::mcp {
namespace {

// result tells how the loop ended: success at end of input, or the error that stopped it. output
// is kept either way, so a test can see whether the peer got an answer before a failure.
struct Served {
    McpResult<base::Unit> result;
    std::string output;
};

// Feeds `input` to a loop and collects what it writes.
Served serve(const std::string& input, StdioFraming framing = StdioFraming::Lines, std::size_t max_bytes = kMaxMessageBytes) {
    // A pipe holds a limited number of bytes. Feeding and draining on threads of their own keeps a
    // long input or output from blocking the loop and the test against each other.
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Works on its own copy of the input. Closing the write end afterwards gives the loop its end
    // of input; without that it would go on waiting.
    std::thread feeder([fd = in[1], input] {
        std::string_view rest = input;
        while (!rest.empty()) {
            // write() may take only part of the data, so the rest is offered again.
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    std::string output;
    // Fills the caller's string by reference, so output may be read only after this thread has
    // been joined.
    std::thread drain([fd = out[0], &output] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    });
    StdioServerConfig config;
    config.server = McpServerCore::create(std::make_shared<testing::TestHandler>());
    config.framing = framing;
    config.max_message_bytes = max_bytes;
    auto result = testing::run(serve_stdio(config, in[0], out[1]));
    ::close(out[1]);
    // The output's write end is closed before this because drain reads until then. The input's
    // read end stays open until the feeder has finished, since writing to a pipe with no reader
    // raises SIGPIPE.
    feeder.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
    return {std::move(result), std::move(output)};
}

const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":7,"result":{}})";

TEST(StdioServerLoop, LineFraming) {
    auto empty = serve("");
    EXPECT_TRUE(empty.result);
    EXPECT_EQ(empty.output, "");
    const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
    // Four of these lines are answered: the ping ending in CRLF, the ping whose id is null (a
    // request, not a notification), the bytes that are not UTF-8, and the last ping, which ends at
    // end of input without a newline. Blank lines, the notification and the stray response get
    // nothing.
    auto served = serve(" \t\n\r\n" + kPing + "\r\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                        R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n\xff\xfe\n" +
                        R"({"jsonrpc":"2.0","id":"x","result":{}})" + "\n" + kPing);
    EXPECT_TRUE(served.result);
    EXPECT_EQ(served.output, kPong + "\n" + R"({"jsonrpc":"2.0","id":null,"result":{}})" + "\n" + parse_error + "\n" + kPong + "\n");

    // 41 spaces and an x make 42 bytes against a limit of 40. The peer is told the limit, then the
    // loop ends with an error, so the ping behind it goes unanswered.
    auto long_line = serve(std::string(41, ' ') + "x\n" + kPing + "\n", StdioFraming::Lines, 40);
    EXPECT_EQ(long_line.result.error().to_string(), "MCP transport error: inbound message exceeded max_message_bytes (40)");
    EXPECT_EQ(long_line.output,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request","data":{"maxMessageBytes":40}}})" "\n");
    // 30 spaces and 10 characters make exactly 40 bytes: the limit is inclusive and the newline
    // does not count towards it.
    auto exact = serve(std::string(30, ' ') + kPing.substr(0, 10) + "\n", StdioFraming::Lines, 40);
    EXPECT_TRUE(exact.result);
}

// `n` header lines of 8,000 bytes each.
std::string many_headers(int n) {
    std::string out;
    // With its name and CRLF a line is 8005 bytes, under the 8192 allowed for one line. Nine make
    // 72045, over the 65536 allowed for the block; eight would still fit.
    for (int i = 0; i < n; ++i) out += "X: " + std::string(8000, 'b') + "\r\n";
    return out;
}

TEST(StdioServerLoop, ContentLengthFraming) {
    auto frame = [](const std::string& body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); };
    // The second frame gives its length twice, first wrongly as 1. The last header wins, a leading
    // plus sign is accepted, and unknown headers are skipped.
    auto good = serve("X-Extra: 1\r\n" + frame(kPing) + "Content-Length: 1\r\nContent-Length: +" + std::to_string(kPing.size()) +
                          "\r\n\r\n" + kPing,
                      StdioFraming::ContentLength);
    EXPECT_TRUE(good.result);
    EXPECT_EQ(good.output, frame(kPong) + frame(kPong));

    struct Case {
        std::string input;
        std::string error;
    };
    // The header must match to the letter: lower case or no space after the colon counts as
    // missing, and a space after the digits makes the value invalid. 67108865 is one byte over 64
    // MiB and is refused on the header alone.
    const Case cases[] = {
        {"Content-Length: 5\r\n", "MCP connection error: EOF while reading headers"},
        {"content-length: 5\r\n\r\n", "MCP protocol error: missing Content-Length header"},
        {"Content-Length:5\r\n\r\n", "MCP protocol error: missing Content-Length header"},
        {"Content-Length: -5\r\n\r\n", "MCP protocol error: invalid Content-Length value '-5': invalid digit found in string"},
        {"Content-Length: 5 \r\n\r\n", "MCP protocol error: invalid Content-Length value '5 ': invalid digit found in string"},
        {"Content-Length: \r\n\r\n", "MCP protocol error: invalid Content-Length value '': cannot parse integer from empty string"},
        {"Content-Length: 99999999999999999999\r\n\r\n",
         "MCP protocol error: invalid Content-Length value '99999999999999999999': number too large to fit in target type"},
        {"Content-Length: 67108865\r\n\r\n", "MCP protocol error: Content-Length 67108865 exceeds maximum allowed size (67108864 bytes)"},
        {"Content-Length: 10\r\n\r\nabc", "MCP connection error: failed to read message body (10 bytes): early eof"},
        {"Content-Length: 2\r\n\r\n\xff\xfe", "MCP protocol error: message body is not valid UTF-8: invalid utf-8 sequence"},
        {"X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", "MCP connection error: failed to read header line: header line exceeds 8192 bytes"},
        {many_headers(9), "MCP connection error: failed to read header line: header block exceeds 65536 bytes"},
    };
    for (const auto& k : cases) {
        auto served = serve(k.input, StdioFraming::ContentLength);
        ASSERT_FALSE(served.result) << k.error;
        EXPECT_EQ(served.result.error().to_string(), k.error);
        // In this framing a refusal ends the loop without a reply, unlike the overlong line above.
        EXPECT_EQ(served.output, "");
    }
}

TEST(StdioServerLoop, ClosedOutputEndsTheLoop) {
    std::signal(SIGPIPE, SIG_IGN);  // a write to the closed pipe then fails with EPIPE
    for (StdioFraming framing : {StdioFraming::Lines, StdioFraming::ContentLength}) {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        ::close(out[0]);
        const std::string ping = framing == StdioFraming::Lines ? kPing + "\n" : fmt::format("Content-Length: {}\r\n\r\n{}", kPing.size(), kPing);
        // The ping fits into the pipe's buffer, so it can be written up front without a feeder
        // thread.
        ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        ::close(in[1]);
        StdioServerConfig config;
        config.server = McpServerCore::create(std::make_shared<testing::TestHandler>());
        config.framing = framing;
        auto result = testing::run(serve_stdio(config, in[0], out[1]));
        ::close(in[0]);
        ::close(out[1]);
        ASSERT_FALSE(result);
        // Both framings meet the same EPIPE, but lines report it as a transport error and
        // Content-Length as a connection error.
        EXPECT_EQ(result.error().to_string(), framing == StdioFraming::Lines
                                                  ? "MCP transport error: stdio write failed: Broken pipe (os error 32)"
                                                  : "MCP connection error: failed to write header: Broken pipe (os error 32)");
    }
}

}  // namespace
}  // namespace vantiro::mcp
