/*
 * Decides whether single values have an accepted form and turns failures into text. Each validate
 * first lets through the value kinds it does not handle, then tests the rest step by step and
 * returns the first failure it meets, built by the shared failure helper. The validators keep no
 * state between calls; PatternValidator alone needs a fallible setup, done once in create. The
 * text methods at the end build on each other, from one error to the whole list.
 */
#include "tarnwell/validation/validators.hpp"

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::tarnwell {

namespace {

// Copies the field and validator names, so the error does not depend on the views passed in.
FieldValidationError failure(std::string_view field, std::string message, std::string_view validator) {
    return FieldValidationError{std::string(field), std::move(message), std::string(validator)};
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns one piece more than there are separators, and empty pieces are kept: "a@@b" gives "a",
// "" and "b", and empty text gives one empty piece. The pieces are views into `text` and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

std::string FieldValidationError::to_string() const { return fmt::format("field '{}': {} ({})", field, message, validator); }

std::optional<FieldValidationError> EmailValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    const auto parts = split(t, '@');
    // Two pieces mean exactly one '@'. Refusing empty pieces here is also what allows front() and
    // back() on the domain below.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
        return failure(field, fmt::format("'{}' is not a valid email address", t), name());
    const std::string_view domain = parts[1];
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.')
        return failure(field, fmt::format("'{}' has an invalid email domain", t), name());
    return std::nullopt;
}

std::optional<FieldValidationError> UrlValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    std::size_t scheme = 0;
    if (t.starts_with("http://")) scheme = 7;
    else if (t.starts_with("https://")) scheme = 8;
    else return failure(field, fmt::format("'{}' is missing a URL scheme (http:// or https://)", t), name());
    if (t.size() == scheme) return failure(field, fmt::format("'{}' has no host after the scheme", t), name());
    return std::nullopt;
}

std::optional<FieldValidationError> UuidValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    const auto groups = split(t, '-');
    // The loop below indexes five groups, so the count has to be settled first.
    if (groups.size() != 5)
        return failure(field, fmt::format("'{}' is not a valid UUID (expected 8-4-4-4-12 format)", t), name());
    constexpr std::size_t sizes[] = {8, 4, 4, 4, 12};
    for (std::size_t i = 0; i < 5; ++i) {
        bool ok = groups[i].size() == sizes[i];
        for (char c : groups[i]) ok = ok && is_hex(c);
        if (!ok) return failure(field, fmt::format("'{}' is not a valid UUID (expected 8-4-4-4-12 hex format)", t), name());
    }
    return std::nullopt;
}

std::optional<FieldValidationError> PhoneValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    // White space before the plus sign is tolerated; trimming serves this test only, and the
    // messages show the text as given.
    if (!base::trim_white_space(t).starts_with('+'))
        return failure(field, fmt::format("'{}' is not a valid international phone number (must start with +)", t),
                       name());
    std::size_t digits = 0;
    // Only digits count towards the limit, so separators do not matter: "+12 34-567" has 7 digits
    // and just passes.
    for (char c : t) digits += (c >= '0' && c <= '9');
    if (digits < 7 || digits > 15)
        return failure(field, fmt::format("'{}' has {} digits (expected 7-15 for international format)", t, digits),
                       name());
    return std::nullopt;
}

std::optional<FieldValidationError> LengthValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    std::size_t length = 0;
    // Steps from one character to the next, so "né" counts as 2 although it takes 3 bytes in
    // UTF-8.
    for (std::size_t at = 0; at < t.size(); at = base::utf8_next(t, at).end) ++length;
    if (min_ && length < *min_) return failure(field, fmt::format("length {} is less than minimum {}", length, *min_), name());
    if (max_ && length > *max_) return failure(field, fmt::format("length {} exceeds maximum {}", length, *max_), name());
    return std::nullopt;
}

std::optional<FieldValidationError> RangeValidator::validate(std::string_view field, const core::Value& value) const {
    double v = 0;
    if (value.is_int()) v = static_cast<double>(value.as_int());
    else if (value.is_float()) v = value.as_float();
    else return std::nullopt;
    // Must precede the bounds: NaN makes both comparisons false and would pass, as would an
    // infinity on a side with no bound.
    if (!std::isfinite(v)) return failure(field, "value is not a finite number", name());
    using base::plain_float_text;
    if (min_ && v < *min_)
        return failure(field, fmt::format("value {} is less than minimum {}", plain_float_text(v), plain_float_text(*min_)),
                       name());
    if (max_ && v > *max_)
        return failure(field, fmt::format("value {} exceeds maximum {}", plain_float_text(v), plain_float_text(*max_)),
                       name());
    return std::nullopt;
}

base::Result<std::shared_ptr<PatternValidator>, std::string> PatternValidator::create(std::string pattern) {
    RE2::Options options;
    // A bad pattern is reported through the returned error, so RE2 need not log it as well.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) return base::unexpected(re->error());
    // The constructor is private, which rules out make_shared here. `pattern` may be moved now
    // because the expression was already compiled from it.
    return std::shared_ptr<PatternValidator>(new PatternValidator(std::move(pattern), std::move(re)));
}

std::optional<FieldValidationError> PatternValidator::validate(std::string_view field, const core::Value& value) const {
    if (!value.is_string()) return std::nullopt;
    const std::string_view t = value.as_string();
    // A match anywhere is enough: "b+" accepts "abc". A pattern that must cover the whole text
    // needs its own anchors.
    if (re2::RE2::PartialMatch(t, *re_)) return std::nullopt;
    return failure(field, fmt::format("'{}' does not match pattern '{}'", t, pattern_), name());
}

std::string ValidationError::to_string() const {
    if (value) return fmt::format("field '{}': {} ({}) [value: {}]", field, message, rule, *value);
    return fmt::format("field '{}': {} ({})", field, message, rule);
}

std::string ValidationError::debug() const {
    // Doubled braces are fmt's escape for a literal brace. An absent value prints as None and a
    // present one as Some("..."), so an empty text stays distinct from no value.
    return fmt::format("ValidationError {{ field: {}, rule: {}, message: {}, value: {} }}", base::debug_quoted(field),
                       base::debug_quoted(rule), base::debug_quoted(message),
                       value ? fmt::format("Some({})", base::debug_quoted(*value)) : std::string("None"));
}

std::string ValidationErrors::to_string() const {
    std::string out = "validation failed: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // The separator goes before every error but the first, so none trails at the end.
        if (i) out += "; ";
        out += errors[i].to_string();
    }
    return out;
}

std::string ValidationErrors::debug() const {
    std::string list;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) list += ", ";
        list += errors[i].debug();
    }
    // Unlike to_string, this form also shows classified_field_count.
    return fmt::format("ValidationErrors {{ errors: [{}], classified_field_count: {} }}", list, classified_field_count);
}

}  // namespace vantiro::tarnwell
