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
#include <cstdint>
#include <deque>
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
    // dropped when nobody waits), anything else is set aside.
    void route(std::string message);
    // Fails every waiting request and every later one with `error`.
    void close(McpError error);
    std::vector<std::string> take_server_messages();

    // Waits for the slot's reply; the registration is forgotten however the
    // wait ends (also when it is abandoned).
    static boost::asio::awaitable<McpResult<std::string>> wait(std::shared_ptr<ReplyRouter> router, JsonRpcId id,
                                                               std::shared_ptr<Slot> slot);

private:
    struct Pending {
        std::string key;
        std::shared_ptr<Slot> slot;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::chrono::nanoseconds timeout{};
    };
    struct Timer;

    explicit ReplyRouter(std::shared_ptr<async::Runtime> runtime);
    void set_aside(std::string message);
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
};

}  // namespace vantiro::mcp
