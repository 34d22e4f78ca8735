#pragma once
// Attribute conditions: one attribute of a request compared with a fixed
// value by one of sixteen operators, and the loose equality they share with
// the policy expression language.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace vantiro::enterprise {

enum class AbacOperator : std::uint8_t {
    Equals,
    NotEquals,
    Contains,
    NotContains,
    StartsWith,
    EndsWith,
    GreaterThan,
    GreaterThanOrEqual,
    LessThan,
    LessThanOrEqual,
    InList,
    NotInList,
    RegexMatch,
    Between,
    IsNull,
    IsNotNull,
};

inline constexpr std::array<std::string_view, 16> k_abac_operator_texts{
    "equals",   "not_equals",  "contains",    "not_contains", "starts_with",  "ends_with",
    "greater_than", "greater_than_or_equal", "less_than", "less_than_or_equal", "in_list",
    "not_in_list", "regex_match", "between", "is_null", "is_not_null"};

std::string_view operator_text(AbacOperator op) noexcept;
// Exactly the sixteen texts; anything else is none.
std::optional<AbacOperator> parse_operator(std::string_view text) noexcept;

// Null=Null, Bool=Bool, Integer=Integer exactly, numbers of mixed or float
// kind within 1e-10, Strings byte for byte; every other pair (Bytes, Arrays
// and Objects included) is unequal.
bool values_equal(const core::Value& a, const core::Value& b) noexcept;

// Ordering of two numbers (Integer or Float); unordered for any other pair
// and whenever a NaN takes part.
std::partial_ordering compare_numbers(const core::Value& a, const core::Value& b) noexcept;

// The operator applied to a present attribute value `a` and the condition's
// value `v`. Never fails: mismatches give false (true for the negated
// operators).
bool apply_operator(AbacOperator op, const core::Value& a, const core::Value& v);

struct AbacCondition {
    std::string attribute;
    AbacOperator op = AbacOperator::Equals;
    core::Value value;

    // Looks the attribute up by exact name; a missing attribute satisfies
    // only is_null.
    bool holds(const core::ValueMap& attributes) const;
};

// Patterns come from requests and policies handed in as workflow input, so
// the process-wide cache of compiled patterns is bounded (least recently
// used out) and long patterns are refused; a refused pattern, like one that
// does not compile, never matches.
inline constexpr std::size_t k_regex_cache_capacity = 1024;
inline constexpr std::size_t k_regex_max_pattern_bytes = 4096;

// Unanchored search of `pattern` in `text`; false for a refused or invalid
// pattern.
bool regex_search(std::string_view pattern, std::string_view text);

// Test support: how many patterns have been compiled since process start,
// and how many are cached now.
std::size_t regex_compile_count() noexcept;
std::size_t regex_cache_size() noexcept;

}  // namespace vantiro::enterprise
