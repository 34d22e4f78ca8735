/*
 * Tests how single field types convert to and from JSON: 32-byte arrays, date-times, enums with
 * fixed texts, and floats that may be NaN. There are two ways in. from_json reads text, and its
 * errors can end with a line and column, while from_json_value reads an already parsed tree and
 * reports the message alone. The tables pin the exact wording, so a reworded message fails here.
 */
#include <vector>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "base/json/field_forms.hpp"
#include "base/json/record.hpp"

namespace vantiro::base::json {

// The specialization below has to stay outside the unnamed namespace, because an explicit
// specialization must be declared in a namespace that encloses the primary template. The enum it
// names therefore comes before it, out here as well.
enum class PayloadVersion { V1Legacy, V2Complete, V3Complete };
template <>
struct EnumTexts<PayloadVersion> {
    static constexpr std::string_view name = "SigningPayloadVersion";
    // Texts pair with enumerators by position: index 1 is v2-complete, and V2Complete has the
    // value 1. Reordering one list without the other would change which text stands for which
    // value.
    static constexpr std::array<std::string_view, 3> texts{"v1-legacy", "v2-complete", "v3-complete"};
};

namespace {

using Key = std::array<std::uint8_t, 32>;

// Builds [0,1,...,n-1] and, if last is given, appends it as raw JSON. n_bytes(31, "256") thus has
// the right length of 32, and only its final element is out of range.
std::string n_bytes(int n, const char* last = nullptr) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
    if (last) s += std::string(n ? "," : "") + last;
    return s + "]";
}

TEST(FieldForms, FixedByteArrays) {
    auto ok = from_json<Key>(n_bytes(32));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[31], 31);
    EXPECT_EQ(to_json(*ok), n_bytes(32));
    auto none = from_json<std::optional<Key>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    struct Case {
        // An owning string, since n_bytes returns a temporary that a const char* would outlive.
        std::string text;
        const char* error;
    } cases[] = {
        {n_bytes(31), "invalid length 31, expected an array of length 32"},
        {n_bytes(31, "256"), "invalid value: integer `256`, expected u8"},
        {n_bytes(31, "1.5"), "invalid type: floating point `1.5`, expected u8"},
        {"\"x\"", "invalid type: string \"x\", expected an array of length 32"},
    };
    for (const auto& c : cases) {
        auto text = from_json<Key>(c.text);
        ASSERT_FALSE(text) << c.text;
        // message is compared without the position, so one expected text serves this read and the
        // tree read below.
        EXPECT_EQ(text.error().message, c.error) << c.text;
        auto parsed = from_json<JsonValue>(c.text);
        ASSERT_TRUE(parsed);
        auto value = from_json_value<Key>(*parsed);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().to_string(), c.error);
    }
    // One element too many is checked on the tree path alone, where it has a wording of its own.
    auto extra = from_json<JsonValue>(n_bytes(33));
    auto r = from_json_value<Key>(*extra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid length 33, expected fewer elements in array");
}

TEST(FieldForms, DateTimes) {
    // Offsets are applied and the result is printed in UTC: 23:30 at -01:00 on 29 February 2024
    // becomes 00:30 on 1 March. Fractions print in groups of three digits, so .5 comes out as
    // .500.
    struct Case {
        const char* text;
        const char* utc;  // nullptr: error expected
        const char* error;
    } cases[] = {
        {"2024-03-01T08:05:09Z", "2024-03-01T08:05:09Z", nullptr},
        {"2024-03-01T10:05:09.5+02:00", "2024-03-01T08:05:09.500Z", nullptr},
        {"2024-02-29t23:30:00.000001-01:00", "2024-03-01T00:30:00.000001Z", nullptr},
        {"1969-12-31T23:59:59.123456789Z", "1969-12-31T23:59:59.123456789Z", nullptr},
        {"2023-02-29T00:00:00Z", nullptr, "input is out of range"},
        {"2024-03-01T08:05", nullptr, "premature end of input"},
        {"2024-03-01X08:05:09Z", nullptr, "input contains invalid characters"},
        {"2024-03-01T08:05:09Zjunk", nullptr, "trailing input"},
    };
    for (const auto& c : cases) {
        auto d = base::DateTime::parse_rfc3339(c.text);
        if (c.utc) {
            // gtest evaluates the streamed operands only when the check fails, so error() is not
            // called on a good result.
            ASSERT_TRUE(d) << c.text << ": " << d.error();
            EXPECT_EQ(d->to_rfc3339(), c.utc);
        } else {
            ASSERT_FALSE(d) << c.text;
            EXPECT_EQ(d.error(), c.error);
        }
    }
    auto bad = from_json<base::DateTime>("\"2024-13-01T00:00:00Z\"");
    ASSERT_FALSE(bad);
    // Column 22 is the closing quote: 20 characters of date plus two quotes.
    EXPECT_EQ(bad.error().to_string(), "input is out of range at line 1 column 22");
}

TEST(FieldForms, EnumerationTexts) {
    auto a = from_json<PayloadVersion>("\"v2-complete\"");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, PayloadVersion::V2Complete);
    // A value may also be written as a map whose single key is the text and whose member is null.
    auto b = from_json<PayloadVersion>(R"({"v3-complete":null})");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(*b, PayloadVersion::V3Complete);
    EXPECT_EQ(to_json(PayloadVersion::V1Legacy), "\"v1-legacy\"");
    // The map form inside a list: the element after it is still read.
    auto listed = from_json<std::vector<PayloadVersion>>(R"([{"v3-complete":null}, "v1-legacy"])");
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, (std::vector<PayloadVersion>{PayloadVersion::V3Complete, PayloadVersion::V1Legacy}));
    auto unknown = from_json<PayloadVersion>("\"v9\"");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "unknown variant `v9`, expected one of `v1-legacy`, `v2-complete`, `v3-complete` at line 1 column 4");

    struct Case {
        const char* text;
        // nullptr means that the tree must be accepted.
        const char* error;
    } cases[] = {
        {R"({"v2-complete":null})", nullptr},
        {"null", "invalid type: null, expected string or map"},
        {R"({"v2-complete":null,"v1-legacy":null})", "invalid value: map, expected map with a single key"},
        {R"({"v2-complete":1})", "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases) {
        auto parsed = from_json<JsonValue>(c.text);
        ASSERT_TRUE(parsed);
        auto r = from_json_value<PayloadVersion>(*parsed);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(FieldForms, FloatsThatMayBeNaN) {
    auto n = from_json<NanFloat>("\"NaN\"");
    ASSERT_TRUE(n);
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(n->value));
    EXPECT_EQ(to_json(*n), "\"NaN\"");
    auto f = from_json<NanFloat>("0.25");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, 0.25);
    // Differs from the accepted text in case alone, and is refused.
    auto lower = from_json<NanFloat>("\"nan\"");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().to_string(), "expected f64 or \"NaN\", got nan at line 1 column 5");
    auto parsed = from_json<JsonValue>("true");
    auto b = from_json_value<NanFloat>(*parsed);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), "invalid type: boolean `true`, expected an f64 or the string \"NaN\"");
}

}  // namespace
}  // namespace vantiro::base::json
