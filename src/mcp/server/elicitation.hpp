#pragma once
// ElicitationSystem: server-to-client questions. `request_input` sends an
// "elicitation/create" request through the bound transport and waits for
// the answer, which arrives out of band (`provide_input`, normally from the
// client's "elicitation/result"), a cancellation, a transport change or the
// time-out. Shared by reference count between the server core and the
// Python class.
//
// Every pending request lives in a sharded table from its id (a UUID v4
// text) to its one-shot reply slot; exactly one party removes an entry and
// so owns the right to answer it. The transport slot sits behind a
// reader-writer lock that is held only to swap or copy the transport.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/json_rpc.hpp"

namespace vantiro::mcp {

// Where "elicitation/create" requests are handed over.
class ElicitationTransport {
public:
    virtual ~ElicitationTransport() = default;
    virtual boost::asio::awaitable<McpResult<base::Unit>> send(JsonRpcRequest request) = 0;
};

class ElicitationSystem : public std::enable_shared_from_this<ElicitationSystem> {
public:
    static std::shared_ptr<ElicitationSystem> create(std::shared_ptr<ElicitationTransport> transport = nullptr);
    ~ElicitationSystem();

    // Sends one request and waits for its outcome. The time-out starts once
    // the send has finished; a content already delivered when it passes
    // still counts.
    boost::asio::awaitable<McpResult<JsonValue>> request_input(std::string prompt, std::optional<JsonValue> schema,
                                                               std::chrono::nanoseconds timeout);
    // True when a waiting request received the content.
    bool provide_input(std::string_view request_id, JsonValue content);
    // True when a waiting request was failed with RequestCancelled.
    bool cancel_request(std::string_view request_id, std::string reason);
    // Both fail every pending request with TransportRebound first.
    void bind_transport(std::shared_ptr<ElicitationTransport> transport);
    void unbind_transport();
    bool is_transport_bound() const;
    std::size_t pending_count() const;

private:
    struct State;
    ElicitationSystem();
    std::size_t drain(bool rebind);
    std::unique_ptr<State> state_;
};

// The top-level check of an answer against its schema: "type" and
// "required" only. Nothing when it passes, else the failure text.
std::optional<std::string> check_against_schema(const JsonValue& schema, const JsonValue& value);

}  // namespace vantiro::mcp
