#pragma once
// IP addresses as values, with their text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantiro::base::http {

struct IpAddress {
    bool v6 = false;
    // IPv4 in the first four bytes; IPv6 in all sixteen; network order.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_of(std::uint32_t host_order);
    std::uint32_t v4() const;
    std::uint16_t group(int i) const { return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); }

    // "1.2.3.4"; IPv6 in the compressed lower-case form ("::1", "64:ff9b::a00:1").
    std::string to_string() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Strict dotted decimal: four parts of one to three digits, each at most
// 255, no leading zeros.
std::optional<IpAddress> parse_ipv4_strict(std::string_view text);
// IPv4 as address parsers of the resolver read it: one to four parts, each
// decimal, octal (leading 0) or hexadecimal (0x); the last part fills the
// remaining bytes ("127.1", "0x7f.1", "2130706433", "0177.0.0.1"). A trailing
// dot is allowed.
std::optional<IpAddress> parse_ipv4_any_form(std::string_view text);
// The standard IPv6 text form (hex groups, at most one "::", an optional
// dotted IPv4 tail); no zone index, no brackets, no port.
std::optional<IpAddress> parse_ipv6(std::string_view text);

}  // namespace vantiro::base::http
