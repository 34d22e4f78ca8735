/*
 * Implements the comparisons behind attribute conditions. A condition looks up its attribute,
 * settles the missing case itself and passes a present value to apply_operator, which builds on
 * values_equal, compare_numbers and regex_search. Mismatched kinds lead to a plain false or true
 * instead of an error. Compiled patterns are shared by the whole process through one cache.
 */
#include "enterprise/abac/operators.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "base/regex/pattern_cache.hpp"

namespace vantiro::enterprise {

using core::Value;
using core::ValueKind;

// The enum value is the index into the text table, and parse_operator casts the index back, so
// table and enum must keep the same order.
std::string_view operator_text(AbacOperator op) noexcept {
    return k_abac_operator_texts[static_cast<std::size_t>(op)];
}

std::optional<AbacOperator> parse_operator(std::string_view text) noexcept {
    for (std::size_t i = 0; i < k_abac_operator_texts.size(); ++i) {
        if (k_abac_operator_texts[i] == text) return static_cast<AbacOperator>(i);
    }
    return std::nullopt;
}

namespace {

bool is_number(const Value& v) noexcept { return v.is_int() || v.is_float(); }
// The caller must have checked is_number first, since anything but an integer is read as a float.
double as_double(const Value& v) noexcept {
    return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float();
}

bool array_has_equal(const Value& array, const Value& needle) noexcept {
    for (const Value& e : array.as_array()) {
        if (values_equal(e, needle)) return true;
    }
    return false;
}

}  // namespace

bool values_equal(const Value& a, const Value& b) noexcept {
    if (is_number(a) && is_number(b)) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        // The tolerance absorbs rounding: 0.1 + 0.2 differs from 0.3 by about 5.6e-17 and still
        // counts as equal. A NaN makes the comparison false, so it equals nothing.
        return std::fabs(as_double(a) - as_double(b)) < 1e-10;
    }
    // From here on both values have the same kind, so the accessors below fit both sides.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::Null: return true;
        case ValueKind::Bool: return a.as_bool() == b.as_bool();
        case ValueKind::String: return a.as_string() == b.as_string();
        default: return false;
    }
}

std::partial_ordering compare_numbers(const Value& a, const Value& b) noexcept {
    if (!is_number(a) || !is_number(b)) return std::partial_ordering::unordered;
    if (a.is_int() && b.is_int()) return a.as_int() <=> b.as_int();
    // There is no tolerance here, unlike in values_equal: 0.1 + 0.2 is greater than 0.3 in this
    // ordering.
    return as_double(a) <=> as_double(b);
}

bool apply_operator(AbacOperator op, const Value& a, const Value& v) {
    switch (op) {
        case AbacOperator::Equals: return values_equal(a, v);
        case AbacOperator::NotEquals: return !values_equal(a, v);
        // On an array this looks for an equal element, on a string for a substring; the number 1
        // is therefore found in an array holding 1.0.
        case AbacOperator::Contains:
            if (a.is_array()) return array_has_equal(a, v);
            if (a.is_string() && v.is_string()) return a.as_string().find(v.as_string()) != std::string_view::npos;
            return false;
        case AbacOperator::NotContains:
            if (a.is_array()) return !array_has_equal(a, v);
            if (a.is_string() && v.is_string()) return a.as_string().find(v.as_string()) == std::string_view::npos;
            return true;
        case AbacOperator::StartsWith:
            return a.is_string() && v.is_string() && a.as_string().starts_with(v.as_string());
        case AbacOperator::EndsWith:
            return a.is_string() && v.is_string() && a.as_string().ends_with(v.as_string());
        case AbacOperator::GreaterThan: return compare_numbers(a, v) == std::partial_ordering::greater;
        // An unordered result, from a non-number or a NaN, makes is_gteq and is_lteq false, so
        // such values fail all four ordering operators.
        case AbacOperator::GreaterThanOrEqual: return std::is_gteq(compare_numbers(a, v));
        case AbacOperator::LessThan: return compare_numbers(a, v) == std::partial_ordering::less;
        case AbacOperator::LessThanOrEqual: return std::is_lteq(compare_numbers(a, v));
        // The roles are swapped against Contains: the list is the condition's value and the
        // attribute is the element sought.
        case AbacOperator::InList: return v.is_array() && array_has_equal(v, a);
        case AbacOperator::NotInList: return !v.is_array() || !array_has_equal(v, a);
        case AbacOperator::RegexMatch:
            return a.is_string() && v.is_string() && regex_search(v.as_string(), a.as_string());
        // Both bounds are included: with [10, 20], the values 10 and 20 pass and 21 fails. With
        // the bounds reversed, as in [20, 10], no number passes.
        case AbacOperator::Between: {
            if (!v.is_array() || v.as_array().size() != 2 || !is_number(a)) return false;
            const Value& low = v.as_array()[0];
            const Value& high = v.as_array()[1];
            if (!is_number(low) || !is_number(high)) return false;
            return std::is_gteq(compare_numbers(a, low)) && std::is_lteq(compare_numbers(a, high));
        }
        case AbacOperator::IsNull: return a.is_null();
        case AbacOperator::IsNotNull: return !a.is_null();
    }
    return false;
}

bool AbacCondition::holds(const core::ValueMap& attributes) const {
    const Value* a = attributes.find(attribute);
    // A missing attribute fails even the negated operators, so NotEquals needs the attribute to be
    // present.
    if (a == nullptr) return op == AbacOperator::IsNull;
    return apply_operator(op, *a, value);
}

// --- regular-expression cache -------------------------------------------

namespace {

// The cache is created on first use and deliberately not destroyed, so it remains usable while
// other static objects are torn down at exit.
base::PatternCache& regex_cache() {
    static auto* cache = new base::PatternCache(k_regex_cache_capacity);  // lives for the process
    return *cache;
}

}  // namespace

bool regex_search(std::string_view pattern, std::string_view text) {
    // Checked before the cache is touched, so an overlong pattern is neither compiled nor takes up
    // an entry. A pattern of exactly 4096 bytes is still accepted.
    if (pattern.size() > k_regex_max_pattern_bytes) return false;
    // Holding a shared pointer keeps the compiled pattern alive for this search even if the cache
    // evicts it meanwhile.
    const std::shared_ptr<const re2::RE2> re = regex_cache().get(pattern).compiled;
    if (!re) return false;
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

std::size_t regex_compile_count() noexcept { return regex_cache().compiles(); }
std::size_t regex_cache_size() noexcept { return regex_cache().size(); }

}  // namespace vantiro::enterprise
