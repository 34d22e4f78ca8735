/*
 * Runs a blocking-style read, dispatch, write loop over two raw descriptors. InputBuffer pulls
 * chunks from the input, next_line or next_framed cuts one message out of them, and serve_stdio
 * hands the text to the core and sends back the reply. Bytes read past one message stay in the
 * buffer for the next, so a single InputBuffer has to live as long as the loop. StdioWriter is
 * shared between the loop and the outbound handle given to the core, and its semaphore keeps their
 * frames apart. Read and framing errors end the loop, whereas a line that is not UTF-8 is answered
 * and skipped.
 */
#include "mcp/server/stdio_server.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/spawn.hpp"
#include "base/text/utf8.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

namespace asio = boost::asio;

namespace {

// The error number is a parameter because errno can change before the text is built. On Linux a
// closed pipe gives "Broken pipe (os error 32)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Writes all of `bytes`; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
    // write may accept part of the bytes, so the view shrinks by the count taken until nothing is
    // left. With 10 bytes and a first write of 4, the second call starts at byte 4 with 6 to go.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal that arrives before any byte is taken is no failure, so the same bytes are
            // tried again. Other errors end the call, possibly after earlier bytes have already
            // gone out.
            if (errno == EINTR) continue;
            return errno;
        }
        // No errno belongs to a write that takes nothing. The value -1 marks this case, stops the
        // loop from spinning, and is told apart from real error numbers by write_error_text.
        if (n == 0) return -1;  // "write zero"
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string write_error_text(int err) { return err < 0 ? std::string("failed to write whole buffer") : os_error_text(err); }

// Standard output behind its asynchronous lock, shared by the loop and every
// outbound handle.
struct StdioWriter {
    int fd;
    StdioFraming framing;
    // One permit makes this a mutex that a coroutine can wait for without blocking its thread.
    async::Semaphore lock{1};

    StdioWriter(int f, StdioFraming fr) : fd(f), framing(fr) {}

    // One whole frame. The descriptor is unbuffered, so the flush of each
    // frame is the write itself.
    McpResult<base::Unit> write_frame_locked(std::string_view text) const {
        // The length counts bytes, not characters, and leaves out the header itself. Header and
        // body are two writes, so the caller must hold the lock across both or another frame could
        // land between them.
        if (framing == StdioFraming::ContentLength) {
            const std::string header = fmt::format("Content-Length: {}\r\n\r\n", text.size());
            if (int err = write_all(fd, header)) {
                return base::unexpected(McpError::connection(fmt::format("failed to write header: {}", write_error_text(err))));
            }
            if (int err = write_all(fd, text)) {
                return base::unexpected(McpError::connection(fmt::format("failed to write body: {}", write_error_text(err))));
            }
            return base::Unit{};
        }
        std::string line;
        // Text and newline are joined first so that they normally leave in one write. The text
        // must hold no raw newline, because a reader of this framing would take it as the end of
        // the message.
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        if (int err = write_all(fd, line)) {
            return base::unexpected(McpError::transport(fmt::format("stdio write failed: {}", write_error_text(err))));
        }
        return base::Unit{};
    }

    asio::awaitable<McpResult<base::Unit>> write(std::string_view text) {
        // The permit is a local of the coroutine, so it is released when the coroutine finishes,
        // after the whole frame is written or has failed. It has no other use, but removing the
        // variable would give the lock up at once.
        auto permit = co_await lock.acquire();
        co_return write_frame_locked(text);
    }
};

// Server-initiated requests go out through the same writer and framing.
class StdioOutboundHandle : public ElicitationTransport {
public:
    explicit StdioOutboundHandle(std::shared_ptr<StdioWriter> writer) : writer_(std::move(writer)) {}
    asio::awaitable<McpResult<base::Unit>> send(JsonRpcRequest request) override {
        // The local copy keeps the writer alive while this coroutine waits for the lock, even if
        // the handle is destroyed meanwhile. The serialized request is a temporary that lasts
        // until the co_await expression ends, so the view passed to write stays valid.
        auto writer = writer_;
        co_return co_await writer->write(write_request(request));
    }

private:
    std::shared_ptr<StdioWriter> writer_;
};

// Standard input through an 8,192-byte buffer, read on the blocking pool.
struct InputBuffer {
    int fd;
    std::vector<char> data = std::vector<char>(8'192);
    std::size_t pos = 0;
    std::size_t len = 0;

    // This says that buffered bytes are used up, not that the input has ended. Only fill can tell
    // the end.
    bool empty() const { return pos == len; }
    std::string_view rest() const { return {data.data() + pos, len - pos}; }

    // Refills an empty buffer: false at end of input, or the read error.
    asio::awaitable<McpResult<bool>> fill() {
        // The blocking job gets plain copies of the descriptor, pointer and size. The vector must
        // not be resized or destroyed while the read is running, and the old content is
        // overwritten, so fill is called only once the buffer is empty.
        const int in = fd;
        char* target = data.data();
        const std::size_t cap = data.size();
        auto [n, err] = co_await async::run_blocking(
            [in, target, cap]() -> std::pair<ssize_t, int> {
                while (true) {
                    const ssize_t r = ::read(in, target, cap);
                    if (r < 0 && errno == EINTR) continue;
                    // errno belongs to the thread that made the call, so it is captured here,
                    // before control returns to the coroutine on what may be another thread.
                    return {r, r < 0 ? errno : 0};
                }
            },
            std::chrono::microseconds(50));
        if (n < 0) co_return base::unexpected(McpError::transport(fmt::format("stdio read failed: {}", os_error_text(err))));
        pos = 0;
        // At end of input this sets both positions to 0, so the buffer stays empty and a later
        // call reads again. A failed read leaves them untouched.
        len = static_cast<std::size_t>(n);
        co_return n > 0;
    }
};

// Results the loop reacts to by itself, as opposed to an error in McpResult, which ends it.
// next_framed yields just Message and End, and reports oversized or badly encoded input as errors.
enum class Outcome { Message, End, TooLong, NotUtf8 };

// The text is filled for Message and empty for the other outcomes.
struct Step {
    Outcome outcome;
    std::string text;
};

// Collects one line across as many refills as it needs, passing over blank ones. The newline is
// dropped, but a preceding '\r' stays in the text and counts towards max_bytes.
asio::awaitable<McpResult<Step>> next_line(InputBuffer& in, std::size_t max_bytes) {
    while (true) {
        std::string acc;
        bool ended = false;
        while (true) {
            if (in.empty()) {
                auto more = co_await in.fill();
                if (!more) co_return base::unexpected(std::move(more.error()));
                if (!*more) {
                    ended = true;
                    break;
                }
            }
            std::string_view chunk = in.rest();
            const std::size_t nl = chunk.find('\n');
            const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
            acc.append(chunk.data(), take);
            // The newline is consumed without being stored. For "ab\ncd", nl is 2, "ab" is
            // appended and pos moves by 3, which leaves "cd" for the next call.
            in.pos += nl == std::string_view::npos ? take : take + 1;
            // Checking after each chunk bounds memory: a line without an end can exceed the limit
            // by at most one buffer before it is refused. A line of exactly max_bytes passes.
            if (acc.size() > max_bytes) co_return Step{Outcome::TooLong, {}};
            if (nl != std::string_view::npos) break;
        }
        // Input may end without a final newline. Text gathered up to then is still treated as a
        // line, and the call after it finds nothing and reports End.
        if (ended && acc.empty()) co_return Step{Outcome::End, {}};
        if (!base::is_valid_utf8(acc)) co_return Step{Outcome::NotUtf8, {}};
        if (base::trim_white_space(acc).empty()) {
            if (ended) co_return Step{Outcome::End, {}};
            continue;
        }
        co_return Step{Outcome::Message, std::move(acc)};
    }
}

// One header line (without its line ending), nothing at end of input.
asio::awaitable<McpResult<std::optional<std::string>>> header_line(InputBuffer& in) {
    std::string line;
    while (true) {
        if (in.empty()) {
            auto more = co_await in.fill();
            if (!more) {
                co_return base::unexpected(McpError::connection(fmt::format("failed to read header line: {}", more.error().text)));
            }
            if (!*more) {
                // End of input before any byte gives nothing. After a partial line, that part is
                // returned, and the next call reports the end.
                if (line.empty()) co_return std::optional<std::string>{};
                break;
            }
        }
        std::string_view chunk = in.rest();
        const std::size_t nl = chunk.find('\n');
        const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
        line.append(chunk.data(), take);
        in.pos += take;
        // The newline has already been appended, so it counts towards this limit.
        if (line.size() > kMaxHeaderLineBytes) {
            co_return base::unexpected(McpError::connection(
                fmt::format("failed to read header line: header line exceeds {} bytes", kMaxHeaderLineBytes)));
        }
        if (nl != std::string_view::npos) break;
    }
    if (!base::is_valid_utf8(line)) {
        co_return base::unexpected(McpError::connection("failed to read header line: stream did not contain valid UTF-8"));
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    co_return std::optional<std::string>(std::move(line));
}

asio::awaitable<McpResult<Step>> next_framed(InputBuffer& in) {
    // Looking for input before the first header separates a normal end between frames from one
    // inside a frame. From here on, end of input is an error.
    if (in.empty()) {
        auto more = co_await in.fill();
        if (!more) co_return base::unexpected(std::move(more.error()));
        if (!*more) co_return Step{Outcome::End, {}};
    }
    std::optional<std::size_t> length;
    std::size_t block = 0;
    while (true) {
        auto line = co_await header_line(in);
        if (!line) co_return base::unexpected(std::move(line.error()));
        if (!*line) co_return base::unexpected(McpError::connection("EOF while reading headers"));
        // The line ending was stripped, so 1 is added back for it. "Content-Length: 5" has 17
        // characters and counts as 18. The total bounds a block made of many short lines, which
        // the limit per line would let through.
        block += (*line)->size() + 1;
        if (block > kMaxHeaderBlockBytes) {
            co_return base::unexpected(McpError::connection(
                fmt::format("failed to read header line: header block exceeds {} bytes", kMaxHeaderBlockBytes)));
        }
        if ((*line)->empty()) break;
        constexpr std::string_view prefix = "Content-Length: ";
        // Other headers are skipped. The name must match exactly, including case and the one
        // space, and if it occurs more than once the last value is used.
        if (std::string_view(**line).substr(0, prefix.size()) != prefix) continue;
        auto n = parse_content_length(std::string_view(**line).substr(prefix.size()));
        if (!n) co_return base::unexpected(std::move(n.error()));
        length = *n;
    }
    if (!length) co_return base::unexpected(McpError::invalid_message("missing Content-Length header"));
    std::string body;
    // Reserving the announced size up front is bounded, since parse_content_length refuses values
    // above kMaxMessageBytes. A length of 0 skips the loop and gives an empty message.
    body.reserve(*length);
    while (body.size() < *length) {
        if (in.empty()) {
            auto more = co_await in.fill();
            if (!more) {
                co_return base::unexpected(McpError::connection(
                    fmt::format("failed to read message body ({} bytes): {}", *length, more.error().text)));
            }
            if (!*more) {
                co_return base::unexpected(
                    McpError::connection(fmt::format("failed to read message body ({} bytes): early eof", *length)));
            }
        }
        // Takes no more than the body still lacks, so the start of a following frame stays
        // buffered. With 10 bytes wanted, 7 held and 8 available, it takes 3 and leaves 5.
        const std::size_t take = std::min(*length - body.size(), in.len - in.pos);
        body.append(in.data.data() + in.pos, take);
        in.pos += take;
    }
    if (!base::is_valid_utf8(body)) {
        co_return base::unexpected(McpError::invalid_message("message body is not valid UTF-8: invalid utf-8 sequence"));
    }
    co_return Step{Outcome::Message, std::move(body)};
}

// A request whose "id" is null is served as a request (never a
// notification) and answered with a null id: the id travels as -1 through
// the core and is put back to null in the reply.
std::optional<std::string> with_placeholder_id(std::string_view text) {
    // A JSON null has just this one spelling, so text without it cannot have a null id and avoids
    // the parse. A match may also sit in a string or another field, which the full parse below
    // sorts out.
    if (text.find("null") == std::string_view::npos) return std::nullopt;
    base::json::Reader reader(text);
    auto v = base::json::read_json_value(reader);
    if (!v || !reader.end() || v->kind() != JsonValue::Kind::Object) return std::nullopt;
    bool replaced = false;
    for (auto& [k, value] : v->as_object()) {
        // Only members of the top-level object are looked at, so a null "id" inside params stays
        // as it is.
        if (k == "id" && value.is_null()) {
            value = JsonValue::number(base::json::Number::from_i64(-1));
            replaced = true;
        }
    }
    if (!replaced) return std::nullopt;
    return json_text(*v);
}

// Undoes the substitution on the way out by setting the top-level id to null, whatever it holds.
// Call it only for a message that with_placeholder_id rewrote. A reply that does not parse as one
// object is returned unchanged.
std::string with_null_id(const std::string& reply) {
    base::json::Reader reader(reply);
    auto v = base::json::read_json_value(reader);
    if (!v || !reader.end() || v->kind() != JsonValue::Kind::Object) return reply;
    for (auto& [k, value] : v->as_object()) {
        if (k == "id") value = JsonValue::null();
    }
    return json_text(*v);
}

}  // namespace

asio::awaitable<McpResult<base::Unit>> serve_stdio(StdioServerConfig config, int in_fd, int out_fd) {
    auto writer = std::make_shared<StdioWriter>(out_fd, config.framing);
    InputBuffer in{in_fd};
    // The context is built once and passed with every message. Its outbound handle shares the
    // writer, so requests started by the core wait on the same lock as the replies below.
    const RequestContext context{config.caller, std::make_shared<StdioOutboundHandle>(writer)};
    while (true) {
        // Never a co_await inside a conditional expression (GCC 12
        // miscompiles it).
        McpResult<Step> step = base::unexpected(McpError::transport("unread"));
        // Both branches replace the initial error in step, which is there because the result type
        // needs a value. max_message_bytes applies to lines only, while framed bodies are bounded
        // by kMaxMessageBytes.
        if (config.framing == StdioFraming::Lines) {
            step = co_await next_line(in, config.max_message_bytes);
        } else {
            step = co_await next_framed(in);
        }
        if (!step) co_return base::unexpected(std::move(step.error()));
        switch (step->outcome) {
            case Outcome::End: co_return base::Unit{};
            case Outcome::TooLong: {
                // The refused line may be only partly read, so the next message boundary is
                // unknown. The client is told the limit under a null id, as the request's own id
                // was never parsed, and then the loop ends with an error.
                JsonRpcError error = JsonRpcError::invalid_request();
                error.data = make_object({{"maxMessageBytes",
                                           JsonValue::number(base::json::Number::from_u64(config.max_message_bytes))}});
                auto written = co_await writer->write(write_response(JsonRpcResponse::failure(std::nullopt, std::move(error))));
                if (!written) co_return base::unexpected(std::move(written.error()));
                co_return base::unexpected(McpError::transport(
                    fmt::format("inbound message exceeded max_message_bytes ({})", config.max_message_bytes)));
            }
            case Outcome::NotUtf8: {
                // Here the whole line has been consumed, so the stream is at a message boundary
                // and the loop can go on after the parse error.
                auto written = co_await writer->write(write_response(JsonRpcResponse::failure(std::nullopt, JsonRpcError::parse_error())));
                if (!written) co_return base::unexpected(std::move(written.error()));
                continue;
            }
            case Outcome::Message: break;
        }
        std::optional<std::string> placeholder = with_placeholder_id(step->text);
        // The view points into placeholder or step->text. Both are locals of this iteration and
        // outlive the awaited call.
        const std::string_view message = placeholder ? std::string_view(*placeholder) : std::string_view(step->text);
        auto reply = co_await config.server->handle_message(message, context);
        if (!reply) continue;
        if (placeholder) *reply = with_null_id(*reply);
        // A failed write may have left part of a frame on the stream, so nothing more is sent and
        // the loop returns the error.
        auto written = co_await writer->write(*reply);
        if (!written) co_return base::unexpected(std::move(written.error()));
    }
}

McpResult<base::Unit> run_stdio_server(StdioServerConfig config) {
    async::RuntimeOptions options;
    options.worker_threads = 2;
    options.thread_name = "vantiro-mcp-stdio";
    auto runtime = async::Runtime::create(options);
    if (!runtime) return base::unexpected(McpError::transport(fmt::format("stdio server runtime: {}", runtime.error().message)));
    // The calling thread blocks here until the loop returns. The runtime is a local declared
    // before the call, so it outlives the coroutine running on it.
    return async::block_on(**runtime, serve_stdio(std::move(config)));
}

}  // namespace vantiro::mcp
