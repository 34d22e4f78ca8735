#pragma once
// Text forms of numbers and durations shared by the whole engine.
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantiro::base {

// The decimal digits of an integer, with a minus sign when negative.
template <std::integral I>
void append_integer(std::string& out, I v) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// JSON form of a finite double: shortest digits that read back as the same
// double; positional notation for decimal exponents -5..15 ("0.00001",
// "123.456", "3.0", "1000000000000000.0", "0.0", "-0.0"), scientific
// otherwise ("1e16", "1.5e-7", "-2.5e300"). Always has a point or an exponent.
// Precondition: std::isfinite(v).
void append_json_float(std::string& out, double v);

// Debug form of a double (reprs, debug texts): "NaN", "inf", "-inf"; the
// JSON layout, except that exponents below -4 already take the exponent form
// ("0.0001", "1e-5", "1.0", "1e16").
void append_debug_float(std::string& out, double v);
std::string debug_float_text(double v);

// Display text of a float value: "NaN", "Infinity", "-Infinity"; integral
// finite values (saturating i64 round trip) with exactly one decimal ("3.0",
// "-0.0", "9223372036854775807.0"); every other finite value as the shortest
// round-trip digits in positional notation, never with an exponent
// ("0.0000001", "100000000000000000000").
void append_value_float_text(std::string& out, double v);
std::string value_float_text(double v);

// Shortest round-trip decimal of a double in plain positional notation,
// without forcing a decimal point ("1", "0.5", "100000000000000000000");
// "NaN", "inf", "-inf" for the values without digits.
void append_plain_float(std::string& out, double v);
std::string plain_float_text(double v);

// Display form of a duration: the largest unit among s, ms, µs, ns in which it
// is at least 1, with the rest as a decimal fraction without trailing zeros
// ("30s", "1.5s", "250ms", "10µs", "100ns", "0ns").
std::string format_duration(std::chrono::nanoseconds d);
// The same form for a span of whole seconds and nanoseconds (below 10^9).
void append_duration_text(std::string& out, std::uint64_t secs, std::uint32_t nanos);

}  // namespace vantiro::base
