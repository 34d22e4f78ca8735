#pragma once
// URLs parsed by the WHATWG URL rules (absolute URLs; no base URL).
//
// Hosts of special schemes (http, https, ws, wss, ftp, file) are
// percent-decoded, mapped to ASCII by IDNA (UTS #46, non-transitional, via
// libidn2) and, when they end in a number, read as IPv4 in every numeric
// form ("2130706433", "0x7f.1", "0177.0.0.1", "127.1" are all 127.0.0.1),
// so the host text a caller sees is the one a connection would use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/ip_address.hpp"
#include "base/result.hpp"

namespace vantiro::base::http {

struct Url {
    enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    HostKind host_kind = HostKind::None;
    std::string host;      // serialised: "example.com", "127.0.0.1", "[::1]"
    std::optional<IpAddress> ip;  // for Ipv4 / Ipv6 hosts
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;      // serialised path ("/a/b"), or the opaque path
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The port to connect to: the given one or the scheme's default.
    std::optional<std::uint16_t> port_or_default() const;
    std::string href() const;
};

// The error texts: "relative URL without a base", "empty host",
// "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character".
Result<Url, std::string> parse_url(std::string_view input);

// Default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vantiro::base::http
