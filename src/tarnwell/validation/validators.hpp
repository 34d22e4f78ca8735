#pragma once
// The ready-made field validators (email, URL, UUID, international phone
// number, length, numeric range, regular-expression pattern) and the records
// in which validation reports a failed record. Each validator looks only at
// the value kinds it knows and accepts every other kind; it is immutable
// and may be shared by any number of threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"

namespace re2 {
class RE2;
}

namespace vantiro::tarnwell {

struct FieldValidationError {
    std::string field;
    std::string message;
    std::string validator;
    // "field '{field}': {message} ({validator})"
    std::string to_string() const;
};

class FieldValidator {
public:
    virtual ~FieldValidator() = default;
    // The rule name ("email", "length", ...).
    virtual std::string_view name() const noexcept = 0;
    virtual std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const = 0;
};

class EmailValidator final : public FieldValidator {
public:
    std::string_view name() const noexcept override { return "email"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;
};

class UrlValidator final : public FieldValidator {
public:
    std::string_view name() const noexcept override { return "url"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;
};

class UuidValidator final : public FieldValidator {
public:
    std::string_view name() const noexcept override { return "uuid"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;
};

class PhoneValidator final : public FieldValidator {
public:
    std::string_view name() const noexcept override { return "phone"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;
};

// Length in characters; both bounds inclusive, unset ones unchecked.
class LengthValidator final : public FieldValidator {
public:
    LengthValidator(std::optional<std::size_t> min, std::optional<std::size_t> max) : min_(min), max_(max) {}
    std::string_view name() const noexcept override { return "length"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;

private:
    std::optional<std::size_t> min_, max_;
};

class RangeValidator final : public FieldValidator {
public:
    RangeValidator(std::optional<double> min, std::optional<double> max) : min_(min), max_(max) {}
    std::string_view name() const noexcept override { return "range"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;

private:
    std::optional<double> min_, max_;
};

// RE2 syntax, searched anywhere in the text (linear time: no pattern can hang).
class PatternValidator final : public FieldValidator {
public:
    // The engine's message when the pattern does not compile.
    static base::Result<std::shared_ptr<PatternValidator>, std::string> create(std::string pattern);
    std::string_view name() const noexcept override { return "pattern"; }
    std::optional<FieldValidationError> validate(std::string_view field, const core::Value& value) const override;
    const std::string& pattern() const noexcept { return pattern_; }

private:
    PatternValidator(std::string pattern, std::shared_ptr<const re2::RE2> re)
        : pattern_(std::move(pattern)), re_(std::move(re)) {}
    std::string pattern_;
    std::shared_ptr<const re2::RE2> re_;
};

// One failure found by the validation layer.
struct ValidationError {
    std::string field;
    std::string rule;
    std::string message;
    std::optional<std::string> value;
    // "field '{}': {} ({})" and " [value: {}]" when a value is shown.
    std::string to_string() const;
    std::string debug() const;
};

struct ValidationErrors {
    std::vector<ValidationError> errors;
    std::size_t classified_field_count = 0;
    // "validation failed: " and the errors joined by "; ".
    std::string to_string() const;
    std::string debug() const;
};

}  // namespace vantiro::tarnwell
