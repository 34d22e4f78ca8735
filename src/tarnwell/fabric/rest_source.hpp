#pragma once
// A REST endpoint as a data source of the fabric: GET of the endpoint's JSON
// document with the source's credentials, HEAD for health and change checks.
//
// Every request goes through the one outbound HTTP client and its address
// guard: host names are resolved and judged by the addresses they resolve
// to, the address actually connected is judged again, and redirects are
// followed here one hop at a time (at most 10), each hop a new guarded
// request. Credentials go only to the origin of the base URL; a redirect to
// another origin is followed without them. Bodies are bounded and every
// request has a time limit.
//
// Without `allow_private_networks` nothing private or reserved is reached:
// connect refuses "localhost" names and private address literals with their
// own messages, and the guard refuses the rest at request time. With it,
// loopback and the private networks (10/8, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7) are reachable, while link-local space (cloud metadata
// among it), multicast and the other reserved blocks stay refused.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnwell/fabric/source_adapter.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"

namespace vantiro::base::http {
class HttpClient;
}

namespace vantiro::tarnwell {

struct RestAuth {
    enum class Kind : std::uint8_t { None, Bearer, ApiKey, Basic };
    Kind kind = Kind::None;
    std::string first;   // token, header name or user name
    std::string second;  // API key or password

    static RestAuth none() { return {}; }
    static RestAuth bearer(std::string token) { return {Kind::Bearer, std::move(token), {}}; }
    static RestAuth api_key(std::string header, std::string key) { return {Kind::ApiKey, std::move(header), std::move(key)}; }
    static RestAuth basic(std::string user, std::string password) {
        return {Kind::Basic, std::move(user), std::move(password)};
    }
};

struct RestSourceOptions {
    // The source name (tenant-scope messages name it).
    std::string name;
    // Base URL; must not be empty.
    std::string url;
    RestAuth auth;
    // Limit of a whole request, redirects included. Default 30 s; a zero
    // limit is treated as 1 ms, never as "no limit".
    std::chrono::milliseconds timeout{30'000};
    // See the header comment. Default false.
    bool allow_private_networks = false;
    // Tenant isolation: a multi-tenant source serves a fetch only when the
    // request URL carries the bound tenant. Default off.
    bool multi_tenant = false;
    std::optional<TenantBinding> tenant_binding;
    // Larger bodies fail the fetch. Default 16 MiB.
    std::size_t max_body_bytes = 16u << 20;
};

class RestSourceAdapter final : public SourceAdapter {
public:
    // Redirect hops followed at most.
    static constexpr int kMaxRedirects = 10;

    // Config "REST source adapter URL cannot be empty" for an empty URL.
    static base::Result<std::shared_ptr<RestSourceAdapter>, TarnWellError> create(RestSourceOptions options);
    ~RestSourceAdapter() override;

    Op<base::Unit> connect() override;
    boost::asio::awaitable<void> disconnect() override;
    Op<bool> health_check() override;
    Op<core::Value> fetch(std::optional<std::string> query) override;
    Op<bool> has_changed() override;
    AdapterState state() const override;
    std::uint8_t kind() const noexcept override { return 0; }

    const RestSourceOptions& options() const noexcept { return options_; }
    // The entity tag has_changed compares with; nothing records one by itself.
    void set_etag(std::optional<std::string> etag);

    // The request URL of a fetch: the base URL, then "&" when it already has
    // a "?" and "?" otherwise, then the query unchanged.
    static std::string request_url(const std::string& base, const std::optional<std::string>& query);

private:
    explicit RestSourceAdapter(RestSourceOptions options) : options_(std::move(options)) {}
    std::shared_ptr<base::http::HttpClient> client() const;

    RestSourceOptions options_;
    mutable std::mutex mutex_;  // guards the three fields below
    AdapterState state_ = AdapterState::Registered;
    std::shared_ptr<base::http::HttpClient> client_;
    std::optional<std::string> etag_;
};

}  // namespace vantiro::tarnwell
