/*
 * Runs the rules registered for a model against one record and gathers a list of failures. The add
 * methods only append to three maps keyed by model name; validate then reads those maps in a fixed
 * order: field rules through check_rule, validator objects through their own validate, and
 * cross-field rules through compare_values and holds. Each failure becomes a ValidationError that
 * carries a text of the value or values concerned. Exceptions from custom checks are turned into
 * failure messages, so a throwing check does not keep the remaining rules from running.
 */
#include "tarnwell/validation/validation_layer.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr std::size_t kShownValueBytes = 100;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new ValueKind. The return after it serves only a kind outside the listed ones.
std::string_view kind_word(const core::Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Null: return "null";
    case core::ValueKind::Bool: return "boolean";
    case core::ValueKind::Integer: return "integer";
    case core::ValueKind::Float: return "float";
    case core::ValueKind::String: return "string";
    case core::ValueKind::Bytes: return "bytes";
    case core::ValueKind::Array: return "array";
    case core::ValueKind::Object: return "object";
    }
    return "null";
}

// At most 100 bytes, never cut inside a character, "..." when cut.
std::string cut_text(std::string_view text) {
    if (text.size() <= kShownValueBytes) return std::string(text);
    // `end` is the last character boundary that still fits. With 99 ASCII bytes followed by a
    // two-byte character, the next boundary would be 101, so the text is cut at 99 and the result
    // is 102 bytes long. The limit covers the kept text; the "..." comes on top of it.
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = base::utf8_next(text, end).end;
        if (next > kShownValueBytes) break;
        end = next;
    }
    return std::string(text.substr(0, end)) + "...";
}

std::string value_text(const core::Value& v) { return cut_text(v.is_string() ? v.as_string() : v.to_text()); }

// Quotes a string so that the text "5" and the number 5 look different in a cross-field message;
// value_text adds no quotes.
std::string message_value(const core::Value& v) {
    if (v.is_string()) return "\"" + cut_text(v.as_string()) + "\"";
    return v.to_text();
}

// An integer is printed from its integer form, not through the double that the range check
// compares, so a large value keeps all its digits.
std::string number_text(const core::Value& v) {
    if (v.is_int()) return std::to_string(v.as_int());
    return base::plain_float_text(v.as_float());
}

// A rule that meets a value of the wrong kind fails with this message. The validator objects do
// the opposite and accept kinds they do not handle.
std::string cannot_evaluate(std::string_view rule, std::string_view expected, std::string_view kind) {
    return fmt::format("rule '{}' cannot be evaluated: expected {}, got {}", rule, expected, kind);
}

// Returns nothing when the rule holds, else the message, to which validate adds field, rule name
// and value. The lambda is compiled once per rule type, and `if constexpr` keeps only the branch
// for that type. The last else takes whatever is not named above it, now Custom alone, so a new
// rule type needs its own branch before it.
std::optional<std::string> check_rule(const FieldRule& r, const core::Value& v) {
    const std::string_view name = r.name();
    return std::visit(
        [&](const auto& rule) -> std::optional<std::string> {
            using T = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<T, FieldRule::MinLength>) {
                if (!v.is_string()) return cannot_evaluate(name, "a string", kind_word(v));
                // size() counts bytes, so "né" in UTF-8 has length 3 here but 2 in
                // LengthValidator. A length equal to the bound passes, here and for the maximum.
                if (v.as_string().size() < rule.min)
                    return fmt::format("value length {} is less than minimum {}", v.as_string().size(), rule.min);
            } else if constexpr (std::is_same_v<T, FieldRule::MaxLength>) {
                if (!v.is_string()) return cannot_evaluate(name, "a string", kind_word(v));
                if (v.as_string().size() > rule.max)
                    return fmt::format("value length {} exceeds maximum {}", v.as_string().size(), rule.max);
            } else if constexpr (std::is_same_v<T, FieldRule::Pattern>) {
                if (!v.is_string()) return cannot_evaluate(name, "a string", kind_word(v));
                if (!simple_pattern_matches(rule.pattern, v.as_string()))
                    return fmt::format("value '{}' does not match pattern '{}'", v.as_string(), rule.pattern);
            } else if constexpr (std::is_same_v<T, FieldRule::Range>) {
                if (!v.is_int() && !v.is_float()) return cannot_evaluate(name, "a number", kind_word(v));
                const double d = v.is_int() ? static_cast<double>(v.as_int()) : v.as_float();
                // Both ends belong to the range: with [0, 10], 10 passes and 10.5 fails.
                if (d < rule.min || d > rule.max)
                    return fmt::format("value {} is outside range [{}, {}]", number_text(v),
                                       base::plain_float_text(rule.min), base::plain_float_text(rule.max));
            } else if constexpr (std::is_same_v<T, FieldRule::OneOf>) {
                if (!v.is_string()) return cannot_evaluate(name, "a string", kind_word(v));
                // The comparison is exact, so letter case and spaces count. An empty list refuses
                // every string.
                for (const auto& a : rule.allowed)
                    if (a == v.as_string()) return std::nullopt;
                std::string list;
                for (std::size_t i = 0; i < rule.allowed.size(); ++i) {
                    if (i) list += ", ";
                    list += rule.allowed[i];
                }
                return fmt::format("value '{}' is not one of: [{}]", v.as_string(), list);
            } else {
                // Both the pointer and the function it holds can be empty. Such a rule fails with
                // the default message, so a missing check cannot let a record through.
                if (!rule.check || !*rule.check) return std::string(kDefaultCustomRuleMessage);
                try {
                    return (*rule.check)(v);
                } catch (const std::exception& e) {
                    return fmt::format("custom rule '{}' raised: {}", rule.name, e.what());
                } catch (...) {
                    return fmt::format("custom rule '{}' raised: unknown error", rule.name);
                }
            }
            return std::nullopt;
        },
        r.rule);
}

// <0, 0, >0; nothing when the pair cannot be compared.
std::optional<int> compare_values(const core::Value& a, const core::Value& b) {
    auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (a.is_bool() && b.is_bool()) return sign(a.as_bool(), b.as_bool());
    // Two integers must be compared before the mixed branch below turns its operands into doubles.
    // Above 2^53 neighbouring integers can share one double: 9007199254740993 and 9007199254740992
    // would come out equal there.
    if (a.is_int() && b.is_int()) return sign(a.as_int(), b.as_int());
    if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float())) {
        const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
        const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
        // NaN is neither less nor greater than any number, so sign would return 0 and call the
        // pair equal. Returning nothing makes validate report it as not comparable.
        if (std::isnan(x) || std::isnan(y)) return std::nullopt;
        return sign(x, y);
    }
    if (a.is_string() && b.is_string()) {
        // Strings are ordered by content and not by numeric meaning: "10" comes before "9".
        const int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return std::nullopt;
}

// Only the sign of `cmp` matters. For 3 against 5 it is -1, so Lt, Lte and Ne hold and the other
// three do not.
bool holds(CrossFieldComparison c, int cmp) {
    switch (c) {
    case CrossFieldComparison::Lt: return cmp < 0;
    case CrossFieldComparison::Lte: return cmp <= 0;
    case CrossFieldComparison::Gt: return cmp > 0;
    case CrossFieldComparison::Gte: return cmp >= 0;
    case CrossFieldComparison::Eq: return cmp == 0;
    case CrossFieldComparison::Ne: return cmp != 0;
    }
    return false;
}

}  // namespace

CustomCheck make_custom_rule_check(std::string field, std::string error_message, CustomCallable callable) {
    // Copies of the returned check share this one callable, so any state inside it is shared too.
    auto shared = std::make_shared<const CustomCallable>(std::move(callable));
    return [field = std::move(field), message = std::move(error_message),
            shared](const core::Value& value) -> std::optional<std::string> {
        CustomAnswer answer;
        try {
            // Calling an empty std::function would throw, so this test comes first and gives a
            // message that tells what is missing.
            if (!*shared) return fmt::format("custom rule on '{}' raised: no callable", field);
            answer = (*shared)(value);
        } catch (const std::exception& e) {
            return fmt::format("custom rule on '{}' raised: {}", field, e.what());
        } catch (...) {
            return fmt::format("custom rule on '{}' raised: unknown error", field);
        }
        // No boolean means the callable answered with another type. Type name "int" on field "age"
        // gives "custom rule on 'age' returned int, expected bool", even if the answer would count
        // as true in the callable's own language.
        if (!answer.boolean)
            return fmt::format("custom rule on '{}' returned {}, expected bool", field,
                               answer.type_name.empty() ? "<unknown>" : answer.type_name);
        if (*answer.boolean) return std::nullopt;
        return message;
    };
}

std::string_view FieldRule::name() const noexcept {
    // The case numbers are positions in the variant, so reordering its alternatives means changing
    // them here too. For Custom the view points into the rule's own string and is good only as
    // long as that rule; validate copies it into the error.
    switch (rule.index()) {
    case 0: return "min_length";
    case 1: return "max_length";
    case 2: return "pattern";
    case 3: return "range";
    case 4: return "one_of";
    default: return std::get<Custom>(rule).name;
    }
}

std::string_view cross_field_rule_name(CrossFieldComparison c) noexcept {
    // Indexed by the enumerator's value, so the order must follow CrossFieldComparison from Lt to
    // Ne. A new enumerator needs an entry here and in cross_field_symbol, or the index runs past
    // the end.
    static constexpr std::string_view names[] = {"cross_field_lt",  "cross_field_lte", "cross_field_gt",
                                                 "cross_field_gte", "cross_field_eq",  "cross_field_ne"};
    return names[static_cast<std::size_t>(c)];
}

std::string_view cross_field_symbol(CrossFieldComparison c) noexcept {
    static constexpr std::string_view symbols[] = {"<", "<=", ">", ">=", "==", "!="};
    return symbols[static_cast<std::size_t>(c)];
}

bool simple_pattern_matches(std::string_view p, std::string_view t) noexcept {
    // The empty pattern goes first because front() and back() need a character. Anchors are tested
    // before '*', so a star in an anchored pattern is a plain character: "^a*b$" matches only the
    // text "a*b".
    if (p.empty()) return true;
    if (p.size() >= 2 && p.front() == '^' && p.back() == '$') return t == p.substr(1, p.size() - 2);
    if (p.front() == '^') return t.starts_with(p.substr(1));
    if (p.back() == '$') return t.ends_with(p.substr(0, p.size() - 1));
    if (p.find('*') != std::string_view::npos) {
        std::size_t from = 0, start = 0;
        // Each piece is sought after the end of the one before. For "a*b" in "xaybz", "a" is found
        // at 1, the search goes on from 2 and "b" is found at 3; in "ba" no "b" follows the "a",
        // so it fails. After a trailing star `start` equals the pattern size, which substr allows,
        // and the empty piece is skipped.
        while (start <= p.size()) {
            const auto star = p.find('*', start);
            const std::string_view piece =
                p.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
            if (!piece.empty()) {
                const auto at = t.find(piece, from);
                if (at == std::string_view::npos) return false;
                from = at + piece.size();
            }
            if (star == std::string_view::npos) break;
            start = star + 1;
        }
        return true;
    }
    return t.find(p) != std::string_view::npos;
}

void ValidationLayer::add_rule(const std::string& model, const std::string& field, FieldRule rule) {
    // operator[] creates the model and field entries on first use. Rules run in the order added,
    // and a rule added twice reports its failure twice.
    field_rules_[model][field].push_back(std::move(rule));
}

void ValidationLayer::add_validator(const std::string& model, const std::string& field,
                                    std::shared_ptr<const FieldValidator> v) {
    validators_[model][field].push_back(std::move(v));
}

void ValidationLayer::add_cross_field_rule(const std::string& model, CrossFieldRule rule) {
    cross_[model].push_back(std::move(rule));
}

base::Result<base::Unit, std::vector<ValidationError>> ValidationLayer::validate(std::string_view model,
                                                                                 const core::ValueMap& record) const {
    std::vector<ValidationError> errors;
    // A model without an entry simply has nothing to check. The maps use std::less<>, which lets
    // find take the string_view without building a string.
    if (auto it = field_rules_.find(model); it != field_rules_.end()) {
        for (const auto& [field, rules] : it->second) {
            const core::Value* v = record.find(field);
            // Absent and null values skip the field's rules, custom checks included, so this layer
            // does not report a missing field.
            if (!v || v->is_null()) continue;
            for (const auto& rule : rules) {
                if (auto message = check_rule(rule, *v))
                    errors.push_back({field, std::string(rule.name()), std::move(*message), value_text(*v)});
            }
        }
    }
    if (auto it = validators_.find(model); it != validators_.end()) {
        for (const auto& [field, list] : it->second) {
            const core::Value* v = record.find(field);
            if (!v || v->is_null()) continue;
            for (const auto& validator : list) {
                // FieldValidationError keeps the message before the validator name, while
                // ValidationError wants the rule name before the message, hence the changed order.
                if (auto failure = validator->validate(field, *v))
                    errors.push_back({std::move(failure->field), std::move(failure->validator),
                                      std::move(failure->message), value_text(*v)});
            }
        }
    }
    if (auto it = cross_.find(model); it != cross_.end()) {
        for (const auto& rule : it->second) {
            const core::Value* l = record.find(rule.left);
            const core::Value* r = record.find(rule.right);
            if (!l || !r || l->is_null() || r->is_null()) continue;
            const auto name = cross_field_rule_name(rule.comparison);
            const auto symbol = cross_field_symbol(rule.comparison);
            const auto cmp = compare_values(*l, *r);
            std::string message;
            if (!cmp) {
                message = fmt::format("rule '{}' cannot be evaluated: '{}' is {} and '{}' is {}, which are not comparable",
                                      name, rule.left, kind_word(*l), rule.right, kind_word(*r));
            } else if (!holds(rule.comparison, *cmp)) {
                // The rule's own message is used only when the values were compared and the
                // comparison failed.
                message = rule.message;
            } else {
                continue;
            }
            // With start = 5, end = 3 and Lt, the field reads "start vs end" and the value "start
            // < end (got 5 < 3)".
            errors.push_back({fmt::format("{} vs {}", rule.left, rule.right), std::string(name), std::move(message),
                              fmt::format("{} {} {} (got {} {} {})", rule.left, symbol, rule.right, message_value(*l),
                                          symbol, message_value(*r))});
        }
    }
    if (errors.empty()) return base::Unit{};
    return base::unexpected(std::move(errors));
}

// Counts validator objects, unlike rule_count: a model that has only validators gives true here
// and 0 there.
bool ValidationLayer::has_rules(std::string_view model) const {
    if (auto it = field_rules_.find(model); it != field_rules_.end())
        for (const auto& [f, rules] : it->second)
            if (!rules.empty()) return true;
    if (auto it = validators_.find(model); it != validators_.end())
        for (const auto& [f, list] : it->second)
            if (!list.empty()) return true;
    if (auto it = cross_.find(model); it != cross_.end() && !it->second.empty()) return true;
    return false;
}

std::size_t ValidationLayer::rule_count(std::string_view model) const {
    std::size_t n = 0;
    if (auto it = field_rules_.find(model); it != field_rules_.end())
        for (const auto& [f, rules] : it->second) n += rules.size();
    if (auto it = cross_.find(model); it != cross_.end()) n += it->second.size();
    return n;
}

}  // namespace vantiro::tarnwell
