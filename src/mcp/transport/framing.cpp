/*
 * Converts between message text and the two stream framings, one JSON text per line or a
 * Content-Length header block before each body. frame_message builds an outgoing frame, and
 * FrameReader cuts incoming ones out of buffer_, where start_ marks the first unconsumed byte.
 * next returns a message, an empty optional when more bytes are needed, or an error. Progress
 * inside a header block is kept in members, so a frame may arrive in pieces over several calls.
 * After the first error the reader stays failed, because the next frame boundary can no longer be
 * trusted.
 */
#include "mcp/transport/framing.hpp"

#include <charconv>
#include <cstdint>


namespace vantiro::mcp {

namespace {
// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // C0 and C1 are left out because they could only start overlong forms, and F5 upwards
        // would exceed the Unicode range.
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        // The last continuation byte sits at i + n, so that index must exist. A sequence cut off
        // at the end of the text is refused.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends
            // as 0x20AC, the euro sign.
            cp = (cp << 6) | (d & 0x3F);
        }
        // The lead byte alone cannot rule out these values. E0 80 80 decodes to 0, an overlong
        // form, and ED A0 80 decodes to the surrogate 0xD800. Two-byte forms need no lower bound
        // here, since C2 already starts at 0x80.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}
}  // namespace

std::string frame_message(std::string_view text, StdioFraming framing) {
    std::string out;
    if (framing == StdioFraming::ContentLength) {
        // The size is in bytes. The text "{}" becomes "Content-Length: 2\r\n\r\n{}", with no
        // newline after the body.
        out = fmt::format("Content-Length: {}\r\n\r\n", text.size());
        out += text;
    } else {
        out.reserve(text.size() + 1);
        out += text;
        out += '\n';
    }
    return out;
}

McpResult<std::size_t> parse_content_length(std::string_view value) {
    std::string_view digits = value;
    // One leading '+' is allowed by hand because from_chars does not accept it, so "+5" gives 5
    // and "++5" fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be checked as well. That is what refuses "12x" and "5 ". A minus sign fails at
    // once for an unsigned type.
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
        const char* why = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                               : "invalid digit found in string";
        if (digits.empty()) why = "cannot parse integer from empty string";
        return base::unexpected(McpError::invalid_message(fmt::format("invalid Content-Length value '{}': {}", value, why)));
    }
    // The limit is enforced here so that callers can reserve or wait for the returned size without
    // a check of their own. Exactly kMaxMessageBytes is accepted.
    if (n > kMaxMessageBytes) {
        return base::unexpected(McpError::invalid_message(
            fmt::format("Content-Length {} exceeds maximum allowed size ({} bytes)", n, kMaxMessageBytes)));
    }
    return n;
}

McpResult<std::optional<std::string>> FrameReader::next() {
    // The first error is kept and returned again on each later call, without touching the buffer.
    if (failed_) return base::unexpected(*failed_);
    auto r = framing_ == StdioFraming::Lines ? next_line() : next_framed();
    if (!r) failed_ = r.error();
    // Drop what has been consumed once it is a good share of the buffer.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return r;
}

McpResult<std::optional<std::string>> FrameReader::next_line() {
    while (true) {
        std::size_t nl = buffer_.find('\n', start_);
        if (nl == std::string::npos) {
            // Without this check a peer that never sends a newline could make the buffer grow
            // without bound. Below the limit, start_ stays put and the next call searches the same
            // line again.
            if (buffer_.size() - start_ > kMaxMessageBytes) {
                return base::unexpected(McpError::invalid_message(
                    fmt::format("message exceeds maximum allowed size ({} bytes)", kMaxMessageBytes)));
            }
            return std::optional<std::string>{};
        }
        std::size_t end = nl;
        // Accepts "\r\n" endings too. The test against start_ keeps an empty line from looking at
        // a byte of the previous one.
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        if (end - start_ > kMaxMessageBytes) {
            return base::unexpected(McpError::invalid_message(
                fmt::format("message exceeds maximum allowed size ({} bytes)", kMaxMessageBytes)));
        }
        std::string line = buffer_.substr(start_, end - start_);
        start_ = nl + 1;
        // A blank line is already consumed at this point, so the loop goes on to the next one
        // instead of returning an empty message.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        return std::optional<std::string>(std::move(line));
    }
}

McpResult<std::optional<std::string>> FrameReader::next_framed() {
    // Tests whether a length is present, not its value, so a body of length 0 also ends the header
    // phase. If an earlier call read the headers but lacked the body, the loop is skipped and the
    // wait for the body resumes.
    while (!body_length_) {
        std::size_t nl = buffer_.find('\n', start_);
        if (nl == std::string::npos) {
            if (buffer_.size() - start_ > kMaxHeaderLineBytes) {
                return base::unexpected(McpError::connection(
                    fmt::format("failed to read header line: header line exceeds {} bytes", kMaxHeaderLineBytes)));
            }
            return std::optional<std::string>{};
        }
        if (nl - start_ > kMaxHeaderLineBytes) {
            return base::unexpected(McpError::connection(
                fmt::format("failed to read header line: header line exceeds {} bytes", kMaxHeaderLineBytes)));
        }
        // Added only after a complete line is found, so a line that arrives in pieces over several
        // calls is counted once. The count includes the line ending: "Content-Length: 5\r\n" adds
        // 19.
        header_bytes_ += nl + 1 - start_;
        if (header_bytes_ > kMaxHeaderBlockBytes) {
            return base::unexpected(McpError::connection(
                fmt::format("failed to read header line: header block exceeds {} bytes", kMaxHeaderBlockBytes)));
        }
        std::size_t end = nl;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = nl + 1;
        // The blank line ends the headers. The length moves from pending_length_ to body_length_,
        // which switches later calls to the body, and the counters are cleared for the next frame.
        if (line.empty()) {
            if (!pending_length_) {
                return base::unexpected(McpError::invalid_message("missing Content-Length header"));
            }
            body_length_ = *pending_length_;
            pending_length_.reset();
            header_bytes_ = 0;
            break;
        }
        constexpr std::string_view prefix = "Content-Length: ";
        if (line.substr(0, prefix.size()) != prefix) continue;
        auto n = parse_content_length(line.substr(prefix.size()));
        if (!n) return base::unexpected(std::move(n.error()));
        // Kept in a member because the blank line may arrive only in a later call. A repeated
        // header overwrites the earlier value.
        pending_length_ = *n;
    }
    // Nothing is consumed until the whole body has arrived, so the caller can add bytes and call
    // again.
    if (buffer_.size() - start_ < *body_length_) return std::optional<std::string>{};
    std::string body = buffer_.substr(start_, *body_length_);
    start_ += *body_length_;
    // Clearing the length makes the next call start with headers again. The view into the buffer
    // is no longer needed, since body is a copy.
    body_length_.reset();
    if (!is_valid_utf8(body)) {
        return base::unexpected(
            McpError::invalid_message("message body is not valid UTF-8: invalid utf-8 sequence"));
    }
    return std::optional<std::string>(std::move(body));
}

McpError FrameReader::end_of_stream() const {
    // An earlier failure explains the end better than the end itself, so it comes first. Otherwise
    // the message depends on how far the current frame got: with body_length_ set the headers were
    // complete and the body was cut short.
    if (failed_) return *failed_;
    if (framing_ == StdioFraming::ContentLength && body_length_) {
        return McpError::connection(
            fmt::format("failed to read message body ({} bytes): early eof", *body_length_));
    }
    if (framing_ == StdioFraming::ContentLength) return McpError::connection("EOF while reading headers");
    return McpError::connection("server closed its output (end of stream)");
}

}  // namespace vantiro::mcp
