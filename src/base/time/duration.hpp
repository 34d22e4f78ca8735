#pragma once
// A non-negative time span of whole seconds and nanoseconds, as stored in
// records (nanoseconds always below one second once normalised).
#include <chrono>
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
    friend bool operator==(const Duration&, const Duration&) = default;
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace vantiro::base
