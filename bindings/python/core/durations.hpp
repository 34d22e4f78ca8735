#pragma once
// Durations that cross the Python boundary as a float number of seconds.
#include <chrono>
#include <optional>
#include <string>

#include "python/core/classes.hpp"

namespace vantiro::py {

enum class SecondsProblem {
    none,
    not_finite_or_negative,  // NaN, an infinity, or below zero (-0.0 is zero)
    too_big,                 // 2^64 seconds or more
};
SecondsProblem seconds_problem(double seconds) noexcept;

// The duration nearest to `seconds` (to the nanosecond, ties to even); only
// for values whose problem is `none`.
SecondsDuration duration_from_seconds(double seconds) noexcept;
// Seconds plus nanoseconds / 1e9.
double duration_to_seconds(SecondsDuration duration) noexcept;

// The engine's nanosecond form; durations beyond its range (about 292 years)
// become its largest value, which the engine treats as "never".
std::chrono::nanoseconds to_engine_duration(SecondsDuration duration) noexcept;
SecondsDuration from_engine_duration(std::chrono::nanoseconds duration) noexcept;

// Shortest decimal that reads back to the same float: "1", "-0.5", "NaN",
// "inf" (plain form), or "1.0", "1e16", "1e-5" (the form of reprs, which
// always shows a fraction or an exponent).
std::string float_plain_text(double value);
std::string float_repr_text(double value);

}  // namespace vantiro::py
