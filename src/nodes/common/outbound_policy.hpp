#pragma once
// The one allow-list of the node library's outbound calls. Every node that
// connects to an address taken from workflow data (HTTP, GraphQL, WebSocket,
// scraping, ...) builds its client with this policy: private, loopback,
// link-local and reserved addresses are refused unless listed here.
//
// The setting is the environment variable VANTIRO_OUTBOUND_ALLOW, read when
// a node is created: entries separated by commas or white space, each an
// address ("127.0.0.1", "::1"), an address block ("10.0.0.0/8",
// "fd00::/8") or a host name ("db.internal"; the addresses it resolves to are
// permitted for requests naming it). Empty or unset (the default) lists
// nothing.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/http/http_client.hpp"
#include "base/result.hpp"

namespace vantiro::nodes {

inline constexpr std::string_view kOutboundAllowVariable = "VANTIRO_OUTBOUND_ALLOW";

// The policy of `text` (the setting's syntax); the error names the first
// entry that is neither an address, a block nor a host name.
base::Result<base::http::AddressPolicy, std::string> parse_outbound_allow_list(std::string_view text);

// The policy of the current setting.
base::Result<base::http::AddressPolicy, std::string> outbound_policy();

base::http::IpAddress ip_of(const boost::asio::ip::address& address);

// The addresses of `host` (a name or an address literal, without brackets)
// with `port` that `policy` lets a plain TCP connection reach, in resolver
// order: every address of a host name the policy lists, else the addresses
// the policy permits. Fails with "failed to resolve '<host>': <reason>", or
// with "connection to <address> refused by the outbound address guard" when
// the name resolves only to refused addresses; an empty list means the name
// resolved to none.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> guarded_endpoints(
    std::string host, std::uint16_t port, base::http::AddressPolicy policy);

}  // namespace vantiro::nodes
