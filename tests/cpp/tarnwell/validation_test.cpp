// The field validators, the validation layer's rules and cross-field
// comparisons with their exact messages, and the fail-closed custom rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarnwell/validation/strict_mode.hpp"
#include "tarnwell/validation/validation_layer.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using core::Value;
using core::ValueMap;

namespace {

// A validator's result is truthy when it holds an error, the reverse of ValidationLayer::validate,
// where truthy means the data passed. The field name is fixed to "f", so the failures expected
// below begin with "field 'f': ".
std::string outcome(const FieldValidator& v, const Value& value) {
    auto r = v.validate("f", value);
    return r ? r->to_string() : "ok";
}

TEST(FieldValidators, TableOfValues) {
    EmailValidator email;
    UrlValidator url;
    UuidValidator uuid;
    PhoneValidator phone;
    // This validator counts characters, not bytes: "crème" takes six bytes in UTF-8 but counts as
    // 5, so it still fits the maximum.
    LengthValidator length(3, 5);
    // There is no lower bound, and 10.0 is printed as 10 in the messages. NaN needs a check and a
    // text of its own, because the comparison NaN > 10 is false and would let it pass.
    RangeValidator range(std::nullopt, 10.0);
    // A pattern may match anywhere in the text unless it carries anchors: "abc123" passes [0-9]+
    // through its last three characters but fails ^[0-9]+$.
    auto digits = PatternValidator::create("[0-9]+");
    auto anchored = PatternValidator::create("^[0-9]+$");
    // The last two rows dereference twice, first the result of create and then the validator it
    // holds. ASSERT leaves the test here if a pattern failed to compile, so an empty result is not
    // dereferenced.
    ASSERT_TRUE(digits && anchored);
    struct Case {
        // A reference keeps the derived validator's behaviour behind the base type. The validators
        // above must therefore outlive the table.
        const FieldValidator& v;
        Value value;
        std::string expected;
    };
    // A value of another type passes, as 5 does for the email and "11" for the range; type errors
    // are not reported here. A UUID of 32 characters without hyphens gets the "format" text, while
    // one of the full 36 characters gets the "hex format" text, whether a digit is bad or the
    // groups are 7-4-4-4-13. The phone check accepts blanks: " +44 20 7946 0958" has 12 digits,
    // within 7 to 15.
    const std::vector<Case> cases = {
        {email, "a@b.co", "ok"},
        {email, "a@b@c.co", "field 'f': 'a@b@c.co' is not a valid email address (email)"},
        {email, "@b.co", "field 'f': '@b.co' is not a valid email address (email)"},
        {email, "a@bco", "field 'f': 'a@bco' has an invalid email domain (email)"},
        {email, "a@.b.co", "field 'f': 'a@.b.co' has an invalid email domain (email)"},
        {email, 5, "ok"},
        {url, "https://x", "ok"},
        {url, "https://", "field 'f': 'https://' has no host after the scheme (url)"},
        {url, "HTTP://x", "field 'f': 'HTTP://x' is missing a URL scheme (http:// or https://) (url)"},
        {url, "ftp://x", "field 'f': 'ftp://x' is missing a URL scheme (http:// or https://) (url)"},
        {uuid, "123e4567-E89b-12d3-a456-426614174000", "ok"},
        {uuid, "123e4567e89b12d3a456426614174000",
         "field 'f': '123e4567e89b12d3a456426614174000' is not a valid UUID (expected 8-4-4-4-12 format) (uuid)"},
        {uuid, "123e4567-e89b-12d3-a456-42661417400g",
         "field 'f': '123e4567-e89b-12d3-a456-42661417400g' is not a valid UUID (expected 8-4-4-4-12 hex format) (uuid)"},
        {uuid, "123e456-e89b-12d3-a456-4266141740001",
         "field 'f': '123e456-e89b-12d3-a456-4266141740001' is not a valid UUID (expected 8-4-4-4-12 hex format) (uuid)"},
        {phone, " +44 20 7946 0958", "ok"},
        {phone, "0044 20 7946 0958",
         "field 'f': '0044 20 7946 0958' is not a valid international phone number (must start with +) (phone)"},
        {phone, "+123", "field 'f': '+123' has 3 digits (expected 7-15 for international format) (phone)"},
        {length, "crème", "ok"},
        {length, "ab", "field 'f': length 2 is less than minimum 3 (length)"},
        {length, "abcdef", "field 'f': length 6 exceeds maximum 5 (length)"},
        {range, 11, "field 'f': value 11 exceeds maximum 10 (range)"},
        {range, 10.5, "field 'f': value 10.5 exceeds maximum 10 (range)"},
        {range, std::nan(""), "field 'f': value is not a finite number (range)"},
        {range, "11", "ok"},
        {**digits, "abc123", "ok"},
        {**anchored, "abc123", "field 'f': 'abc123' does not match pattern '^[0-9]+$' (pattern)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.v, c.value), c.expected) << c.value.to_text();
    // A malformed expression is reported through the result of create, before there is a validator
    // to use.
    EXPECT_FALSE(PatternValidator::create("(unclosed"));
}

TEST(ValidationErrorsText, JoinsErrors) {
    // The two errors differ in their last member: one carries the offending value, the other has
    // none. to_string adds "[value: ...]" for the first and leaves the bracket out for the second,
    // whereas debug writes the absence as None.
    ValidationErrors errs{{{"a", "min_length", "too short", "x"}, {"b", "custom", "bad", std::nullopt}}, 0};
    EXPECT_EQ(errs.to_string(), "validation failed: field 'a': too short (min_length) [value: x]; field 'b': bad (custom)");
    // With no errors the prefix remains, including its trailing space.
    EXPECT_EQ(ValidationErrors{}.to_string(), "validation failed: ");
    EXPECT_EQ(errs.errors[1].debug(),
              R"(ValidationError { field: "b", rule: "custom", message: "bad", value: None })");
}

// One rule on field "v" against one value: the failure message, or "ok".
std::string rule_outcome(FieldRule rule, Value value) {
    // A fresh layer for each call keeps rules from piling up between rows, so the first error is
    // the one this rule produced.
    ValidationLayer layer;
    layer.add_rule("M", "v", std::move(rule));
    auto r = layer.validate("M", ValueMap{{"v", std::move(value)}});
    return r ? std::string("ok") : r.error()[0].message;
}

TEST(ValidationLayerRules, TableOfRules) {
    using R = FieldRule;
    struct Case {
        R rule;
        Value value;
        std::string expected;
    };
    // MinLength counts bytes, unlike LengthValidator: "é" is two bytes in UTF-8 and meets a
    // minimum of 2. A value of the wrong type fails as "cannot be evaluated" instead of passing.
    // Patterns are not full regular expressions: between both anchors the star is literal, so
    // '^a*c$' accepts "a*c" and refuses "abc", yet the unanchored 'a*c' accepts "xaybcz". An empty
    // pattern or a lone anchor accepts "x". Range lets NaN through, and OneOf compares case.
    const std::vector<Case> cases = {
        {{R::MinLength{2}}, "é", "ok"},
        {{R::MinLength{2}}, "a", "value length 1 is less than minimum 2"},
        {{R::MaxLength{3}}, 5, "rule 'max_length' cannot be evaluated: expected a string, got integer"},
        {{R::Pattern{"^ab"}}, "abc", "ok"},
        {{R::Pattern{"bc$"}}, "abc", "ok"},
        {{R::Pattern{"^abc$"}}, "abcd", "value 'abcd' does not match pattern '^abc$'"},
        {{R::Pattern{"^a*c$"}}, "abc", "value 'abc' does not match pattern '^a*c$'"},
        {{R::Pattern{"^a*c$"}}, "a*c", "ok"},
        {{R::Pattern{"a*c"}}, "xaybcz", "ok"},
        {{R::Pattern{"b"}}, "abc", "ok"},
        {{R::Pattern{""}}, "x", "ok"},
        {{R::Pattern{"^"}}, "x", "ok"},
        {{R::Pattern{"$"}}, "x", "ok"},
        {{R::Range{0, 100}}, 150, "value 150 is outside range [0, 100]"},
        {{R::Range{0, 100}}, 100.5, "value 100.5 is outside range [0, 100]"},
        {{R::Range{0, 100}}, std::nan(""), "ok"},
        {{R::Range{0, 100}}, "5", "rule 'range' cannot be evaluated: expected a number, got string"},
        {{R::OneOf{{"active", "inactive"}}}, "Active", "value 'Active' is not one of: [active, inactive]"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_outcome(c.rule, c.value), c.expected) << c.value.to_text();
}

TEST(ValidationLayerRules, ValuesShownCutAndNullsSkipped) {
    ValidationLayer layer;
    layer.add_rule("M", "v", FieldRule{FieldRule::MaxLength{10}});
    // A null value and an absent field are both skipped, so a length rule does not make a field
    // required.
    EXPECT_TRUE(layer.validate("M", ValueMap{{"v", Value()}}));
    EXPECT_TRUE(layer.validate("M", ValueMap{}));
    // The value kept in the error is shortened to 100 bytes plus "...", so 150 bytes become 103.
    auto r = layer.validate("M", ValueMap{{"v", std::string(150, 'x')}});
    ASSERT_FALSE(r);
    std::string cut(100, 'x');
    cut += "...";
    EXPECT_EQ(*r.error()[0].value, cut);
    // The 100th byte inside a two-byte character: cut before it.
    std::string straddling(99, 'x');
    // The escape \xa9 ends at the "t" because that is not a hexadecimal digit; a tail starting
    // with a letter from a to f would be read as part of the escape.
    straddling.append("\xc3\xa9tail");  // é over bytes 100 and 101
    auto split = layer.validate("M", ValueMap{{"v", straddling}});
    ASSERT_FALSE(split);
    // Removing one x leaves 99 and the dots, the expected text when the cut backs up to a whole
    // character.
    cut.erase(0, 1);
    EXPECT_EQ(*split.error()[0].value, cut);
}

TEST(ValidationLayerRules, CrossFieldAndCounts) {
    ValidationLayer layer;
    layer.add_cross_field_rule("P", {"price", "cost", "price must be below cost", CrossFieldComparison::Lt});
    layer.add_cross_field_rule("P", {"a", "b", "a must exceed b", CrossFieldComparison::Gt});
    // The first rule fails since 10 < 5 is false, and the second holds since 3 > 2.5, which also
    // shows an integer compared with a float. Hence exactly one error.
    auto r = layer.validate("P", ValueMap{{"price", 10}, {"cost", 5}, {"a", 3}, {"b", 2.5}});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].field, "price vs cost");
    EXPECT_EQ(r.error()[0].rule, "cross_field_lt");
    EXPECT_EQ(*r.error()[0].value, "price < cost (got 10 < 5)");
    // Without "cost" the price comparison is skipped, not failed.
    EXPECT_TRUE(layer.validate("P", ValueMap{{"price", 10}, {"a", 3}, {"b", 2.5}}));
    // Values that are both present but of types that cannot be ordered fail the rule. The price
    // rule is skipped here, so the error at index 0 belongs to "a" and "b". Strings are quoted in
    // the shown value.
    auto mixed = layer.validate("P", ValueMap{{"a", "x"}, {"b", 2}});
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error()[0].message,
              "rule 'cross_field_gt' cannot be evaluated: 'a' is string and 'b' is integer, which are not comparable");
    EXPECT_EQ(*mixed.error()[0].value, "a > b (got \"x\" > 2)");

    layer.add_rule("P", "x", FieldRule{FieldRule::MinLength{1}});
    layer.add_rule("P", "x", FieldRule{FieldRule::MaxLength{9}});
    layer.add_rule("P", "y", FieldRule{FieldRule::MinLength{1}});
    // The count adds the two cross-field rules to the three field rules; the two on "x" count
    // separately.
    EXPECT_EQ(layer.rule_count("P"), 5u);
    layer.add_validator("Q", "e", std::make_shared<EmailValidator>());
    // An attached validator is left out of rule_count but does make has_rules true, so a zero
    // count does not mean that a model goes unchecked.
    EXPECT_EQ(layer.rule_count("Q"), 0u);
    EXPECT_TRUE(layer.has_rules("Q"));
    EXPECT_FALSE(layer.has_rules("Z"));
    // The layer adds the value to the validator's error: the same validator called directly, as in
    // the first table, gives no "[value: ...]" part.
    auto email = layer.validate("Q", ValueMap{{"e", "nope"}});
    ASSERT_FALSE(email);
    EXPECT_EQ(email.error()[0].to_string(), "field 'e': 'nope' is not a valid email address (email) [value: nope]");
}

TEST(CustomRules, FailClosed) {
    // The callable answers with an optional bool and a type name. An empty optional stands for an
    // answer that was not a bool, and the type name then goes into the message.
    struct Case {
        CustomCallable callable;
        std::string message;  // registered; "" keeps the default
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[](const Value&) { return CustomAnswer{true, ""}; }, "", "ok"},
        {[](const Value&) { return CustomAnswer{false, ""}; }, "", "custom validation failed"},
        {[](const Value&) { return CustomAnswer{false, ""}; }, "must be even", "must be even"},
        {[](const Value&) { return CustomAnswer{std::nullopt, "int"}; }, "",
         "custom rule on 'email' returned int, expected bool"},
        {[](const Value&) { return CustomAnswer{std::nullopt, "NoneType"}; }, "",
         "custom rule on 'email' returned NoneType, expected bool"},
        {[](const Value&) -> CustomAnswer { throw std::runtime_error("ValueError: bad"); }, "",
         "custom rule on 'email' raised: ValueError: bad"},
    };
    for (const auto& c : cases) {
        ValidationLayer layer;
        // The registered message is used when the callable answers false. A wrong return type or
        // an exception produces its own text naming the field, and the exception does not escape
        // validate.
        auto check = make_custom_rule_check("email", c.message.empty() ? std::string(kDefaultCustomRuleMessage) : c.message,
                                            c.callable);
        layer.add_rule("M", "email", FieldRule{FieldRule::Custom{"custom", std::make_shared<const CustomCheck>(check)}});
        auto r = layer.validate("M", ValueMap{{"email", "a@b.c"}});
        EXPECT_EQ(r ? std::string("ok") : r.error()[0].message, c.expected);
        if (!r) {
            EXPECT_EQ(r.error()[0].rule, "custom");
        }
    }
    // Null and missing values never reach the callable.
    int calls = 0;
    ValidationLayer layer;
    // The lambda counts through a reference, so the counter must live as long as the layer that
    // holds the check. It answers true, so the count alone can show whether it was called.
    auto counting = make_custom_rule_check("email", "x", [&](const Value&) {
        ++calls;
        return CustomAnswer{true, ""};
    });
    layer.add_rule("M", "email", FieldRule{FieldRule::Custom{"custom", std::make_shared<const CustomCheck>(counting)}});
    EXPECT_TRUE(layer.validate("M", ValueMap{{"email", Value()}}));
    EXPECT_TRUE(layer.validate("M", ValueMap{}));
    EXPECT_EQ(calls, 0);
}

}  // namespace


namespace {

vantiro::tarnwell::ModelDefinition strict_model() {
    ModelDefinition m("User", "users");
    FieldDef id("id", FieldKind::Integer);
    // The key is also marked required, yet an insert without it is not reported as missing, and
    // one that supplies 7 is accepted. An update that contains it is refused.
    id.is_primary_key = true;
    id.is_required = true;
    FieldDef name("name", FieldKind::Text);
    name.is_required = true;
    FieldDef email("email", FieldKind::Text);
    email.is_required = true;
    m.fields = {id, name, email, FieldDef("score", FieldType::provenance(FieldKind::Float))};
    // The cases rely on this for created_at and updated_at, which callers may not set themselves.
    m.with_timestamps();
    return m;
}

std::string strict(base::Result<base::Unit, TarnWellError> r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(StrictMode, InsertAndUpdate) {
    const auto m = strict_model();
    const std::string prefix = "query build error: strict mode validation failed: ";
    struct Case {
        bool insert;
        ValueMap data;
        std::string expected;
    };
    // An insert reports unknown fields first, in name order ("a" before "b" although given last),
    // then missing required fields, then type mismatches. An explicit null counts as supplied: the
    // row with a null email is not told that it is missing. Names are case-sensitive, and the
    // integer 3 is accepted for a Float. An update requires no field, and reports both problems of
    // one field before moving to the next.
    const std::vector<Case> cases = {
        {true, {},
         prefix + "required field 'name' is missing on model 'User'; required field 'email' is missing on model 'User'"},
        {true, {{"name", "a"}, {"email", Value()}, {"created_at", "2024-01-01"}},
         prefix + "field 'created_at' is auto-managed and cannot be set manually on model 'User'"},
        {true, {{"name", "a"}, {"email", "e"}, {"Email", "x"}},
         prefix + "unknown field 'Email' on model 'User' (table 'users')"},
        {true, {{"b", 1}, {"a", 1}, {"name", 5}},
         prefix + "unknown field 'a' on model 'User' (table 'users'); unknown field 'b' on model 'User' (table 'users'); "
                  "required field 'email' is missing on model 'User'; type mismatch for field 'name': expected Text, got "
                  "Integer"},
        {true, {{"name", "a"}, {"email", "e"}, {"score", 3}, {"id", 7}}, "ok"},
        {true, {{"name", "a"}, {"email", "e"}, {"score", "high"}},
         prefix + "type mismatch for field 'score': expected Provenance(Float), got String"},
        {false, {}, "ok"},
        {false, {{"id", 5}}, prefix + "cannot modify primary key field 'id' on model 'User'"},
        {false, {{"id", "5"}, {"updated_at", 1}},
         prefix + "cannot modify primary key field 'id' on model 'User'; type mismatch for field 'id': expected Integer, "
                  "got String; cannot modify auto-managed field 'updated_at' on model 'User'; type mismatch for field "
                  "'updated_at': expected Timestamp, got Integer"},
        {false, {{"zz", true}}, prefix + "unknown field 'zz' on model 'User' (table 'users')"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strict(c.insert ? validate_insert(m, c.data) : validate_update(m, c.data)), c.expected);
}

}  // namespace
