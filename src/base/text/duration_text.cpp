// Display form of a duration: "30s", "1.5s", "250ms", "10µs", "100ns".
#include "base/text/number_text.hpp"

#include <cstdint>

namespace vantiro::base {
namespace {

// `whole` units plus `frac` / `unit` of one, `unit` a power of ten; the
// fraction is written exactly, without trailing zeros.
void append_decimal(std::string& out, std::uint64_t whole, std::uint64_t frac, std::uint64_t unit,
                    const char* suffix) {
    append_integer(out, whole);
    if (frac != 0) {
        out += '.';
        for (std::uint64_t div = unit / 10; frac != 0 && div != 0; div /= 10) {
            out += static_cast<char>('0' + frac / div);
            frac %= div;
        }
    }
    out += suffix;
}

}  // namespace

void append_duration_text(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
    constexpr std::uint64_t k_s = 1'000'000'000, k_ms = 1'000'000, k_us = 1'000;
    if (secs > 0) {
        append_decimal(out, secs, nanos, k_s, "s");
    } else if (nanos >= k_ms) {
        append_decimal(out, nanos / k_ms, nanos % k_ms, k_ms, "ms");
    } else if (nanos >= k_us) {
        append_decimal(out, nanos / k_us, nanos % k_us, k_us, "\u00b5s");
    } else {
        append_integer(out, nanos);
        out += "ns";
    }
}

std::string format_duration(std::chrono::nanoseconds d) {
    std::string out;
    const std::int64_t count = d.count();
    // Negative durations (not produced by the engine) show the magnitude
    // after a minus sign.
    std::uint64_t ns = static_cast<std::uint64_t>(count);
    if (count < 0) {
        out += '-';
        ns = 0 - ns;
    }
    append_duration_text(out, ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u));
    return out;
}

}  // namespace vantiro::base
