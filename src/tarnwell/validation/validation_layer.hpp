#pragma once
// The per-model rules a record must satisfy before the framework writes it:
// field rules (length bounds, a simple pattern, a numeric range, allowed
// texts, caller-supplied checks), field validator objects and cross-field
// comparisons. Validation reports every failure it finds, never stops at
// the first, and never fails as an operation. Readers may share a layer;
// writers need exclusive use. Custom checks run on the validating thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/validation/validators.hpp"

namespace vantiro::tarnwell {

// A caller-supplied check: nothing on success, else the failure message.
using CustomCheck = std::function<std::optional<std::string>(const core::Value&)>;

// What a foreign callable (a Python function, say) answered for one value:
// a boolean, or a value of another type, named.
struct CustomAnswer {
    std::optional<bool> boolean;
    std::string type_name;  // when not a boolean; "" reads as "<unknown>"
};
// Calls the value's check; may throw, its what() being "{Type}: {message}".
using CustomCallable = std::function<CustomAnswer(const core::Value&)>;

inline constexpr std::string_view kDefaultCustomRuleMessage = "custom validation failed";

// The fail-closed check of a foreign callable: only `true` accepts. False
// fails with `error_message`; any other answer, or a throw, fails with a
// message naming the field.
CustomCheck make_custom_rule_check(std::string field, std::string error_message, CustomCallable callable);

struct FieldRule {
    struct MinLength {
        std::size_t min;
    };
    struct MaxLength {
        std::size_t max;
    };
    struct Pattern {
        std::string pattern;
    };
    struct Range {
        double min;
        double max;
    };
    struct OneOf {
        std::vector<std::string> allowed;
    };
    struct Custom {
        std::string name;  // "custom" for rules added through add_custom_rule
        std::shared_ptr<const CustomCheck> check;
    };
    std::variant<MinLength, MaxLength, Pattern, Range, OneOf, Custom> rule;

    std::string_view name() const noexcept;
};

enum class CrossFieldComparison : std::uint8_t { Lt, Lte, Gt, Gte, Eq, Ne };
std::string_view cross_field_rule_name(CrossFieldComparison c) noexcept;
std::string_view cross_field_symbol(CrossFieldComparison c) noexcept;

struct CrossFieldRule {
    std::string left;
    std::string right;
    std::string message;
    CrossFieldComparison comparison;
};

// The pattern language of the "pattern" rule: "^x$" whole text, "^x"
// prefix, "x$" suffix, "a*b" pieces in order, else substring.
bool simple_pattern_matches(std::string_view pattern, std::string_view text) noexcept;

class ValidationLayer {
public:
    void add_rule(const std::string& model, const std::string& field, FieldRule rule);
    void add_validator(const std::string& model, const std::string& field, std::shared_ptr<const FieldValidator> v);
    void add_cross_field_rule(const std::string& model, CrossFieldRule rule);

    // Every failure: field rules, then validators, then cross-field rules.
    base::Result<base::Unit, std::vector<ValidationError>> validate(std::string_view model,
                                                                    const core::ValueMap& record) const;
    bool has_rules(std::string_view model) const;
    // Field rules plus cross-field rules (validator objects not counted).
    std::size_t rule_count(std::string_view model) const;

private:
    std::map<std::string, std::map<std::string, std::vector<FieldRule>>, std::less<>> field_rules_;
    std::map<std::string, std::map<std::string, std::vector<std::shared_ptr<const FieldValidator>>>, std::less<>>
        validators_;
    std::map<std::string, std::vector<CrossFieldRule>, std::less<>> cross_;
};

}  // namespace vantiro::tarnwell
