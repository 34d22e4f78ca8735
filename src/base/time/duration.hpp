#pragma once
// A non-negative time span of whole seconds and nanoseconds, as stored in
// records (nanoseconds always below one second once normalised).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vantiro::base {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static Duration from_nanos(unsigned __int128 total) {
        constexpr unsigned __int128 kMax =
            static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) * 1'000'000'000u + 999'999'999u;
        if (total > kMax) total = kMax;
        return Duration{static_cast<std::uint64_t>(total / 1'000'000'000u),
                        static_cast<std::uint32_t>(total % 1'000'000'000u)};
    }
    unsigned __int128 total_nanos() const {
        return static_cast<unsigned __int128>(secs) * 1'000'000'000u + nanos;
    }
    // Saturates at the largest std::chrono::nanoseconds.
    std::chrono::nanoseconds to_chrono() const {
        unsigned __int128 t = total_nanos();
        constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
        return std::chrono::nanoseconds(static_cast<std::int64_t>(t > kMax ? kMax : t));
    }
    static Duration from_chrono(std::chrono::nanoseconds d) {
        return d.count() <= 0 ? Duration{} : from_nanos(static_cast<unsigned __int128>(d.count()));
    }
    // The duration nearest to `seconds` (to the nanosecond, ties to even).
    // Requires a finite `seconds` from 0 to below 2^64.
    static Duration from_seconds(double seconds) noexcept {
        const double whole = std::floor(seconds);
        auto s = static_cast<std::uint64_t>(whole);
        // nearbyint under the default rounding mode: nearest, ties to even.
        auto n = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
        if (n >= 1'000'000'000u) {
            n = 0;
            ++s;
        }
        return Duration{s, static_cast<std::uint32_t>(n)};
    }
    // Seconds plus nanoseconds / 1e9.
    double as_seconds() const noexcept { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

    friend bool operator==(const Duration&, const Duration&) = default;
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace vantiro::base
