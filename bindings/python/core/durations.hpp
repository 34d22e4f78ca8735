#pragma once
// Durations that cross the Python boundary as a float number of seconds
// (base::Duration::from_seconds / as_seconds convert the accepted ones).
namespace vantiro::py {

enum class SecondsProblem {
    none,
    not_finite_or_negative,  // NaN, an infinity, or below zero (-0.0 is zero)
    too_big,                 // 2^64 seconds or more
};
SecondsProblem seconds_problem(double seconds) noexcept;

}  // namespace vantiro::py
