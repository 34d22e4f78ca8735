#pragma once
// Deadlines on the monotonic clock: a time point some duration after
// another, ending at the clock's last time point instead of overflowing (a
// limit of "292 years" or nanoseconds::max() means "never").
#include <chrono>

namespace vantiro::base {

// `from` plus `d`, or the clock's last time point when the sum lies at or
// beyond it.
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point from,
                                                                 std::chrono::nanoseconds d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto step = std::chrono::duration_cast<Clock::duration>(d);
    if (step >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + step;
}

// The same from now.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) noexcept {
    return saturating_deadline(std::chrono::steady_clock::now(), d);
}

}  // namespace vantiro::base
