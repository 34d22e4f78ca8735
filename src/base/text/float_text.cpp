// Text forms of doubles: the JSON layout, the debug form, the value display
// form and the plain positional form. All start from the shortest round-trip digits
// produced by std::to_chars and lay them out here.
#include "base/text/number_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vantiro::base {
namespace {

// Shortest round-trip decimal of |v|: value = d1.d2...dn x 10^exponent.
struct ShortestDigits {
    char digits[32];
    int count = 0;
    int exponent = 0;
};

ShortestDigits shortest_digits(double v) {
    ShortestDigits s;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    assert(res.ec == std::errc{});
    // Layout: d[.ddd]e(+|-)xx
    const char* p = buf;
    const char* end = res.ptr;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') s.digits[s.count++] = *p;
    }
    assert(p != end);
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = (*p == '-');
        ++p;
    }
    int e = 0;
    for (; p != end; ++p) e = e * 10 + (*p - '0');
    s.exponent = neg ? -e : e;
    return s;
}

// Positional layout of the shortest digits. `force_point` appends ".0" when
// the digits end at or before the decimal point.
void append_positional(std::string& out, const ShortestDigits& s, bool force_point) {
    const int n = s.count;
    const int e = s.exponent;
    if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out.append(s.digits, static_cast<std::size_t>(n));
    } else if (n > e + 1) {
        out.append(s.digits, static_cast<std::size_t>(e + 1));
        out += '.';
        out.append(s.digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
        out.append(s.digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        if (force_point) out += ".0";
    }
}

// Positional for decimal exponents from `min_positional` to 15, with a point
// or a ".0"; otherwise "d[.ddd]e[-]x".
void append_shortest_with_point(std::string& out, double v, int min_positional) {
    if (std::signbit(v)) out += '-';
    const ShortestDigits s = shortest_digits(v);
    if (v == 0 || (s.exponent >= min_positional && s.exponent <= 15)) {
        append_positional(out, s, /*force_point=*/true);
        return;
    }
    out += s.digits[0];
    if (s.count > 1) {
        out += '.';
        out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
    }
    out += 'e';
    append_integer(out, s.exponent);
}

// "NaN", "inf", "-inf" for the values without digits; false for the others.
bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        return false;
    }
    return true;
}

}  // namespace

void append_json_float(std::string& out, double v) {
    assert(std::isfinite(v));
    append_shortest_with_point(out, v, -5);
}

void append_debug_float(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    append_shortest_with_point(out, v, -4);
}

void append_value_float_text(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Integral test: truncate toward zero with saturation to i64, convert
    // back, compare.
    constexpr double two63 = 9223372036854775808.0;
    std::int64_t i;
    if (v >= two63) {
        i = std::numeric_limits<std::int64_t>::max();
    } else if (v <= -two63) {
        i = std::numeric_limits<std::int64_t>::min();
    } else {
        i = static_cast<std::int64_t>(v);
    }
    if (static_cast<double>(i) == v) {
        // Exact integer value with one decimal. The only integral value whose
        // exact digits differ from `i` is 2^63 (i saturated to 2^63 - 1).
        if (v >= two63) {
            out += "9223372036854775808.0";
        } else {
            if (i == 0 && std::signbit(v)) out += '-';
            append_integer(out, i);
            out += ".0";
        }
        return;
    }
    if (std::signbit(v)) out += '-';
    append_positional(out, shortest_digits(v), /*force_point=*/false);
}

std::string value_float_text(double v) {
    std::string out;
    append_value_float_text(out, v);
    return out;
}

void append_plain_float(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    if (std::signbit(v)) out += '-';
    append_positional(out, shortest_digits(v), /*force_point=*/false);
}

std::string debug_float_text(double v) {
    std::string out;
    append_debug_float(out, v);
    return out;
}

std::string plain_float_text(double v) {
    std::string out;
    append_plain_float(out, v);
    return out;
}

}  // namespace vantiro::base
