#pragma once
// Putting messages on a byte stream and taking them off again, in the two
// framings of stdio: one JSON text per line (what MCP peers speak), or a
// "Content-Length: {n}" header block before each body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/error.hpp"

namespace vantiro::mcp {

enum class StdioFraming { Lines, ContentLength };

// Largest message either framing takes: 64 MiB.
inline constexpr std::size_t kMaxMessageBytes = 67'108'864;

// Longest header line, and header block, a Content-Length reader takes: a
// peer that never ends its headers cannot make the reader grow without bound.
inline constexpr std::size_t kMaxHeaderLineBytes = 8'192;
inline constexpr std::size_t kMaxHeaderBlockBytes = 65'536;

// The value of a "Content-Length: " header line: unsigned decimal, an
// optional leading "+", at most 64 MiB.
McpResult<std::size_t> parse_content_length(std::string_view value);

// The bytes of one message: the text and a line feed, or the header
// "Content-Length: {bytes}\r\n\r\n" and the text.
std::string frame_message(std::string_view text, StdioFraming framing);

// Takes messages off a byte stream fed in pieces. Line framing: a line feed
// ends each message (a carriage return before it is dropped, blank lines are
// skipped), a line longer than 64 MiB fails. Content-Length framing: header
// lines up to an empty line; "Content-Length: " gives the body's byte count.
// After a failure the stream cannot be trusted: the reader stays failed.
class FrameReader {
public:
    explicit FrameReader(StdioFraming framing) : framing_(framing) {}
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message, nothing when more bytes are needed, or the
    // framing error.
    McpResult<std::optional<std::string>> next();
    // The failure to report when the stream ends now.
    McpError end_of_stream() const;

private:
    McpResult<std::optional<std::string>> next_line();
    McpResult<std::optional<std::string>> next_framed();

    StdioFraming framing_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<std::size_t> pending_length_;  // header seen, block not ended
    std::optional<std::size_t> body_length_;  // Content-Length: header block read
    std::size_t header_bytes_ = 0;            // of the header block being read
    std::optional<McpError> failed_;
};

}  // namespace vantiro::mcp
