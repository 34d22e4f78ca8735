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
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/json_rpc.hpp"

namespace vantiro::async {
template <class T>
class Channel;
}

namespace vantiro::mcp {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Sends one request (JSON text whose id is `id`) and yields the text of
    // the reply with that id. May be abandoned at any moment (a time-out);
    // later requests are not disturbed.
    virtual boost::asio::awaitable<McpResult<std::string>> request(JsonRpcId id, std::string message) = 0;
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

// The routing table shared by a transport's requests and its reader.
class ReplyRouter {
public:
    using Slot = async::Channel<McpResult<std::string>>;
    // How many unrouted server messages are kept (the oldest go first).
    static constexpr std::size_t kKeptServerMessages = 1024;

    ReplyRouter();
    ~ReplyRouter();
    // Registers a request; its reply (or the connection's failure) arrives
    // in the slot. After `close` the slot holds that failure at once.
    std::shared_ptr<Slot> expect(const JsonRpcId& id);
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
    void set_aside(std::string message);

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> pending_;
    std::deque<std::string> server_messages_;
    std::optional<McpError> closed_;
};

}  // namespace vantiro::mcp
