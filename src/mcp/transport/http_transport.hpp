#pragma once
// The HTTP client transports (Streamable HTTP). Each message is POSTed as
// "application/json" with "Accept: application/json, text/event-stream" to
// the endpoint (HTTP form) or to "{base}/message" (SSE form). The answer is
// a JSON body or an event stream, read up to the reply with the request's
// id; notifications in the stream are set aside. The server's
// "Mcp-Session-Id" goes back on every later request, and after the handshake
// so does "MCP-Protocol-Version". A notification is done once the server
// accepts it (202).
//
// Connections go through the shared HTTP client and its address guard: names
// are resolved and private, loopback and reserved addresses refused (unless
// the policy allows them), so a name that resolves into a private network
// cannot be reached even after the URL check passed.
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/http/http_client.hpp"
#include "base/http/url.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {

// The URL check of both factories: WHATWG parsing, http or https, a host,
// and no private, reserved or loopback address nor localhost name (looking
// only at the text; the guard checks resolved names).
McpResult<base::http::Url> check_mcp_url(std::string_view text);
// The same, except that an address the policy permits, or a name it lists,
// is not refused for its text.
McpResult<base::http::Url> check_mcp_url(std::string_view text, const base::http::AddressPolicy& policy);

class HttpClientTransport final : public McpTransport {
public:
    struct State;
    enum class Form { Http, Sse };

    // `target` is the endpoint (Http) or the base URL (Sse; trailing "/"
    // removed). `policy` says which addresses the client may connect to.
    static McpResult<std::shared_ptr<HttpClientTransport>> create(std::shared_ptr<async::Runtime> runtime,
                                                                  std::string target, Form form,
                                                                  base::http::AddressPolicy policy = {});
    ~HttpClientTransport() override;

    boost::asio::awaitable<McpResult<std::string>> request(JsonRpcId id, std::string message,
                                                           std::chrono::nanoseconds timeout) override;
    boost::asio::awaitable<McpResult<base::Unit>> notify(std::string message) override;
    void set_protocol_version(std::string version) override;
    std::string_view kind() const override;
    std::vector<std::string> take_server_messages() override;
    // The endpoint (Http) or base (Sse).
    const std::string& target() const;

private:
    explicit HttpClientTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// "404 Not Found": the status and its reason phrase.
std::string status_text(long status);

}  // namespace vantiro::mcp
