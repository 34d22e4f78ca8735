#pragma once
// The outbound HTTP client: libcurl's multi interface driven from an async
// runtime. Every request passes the outbound address guard twice: host names
// are resolved here and only permitted addresses are handed to libcurl, and
// libcurl's socket-open hook checks the address actually connected (also
// after redirects), so a name that resolves or later rebinds into a private
// network cannot be reached. Proxies from the environment are not used. The
// trust store is the file named by SSL_CERT_FILE (and the folder named by
// SSL_CERT_DIR) when set, else the system's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/http/ip_address.hpp"
#include "base/result.hpp"

namespace vantiro::base::http {

// An address block ("10.0.0.0/8", "::1/128"); IPv4-mapped IPv6 addresses
// match IPv4 blocks.
struct IpRange {
    IpAddress base;
    unsigned prefix = 0;

    bool contains(const IpAddress& ip) const;
    // "a.b.c.d", "a.b.c.d/n", an IPv6 address with or without "/n"; nothing
    // for any other text or a prefix beyond the family's width.
    static std::optional<IpRange> parse(std::string_view text);
};

// Which addresses a client may connect to.
struct AddressPolicy {
    // Loopback addresses (127.0.0.0/8, ::1) permitted. Default false.
    bool allow_loopback = false;
    // Every private and reserved address permitted (local deployments). Default false.
    bool allow_private = false;
    // Addresses permitted whatever the classifier says. Default empty.
    std::vector<IpAddress> allowed{};
    // Address blocks permitted whatever the classifier says. Default empty.
    std::vector<IpRange> allowed_ranges{};
    // Host names (lower case, no trailing dot) whose resolved addresses are
    // permitted for requests naming them. A redirect to another name is
    // judged by its address alone. Default empty.
    std::vector<std::string> allowed_hosts{};

    bool permits(const IpAddress& ip) const;
    bool lists_host(std::string_view host) const;
};

struct HttpClientOptions {
    // Limit of each whole request, redirects included. Default 30 s.
    std::chrono::milliseconds timeout{30'000};
    // Limit of each connection attempt. Default 10 s.
    std::chrono::milliseconds connect_timeout{10'000};
    // Whether 3xx answers are followed (at most max_redirects). Default false.
    bool follow_redirects = false;
    long max_redirects = 5;
    // Larger response bodies fail the request. Default 16 MiB.
    std::size_t max_response_bytes = 16u << 20;
    AddressPolicy policy;
    std::string user_agent = "vantiro";
    // Whether a request runs on the io_context of the coroutine that sends
    // it (when that is an io_context), so that a lone request crosses no
    // thread; otherwise every request runs on the client's runtime, whose
    // own thread suits many requests in flight at once. With it, a request
    // sent while no other one of the client is in flight on that context,
    // from a thread that may block briefly (async::wait_in_place), is driven
    // by that thread itself until its answer comes or the thread's time runs
    // out; the reactor carries on from there. Default false.
    bool on_caller_context = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response
    std::string body;
    std::string url;  // after redirects
};

struct HttpError {
    enum class Kind : std::uint8_t { InvalidUrl, Blocked, Resolve, Timeout, TooLarge, Transport };
    Kind kind;
    std::string message;
};

using HttpOutcome = Result<HttpResponse, HttpError>;

class HttpClient {
public:
    struct Impl;
    // The library's error text when libcurl cannot be set up.
    static Result<std::shared_ptr<HttpClient>, std::string> create(std::shared_ptr<async::Runtime> runtime,
                                                                   HttpClientOptions options = {});
    ~HttpClient();

    boost::asio::awaitable<HttpOutcome> send(HttpRequest request);
    // For a thread outside the runtime (tests, tools).
    HttpOutcome send_blocking(HttpRequest request);

    const HttpClientOptions& options() const;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantiro::base::http
