/*
 * Judges from an address or from the text of a host whether it points to a private, local or
 * reserved destination. The host checks first try to read the text as an IP address and pass a hit
 * to is_private_or_reserved_ip, which hands IPv6 forms that carry an IPv4 address to the IPv4
 * table. No name is looked up here, so a false result for a name says nothing about the addresses
 * it resolves to.
 */
#include "base/http/address_guard.hpp"

#include <algorithm>
#include <string>

namespace vantiro::base::http {

namespace {

bool blocked_v4(std::uint32_t v, bool allow_loopback) {
    const unsigned a = v >> 24, b = (v >> 16) & 0xff;
    if (allow_loopback && a == 127) return false;
    return a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 198 && (b == 18 || b == 19)) ||
           (a >= 224 && a <= 239) || v == 0xffffffffu;
}

std::uint32_t low32(const IpAddress& ip) {
    return (std::uint32_t{ip.bytes[12]} << 24) | (std::uint32_t{ip.bytes[13]} << 16) |
           (std::uint32_t{ip.bytes[14]} << 8) | ip.bytes[15];
}

std::string_view strip_brackets(std::string_view h) {
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    return h;
}

}  // namespace

bool is_private_or_reserved_ip(const IpAddress& ip, bool allow_loopback) {
    if (!ip.v6) return blocked_v4(ip.v4(), allow_loopback);
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = ip.group(i);
    const bool first80_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    if (first80_zero && g[5] == 0xffff) return blocked_v4(low32(ip), allow_loopback);  // ::ffff:a.b.c.d
    const bool first96_zero = first80_zero && g[5] == 0;
    // Has to come before the final return, where first96_zero would block ::1 as well.
    if (allow_loopback && first96_zero && g[6] == 0 && g[7] == 1) return false;  // ::1
    if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) {
        return blocked_v4(low32(ip), allow_loopback);  // NAT64
    }
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0xffff && g[5] == 0) {
        return blocked_v4(low32(ip), allow_loopback);  // ::ffff:0:a.b.c.d
    }
    // The masks cover fc00::/7 and fe80::/10, and the last comparison covers ff00::/8.
    return first96_zero || (g[0] & 0xfe00) == 0xfc00 || (g[0] & 0xffc0) == 0xfe80 || g[0] >= 0xff00;
}

std::optional<IpAddress> parse_host_ip(std::string_view host) {
    host = strip_brackets(host);
    if (auto v4 = parse_ipv4_strict(host)) return v4;
    return parse_ipv6(host);
}

bool is_localhost_name(std::string_view host) {
    // One trailing dot only marks a name as fully qualified, so "localhost." counts as localhost.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return false;
    std::string l(host);
    std::transform(l.begin(), l.end(), l.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
    return l == "localhost" || l.ends_with(".localhost");
}

std::optional<IpAddress> host_as_resolved_ip(std::string_view host) {
    if (auto ip = parse_host_ip(host)) return ip;
    host = strip_brackets(host);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.back() == '.') return std::nullopt;
    return parse_ipv4_any_form(host);
}

bool is_blocked_host(std::string_view host) {
    if (auto ip = host_as_resolved_ip(host)) return is_private_or_reserved_ip(*ip, false);
    return is_localhost_name(host);
}

// Names, localhost included, give false; only text that reads as an address can be blocked.
bool is_blocked_host_allowing_loopback(std::string_view host) {
    if (auto ip = host_as_resolved_ip(host)) return is_private_or_reserved_ip(*ip, true);
    return false;
}

}  // namespace vantiro::base::http
