/*
 * Converts IP addresses between their bytes and text, network byte order throughout. IPv4 text has
 * two readers: one takes four plain decimal parts only, the other also takes hexadecimal, octal
 * and shortened forms, folds them into one 32-bit number and builds the address from that. The
 * IPv6 reader fills eight 16-bit groups, hands a dotted tail to the strict IPv4 reader, and moves
 * the groups after "::" to the end before writing bytes. Text that does not parse completely
 * yields nullopt. No state is kept between calls.
 */
#include "base/http/ip_address.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantiro::base::http {

IpAddress IpAddress::v4_of(std::uint32_t v) {
    IpAddress a;
    a.bytes[0] = static_cast<std::uint8_t>(v >> 24);
    a.bytes[1] = static_cast<std::uint8_t>(v >> 16);
    a.bytes[2] = static_cast<std::uint8_t>(v >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(v);
    return a;
}

std::uint32_t IpAddress::v4() const {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::string IpAddress::to_string() const {
    if (!v6) {
        // Made by hand: every request to an address URL prints its host,
        // and formatting four numbers costs several times the rest.
        char text[15];
        char* end = text;
        for (int i = 0; i < 4; ++i) {
            const unsigned octet = bytes[i];
            if (i) *end++ = '.';
            if (octet >= 100) *end++ = static_cast<char>('0' + octet / 100);
            // Tested on the whole octet, so that 105 keeps its middle zero.
            if (octet >= 10) *end++ = static_cast<char>('0' + octet / 10 % 10);
            *end++ = static_cast<char>('0' + octet % 10);
        }
        return std::string(text, end);
    }
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (group(i) != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && group(j) == 0) ++j;
        // Strictly greater, so the first of equal runs stays chosen.
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    // A single zero group is printed as "0", not shortened.
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // After an earlier group its ':' is already written, so one more completes "::"; only
            // a run at the start needs both. The loop's own ++i steps over the last group of the
            // run.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        fmt::format_to(std::back_inserter(out), "{:x}", group(i));
        if (i < 7) out += ':';
    }
    return out;
}

std::optional<IpAddress> parse_ipv4_strict(std::string_view t) {
    IpAddress a;
    for (int part = 0; part < 4; ++part) {
        std::size_t n = 0;
        unsigned v = 0;
        while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') v = v * 10 + static_cast<unsigned>(t[n++] - '0');
        // Up to four digits are read so that a fourth one is seen and refused here. A leading zero
        // is refused too: "0" passes, "010" does not, as other readers could take it for octal 8.
        if (n == 0 || n > 3 || v > 255 || (n > 1 && t[0] == '0')) return std::nullopt;
        a.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
        t.remove_prefix(n);
        if (part < 3) {
            if (t.empty() || t[0] != '.') return std::nullopt;
            t.remove_prefix(1);
        }
    }
    if (!t.empty()) return std::nullopt;
    return a;
}

namespace {

// One part of the any-form IPv4 text; nullopt when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
    if (p.empty()) return std::nullopt;
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        // "0x" with no digits after it leaves an empty text and reads as 0.
        p.remove_prefix(2);
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : p) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // The cap is just under 2^40: another digit in base 16 still fits 64 bits, and the value
        // remains above the 32-bit limit the caller checks.
        if (v > 0xffffffffull * 256) v = 0xffffffffull * 256;  // stays out of range, never wraps
    }
    return v;
}

}  // namespace

std::optional<IpAddress> parse_ipv4_any_form(std::string_view t) {
    // At most four parts count, and a trailing empty one is dropped: a
    // sixth part can never make an address.
    std::string_view parts[5];
    std::size_t count = 0;
    while (true) {
        if (count == 5) return std::nullopt;
        const auto dot = t.find('.');
        parts[count++] = t.substr(0, dot);
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    // "1.2.3.4." has five parts here and becomes four. Empty text keeps its single empty part,
    // which ipv4_number refuses.
    if (count > 1 && parts[count - 1].empty()) --count;
    if (count > 4) return std::nullopt;
    std::uint64_t nums[4] = {};
    for (std::size_t i = 0; i < count; ++i) {
        auto n = ipv4_number(parts[i]);
        if (!n) return std::nullopt;
        nums[i] = *n;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (nums[i] > 255) return std::nullopt;
    }
    // The last part fills all the bytes the earlier ones leave: 32 bits for one part, 8 for four.
    // In "127.1" it may use 24 bits, giving 127.0.0.1.
    const unsigned rest_bits = 8 * static_cast<unsigned>(5 - count);
    if (rest_bits < 64 && nums[count - 1] >= (std::uint64_t{1} << rest_bits)) return std::nullopt;
    std::uint64_t v = nums[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) v += nums[i] << (8 * (3 - i));
    return IpAddress::v4_of(static_cast<std::uint32_t>(v));
}

std::optional<IpAddress> parse_ipv6(std::string_view t) {
    std::uint16_t g[8] = {};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    // Reads past the end give '\0', which is neither a digit nor a separator, so the lookahead
    // below needs no length checks.
    auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        i = 2;
        // "::" takes up one zero group itself, and compress is the index of the first group after
        // it.
        compress = ++piece;
    }
    while (i < t.size()) {
        if (piece == 8) return std::nullopt;
        if (t[i] == ':') {
            if (compress != -1) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int len = 0;
        while (len < 4 && hex(at(i)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex(at(i)));
            ++i;
            ++len;
        }
        if (at(i) == '.') {
            // Dotted IPv4 tail, strict dotted decimal.
            if (len == 0 || piece > 6) return std::nullopt;
            // The digits just read as hexadecimal belong to the first octet, so step back and read
            // them again as decimal. The strict reader must use up the rest of the text.
            i -= static_cast<std::size_t>(len);
            auto v4 = parse_ipv4_strict(t.substr(i));
            if (!v4) return std::nullopt;
            g[piece++] = static_cast<std::uint16_t>((v4->bytes[0] << 8) | v4->bytes[1]);
            g[piece++] = static_cast<std::uint16_t>((v4->bytes[2] << 8) | v4->bytes[3]);
            i = t.size();
            break;
        }
        if (len == 0) return std::nullopt;
        if (at(i) == ':') {
            ++i;
            // A single ':' at the end is refused; in "1::" the second ':' is still ahead and the
            // loop takes it.
            if (i >= t.size()) return std::nullopt;
        } else if (i < t.size()) {
            return std::nullopt;
        }
        g[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the groups after "::" to the end, last one first, swapping zeros into the gap. For
        // "::1", compress is 1 and piece 2, so one swap takes g[1] to g[7].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(g[piece], g[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight groups must be written out.
        return std::nullopt;
    }
    IpAddress a;
    a.v6 = true;
    for (int k = 0; k < 8; ++k) {
        a.bytes[static_cast<std::size_t>(2 * k)] = static_cast<std::uint8_t>(g[k] >> 8);
        a.bytes[static_cast<std::size_t>(2 * k + 1)] = static_cast<std::uint8_t>(g[k]);
    }
    return a;
}

}  // namespace vantiro::base::http
