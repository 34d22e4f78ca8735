#pragma once
// The outbound address guard: whether an address or host name that a user,
// a configuration or a remote document supplies points into space an
// outbound request must not reach (private networks, loopback, link-local,
// shared carrier space, benchmarking space, multicast, broadcast). Pure
// functions; callers add their own scheme, metadata-host and allow-list
// rules. The HTTP client applies the classifier again to the address it
// actually connects to.
#include <optional>
#include <string_view>

#include "base/http/ip_address.hpp"

namespace vantiro::base::http {

// True when the address is blocked. IPv4-mapped, NAT64 (64:ff9b::/96) and
// IPv4-translated IPv6 addresses are judged by the IPv4 address they carry.
bool is_private_or_reserved_ip(const IpAddress& ip, bool allow_loopback);

// Strips every leading "[" and trailing "]", then reads strict dotted-decimal
// IPv4 or standard IPv6. Anything else is no address.
std::optional<IpAddress> parse_host_ip(std::string_view host);

// After ASCII lower-casing and dropping one trailing dot: "localhost" or a
// name ending in ".localhost".
bool is_localhost_name(std::string_view host);

// The address a resolver would take the host text for: the strict forms
// above, and also every numeric IPv4 spelling the system resolver accepts
// ("2130706433", "0x7f.1", "0177.0.0.1", "127.1"), with one trailing dot
// ignored.
std::optional<IpAddress> host_as_resolved_ip(std::string_view host);

// Blocked address (any numeric spelling) or localhost name; loopback refused.
bool is_blocked_host(std::string_view host);
// Blocked address with loopback allowed; names are never blocked here.
bool is_blocked_host_allowing_loopback(std::string_view host);

}  // namespace vantiro::base::http
