#pragma once
// RetryPolicy: whether a failed task attempt is tried again, and after how
// long. Stored with its task as whitespace-free JSON
// ({"max_retries":3,"backoff":{"kind":"exponential","base":{"secs":2,"nanos":0},
// "cap":{"secs":60,"nanos":0}},"retry_on":{"kind":"any"}}); the reader also
// takes members in any order, the array forms, and skips unknown members.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json/duration_codec.hpp"
#include "base/json/record.hpp"
#include "base/json/tagged.hpp"
#include "base/result.hpp"
#include "base/time/duration.hpp"

namespace vantiro::core {

namespace backoff {
struct Fixed {
    base::Duration delay;
    friend bool operator==(const Fixed&, const Fixed&) = default;
    static constexpr std::string_view json_enum = "Backoff";
    static constexpr std::string_view json_name = "Fixed";
    static constexpr auto json_fields() { return std::tuple{base::json::field("delay", &Fixed::delay)}; }
};
struct Exponential {
    base::Duration base;
    base::Duration cap;
    friend bool operator==(const Exponential&, const Exponential&) = default;
    static constexpr std::string_view json_enum = "Backoff";
    static constexpr std::string_view json_name = "Exponential";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("base", &Exponential::base), base::json::field("cap", &Exponential::cap)};
    }
};
struct Linear {
    base::Duration increment;
    base::Duration cap;
    friend bool operator==(const Linear&, const Linear&) = default;
    static constexpr std::string_view json_enum = "Backoff";
    static constexpr std::string_view json_name = "Linear";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("increment", &Linear::increment), base::json::field("cap", &Linear::cap)};
    }
};
}  // namespace backoff

struct Backoff {
    std::variant<backoff::Fixed, backoff::Exponential, backoff::Linear> value;
    friend bool operator==(const Backoff&, const Backoff&) = default;
    static constexpr std::string_view json_enum_name = "Backoff";
    static constexpr std::string_view json_tag = "kind";
    static constexpr std::array<std::string_view, 3> json_variants{"fixed", "exponential", "linear"};

    // Zero for attempt 0; fixed: the delay; linear: increment × n, at most
    // cap; exponential: base × 2^min(n-1, 31), at most cap. Exact in
    // nanoseconds.
    base::Duration delay_for_attempt(std::uint32_t attempt) const;
};

namespace retry_filter {
struct Any {
    friend bool operator==(const Any&, const Any&) = default;
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "Any";
    static constexpr auto json_fields() { return std::tuple{}; }
};
struct Never {
    friend bool operator==(const Never&, const Never&) = default;
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "Never";
    static constexpr auto json_fields() { return std::tuple{}; }
};
struct OnSubstring {
    std::string needle;
    friend bool operator==(const OnSubstring&, const OnSubstring&) = default;
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "OnSubstring";
    static constexpr auto json_fields() { return std::tuple{base::json::field("needle", &OnSubstring::needle)}; }
};
}  // namespace retry_filter

struct RetryFilter {
    std::variant<retry_filter::Any, retry_filter::Never, retry_filter::OnSubstring> value;
    friend bool operator==(const RetryFilter&, const RetryFilter&) = default;
    static constexpr std::string_view json_enum_name = "RetryFilter";
    static constexpr std::string_view json_tag = "kind";
    static constexpr std::array<std::string_view, 3> json_variants{"any", "never", "on_substring"};

    // Any: always; Never: never; OnSubstring: the needle occurs in `error`
    // byte for byte (an empty needle occurs everywhere).
    bool matches(std::string_view error) const;
};

struct RetryPolicy {
    std::uint32_t max_retries = 0;
    Backoff backoff;
    RetryFilter retry_on;
    friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
    static constexpr std::string_view json_name = "RetryPolicy";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("max_retries", &RetryPolicy::max_retries),
                          base::json::field("backoff", &RetryPolicy::backoff),
                          base::json::field("retry_on", &RetryPolicy::retry_on)};
    }

    std::string serialize() const;
    // The reader's message with " at line {} column {}".
    static base::Result<RetryPolicy, std::string> deserialize(std::string_view text);

    // attempt <= max_retries and the filter matches.
    bool allows_retry(std::uint32_t attempt, std::string_view error) const;
};

}  // namespace vantiro::core
