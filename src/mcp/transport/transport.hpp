#pragma once
// McpTransport: what an MCP client speaks through (a child process over its
// standard streams, an HTTP endpoint, or the event-stream endpoint).
//
// Each transport has one reader that routes replies to their requests by id:
// concurrent requests each get their own reply, whatever order the server
// answers in; messages from the server that answer no request
// (notifications, server requests) are set aside; a reply to a request whose
// caller has given up (its time-out) is dropped. Dropping the last holder
// ends the child process or the connections.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/json_rpc.hpp"

namespace vantiro::async {
template <class T>
class Channel;
class Runtime;
}  // namespace vantiro::async

namespace vantiro::mcp {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Sends one request (JSON text whose id is `id`) and yields the text of
    // the reply with that id, or McpError::timeout_after(timeout) when none
    // came within `timeout` (one too long for the clock: no limit). May be
    // abandoned at any moment; later requests are not disturbed.
    virtual boost::asio::awaitable<McpResult<std::string>> request(JsonRpcId id, std::string message,
                                                                   std::chrono::nanoseconds timeout) = 0;
    // The same request answered on the calling thread, which waits for the
    // reply itself (a thread of no runtime: it may block). Nothing (and
    // nothing sent) when the transport cannot serve it there right now; the
    // caller then uses `request`.
    virtual std::optional<McpResult<std::string>> request_here(const JsonRpcId&, const std::string&,
                                                               std::chrono::nanoseconds) {
        return std::nullopt;
    }
    // Delivers one message that gets no reply (a notification).
    virtual boost::asio::awaitable<McpResult<base::Unit>> notify(std::string message) = 0;
    // The protocol version the handshake agreed on (HTTP sends it along).
    virtual void set_protocol_version(std::string) {}
    // "stdio", "http" or "sse".
    virtual std::string_view kind() const = 0;
    // Messages from the server that answered no request, oldest first; taking
    // them empties the store.
    virtual std::vector<std::string> take_server_messages() = 0;
};

// The routing table shared by a transport's requests and its reader. It
// also times the requests out: one timer per router, armed for the earliest
// deadline, fails the requests whose time has passed, so a request costs no
// timer of its own (with one time-out for all, a new request's deadline is
// never the earliest and arms nothing).
//
// A caller that waits on its own thread (`expect_here`, `wait_here`) is
// woken directly by whoever routes its reply, and, when its request is the
// only one waiting and nobody else is reading the connection, reads it
// itself: the connection's reader loop and such callers take turns, so the
// reply reaches the waiting thread with no hand-off through the runtime.
class ReplyRouter : public std::enable_shared_from_this<ReplyRouter> {
public:
    using Slot = async::Channel<McpResult<std::string>>;
    // How many unrouted server messages are kept (the oldest go first).
    static constexpr std::size_t kKeptServerMessages = 1024;

    // The time-outs run on `runtime`, which the router keeps alive.
    static std::shared_ptr<ReplyRouter> create(std::shared_ptr<async::Runtime> runtime);
    ~ReplyRouter();
    // Registers a request; its reply (or the connection's failure, or its
    // time-out once `timeout` has passed) arrives in the slot. After `close`
    // the slot holds that failure at once.
    std::shared_ptr<Slot> expect(const JsonRpcId& id,
                                 std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());
    void forget(const JsonRpcId& id);
    // Takes one message from the server: a reply goes to its request (or is
    // dropped when nobody waits), anything else is set aside. A reader loop
    // on a runner wakes an awaiting request `as_continuation`; a caller's
    // thread wakes it `later`.
    void route(std::string message, bool from_runner = true);
    // Fails every waiting request and every later one with `error`.
    void close(McpError error);
    std::vector<std::string> take_server_messages();

    // Waits for the slot's reply; the registration is forgotten however the
    // wait ends (also when it is abandoned).
    static boost::asio::awaitable<McpResult<std::string>> wait(std::shared_ptr<ReplyRouter> router, JsonRpcId id,
                                                               std::shared_ptr<Slot> slot);

    // A request whose caller waits on its own thread; its deadline is the
    // caller's to keep (no timer).
    struct HereReply {
        std::condition_variable woken;
        std::optional<McpResult<std::string>> result;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::chrono::nanoseconds timeout{};
    };
    std::shared_ptr<HereReply> expect_here(const JsonRpcId& id, std::chrono::nanoseconds timeout);
    // Blocks until the reply, the connection's failure or the time-out. While
    // its request is the only one and no one else reads the connection, the
    // caller reads it with
    // `read(deadline)`, which waits at most until the deadline for what the
    // server writes and routes it (from_runner false). The registration is
    // forgotten however the wait ends. `resume_loop` runs (outside the lock)
    // when the reader loop waited for the caller's turn to end.
    McpResult<std::string> wait_here(
        const JsonRpcId& id, HereReply& reply,
        const std::function<void(std::optional<std::chrono::steady_clock::time_point>)>& read,
        const std::function<void()>& resume_loop);
    // The reader loop's turns: false when a caller is reading (the loop
    // waits until `resume_loop` is called); a turn taken is ended with
    // `loop_ends_turn`.
    bool loop_takes_turn();
    void loop_ends_turn();

private:
    struct Pending {
        std::string key;
        std::shared_ptr<Slot> slot;
        std::shared_ptr<HereReply> here;  // instead of the slot
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::chrono::nanoseconds timeout{};
    };
    struct Timer;

    explicit ReplyRouter(std::shared_ptr<async::Runtime> runtime);
    void set_aside(std::string message);
    static std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds& timeout);
    // Under the lock: registers `pending` (replacing a request with its id).
    void add_locked(Pending pending);
    // Under the lock: tells the caller that waits on its own thread, when
    // its request is the only one left, that it may read.
    void wake_one_here_locked();
    // Under the lock: the timer is set to fire at `at`.
    void arm(std::chrono::steady_clock::time_point at);
    void sweep(std::uint64_t generation);

    std::shared_ptr<async::Runtime> runtime_;
    std::unique_ptr<Timer> timer_;
    std::mutex mutex_;
    std::vector<Pending> pending_;
    // The deadline the timer is set for, and the count of settings (a firing
    // of an earlier setting finds a later count and does nothing).
    std::optional<std::chrono::steady_clock::time_point> armed_;
    std::uint64_t generation_ = 0;
    std::deque<std::string> server_messages_;
    std::optional<McpError> closed_;
    enum class Turn : std::uint8_t { none, loop, caller };
    Turn turn_ = Turn::none;
    bool loop_waits_ = false;  // the reader loop waits for a caller's turn to end
};

}  // namespace vantiro::mcp
