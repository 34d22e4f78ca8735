/*
 * Checks unions whose alternative is named inside the JSON by a member called kind. A union struct
 * wraps a std::variant and lists the tag texts, and each alternative is a record with its own
 * fields. In object form the tag may stand at any place, in array form it comes first with the
 * fields after it, and output is an object with the tag in front. Durations inside the
 * alternatives add their own rules, and the last test reads from a parsed tree, where messages
 * carry no position.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include "base/json/duration_codec.hpp"
#include "base/json/tagged.hpp"

namespace vantiro::base::json {
namespace {

// A retry-policy-shaped record: two tagged unions and durations.
struct Fixed {
    Duration delay;
    // json_enum and json_name supply names for messages, such as Backoff::Linear; the JSON itself
    // uses the texts in json_variants.
    static constexpr std::string_view json_enum = "Backoff";
    static constexpr std::string_view json_name = "Fixed";
    static constexpr auto json_fields() { return std::tuple{field("delay", &Fixed::delay)}; }
};
struct Linear {
    Duration increment, cap;
    static constexpr std::string_view json_enum = "Backoff";
    static constexpr std::string_view json_name = "Linear";
    static constexpr auto json_fields() {
        return std::tuple{field("increment", &Linear::increment), field("cap", &Linear::cap)};
    }
};
// json_variants pairs with the alternatives of value by position: index 0 is both Fixed and
// "fixed". A new alternative needs its text at the same index.
struct Backoff {
    std::variant<Fixed, Linear> value;
    static constexpr std::string_view json_enum_name = "Backoff";
    static constexpr std::string_view json_tag = "kind";
    static constexpr std::array<std::string_view, 2> json_variants{"fixed", "linear"};
};
// With no fields of its own, it is written as the tag alone: {"kind":"any"}.
struct Any {
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "Any";
    static constexpr auto json_fields() { return std::tuple{}; }
};
struct Never {
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "Never";
    static constexpr auto json_fields() { return std::tuple{}; }
};
struct OnSubstring {
    std::string needle;
    static constexpr std::string_view json_enum = "RetryFilter";
    static constexpr std::string_view json_name = "OnSubstring";
    static constexpr auto json_fields() { return std::tuple{field("needle", &OnSubstring::needle)}; }
};
// A default-constructed value holds the first alternative, Any, so the order matters beyond the
// pairing with the tag texts.
struct RetryFilter {
    std::variant<Any, Never, OnSubstring> value;
    static constexpr std::string_view json_enum_name = "RetryFilter";
    static constexpr std::string_view json_tag = "kind";
    static constexpr std::array<std::string_view, 3> json_variants{"any", "never", "on_substring"};
};
struct Policy {
    std::uint32_t max_retries = 0;
    Backoff backoff;
    RetryFilter retry_on;
    static constexpr std::string_view json_name = "RetryPolicy";
    static constexpr auto json_fields() {
        return std::tuple{field("max_retries", &Policy::max_retries), field("backoff", &Policy::backoff),
                          field("retry_on", &Policy::retry_on)};
    }
};

// Laid out as to_json writes it, with fields in declared order, the tag first and no spaces, so
// the round trip can be compared as text.
const char* kPolicy =
    R"({"max_retries":3,"backoff":{"kind":"fixed","delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}})";

TEST(JsonTagged, ReadsAndWritesWithTheTagFirst) {
    auto a = from_json<Policy>(kPolicy);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(to_json(*a), kPolicy);
    // In both unions kind follows another member, so the alternative is still unknown when delay
    // is met, and the outcome must not depend on that order. needle is no field of Never and is
    // ignored, as extra is in the policy.
    auto b = from_json<Policy>(
        R"({"retry_on":{"needle":"x","kind":"never"},"max_retries":3,"extra":[1],)"
        R"("backoff":{"delay":{"secs":1,"nanos":1500000000},"kind":"fixed"}})");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Never>(b->retry_on.value));
    // Nanoseconds of a full second or more carry over: 1 s and 1500000000 ns become 2 s and
    // 500000000 ns.
    EXPECT_EQ(std::get<Fixed>(b->backoff.value).delay, (Duration{2, 500000000}));
    // Array forms nest and mix with object forms; a duration as [1, 0] is secs, then nanos. The
    // output uses objects throughout, whatever form was read.
    auto arr = from_json<Policy>(R"([3, ["linear", [1, 0], {"secs":5,"nanos":0}], ["on_substring", "timeout"]])");
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(std::get<OnSubstring>(arr->retry_on.value).needle, "timeout");
    EXPECT_EQ(to_json(*arr),
              R"({"max_retries":3,"backoff":{"kind":"linear","increment":{"secs":1,"nanos":0},)"
              R"("cap":{"secs":5,"nanos":0}},"retry_on":{"kind":"on_substring","needle":"timeout"}})");
}

TEST(JsonTagged, ReaderErrors) {
    // A missing tag is reported where its own union ends, at column 57. Errors in an alternative's
    // fields can come later: the missing needle is reported at column 108, the closing brace of
    // the policy, although retry_on ends at 107, and millis at 83, where backoff ends.
    struct Case {
        const char* text;
        // Tags match json_variants exactly, so Any, which is only a json_name, is unknown.
        // Durations refuse unknown members, which records skip. The overflow case has secs at the
        // u64 maximum, and 1000000000 ns would carry one more second into it.
        const char* error;
    } cases[] = {
        {R"({"max_retries":1,"backoff":"fixed","retry_on":{"kind":"any"}})",
         "invalid type: string \"fixed\", expected internally tagged enum Backoff at line 1 column 34"},
        {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"Any"}})",
         "unknown variant `Any`, expected one of `any`, `never`, `on_substring` at line 1 column 97"},
        {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"on_substring"}})",
         "missing field `needle` at line 1 column 108"},
        {R"({"max_retries":1,"backoff":{"delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}})",
         "missing field `kind` at line 1 column 57"},
        {R"({"max_retries":1,"backoff":["linear",{"secs":1,"nanos":0}],"retry_on":["any"]})",
         "invalid length 1, expected struct variant Backoff::Linear with 2 elements at line 1 column 58"},
        {R"({"max_retries":1,"backoff":[],"retry_on":["any"]})", "missing field `kind` at line 1 column 29"},
        {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":1,"nanos":0,"millis":5}},"retry_on":{"kind":"any"}})",
         "unknown field `millis`, expected `secs` or `nanos` at line 1 column 83"},
        {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":18446744073709551615,"nanos":1000000000}},"retry_on":{"kind":"any"}})",
         "overflow deserializing Duration at line 1 column 100"},
        {R"({"max_retries":-1,"backoff":{"kind":"fixed","delay":[1,0]},"retry_on":{"kind":"any"}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 17"},
    };
    for (const auto& c : cases) {
        auto r = from_json<Policy>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

TEST(JsonTagged, ParsedValuesReadTheSameWay) {
    // The third item has a needle but no kind, and must fail: the alternative is not inferred from
    // the members present.
    auto doc = from_json<JsonValue>(R"([{"kind":"on_substring","needle":"a"},{"kind":"x"},{"needle":"a"},5])");
    ASSERT_TRUE(doc);
    const auto& items = doc->as_array();
    auto ok = from_json_value<RetryFilter>(items[0]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<OnSubstring>(ok->value).needle, "a");
    struct Case {
        std::size_t index;
        const char* error;
    } cases[] = {
        {1, "unknown variant `x`, expected one of `any`, `never`, `on_substring`"},
        {2, "missing field `kind`"},
        {3, "invalid type: integer `5`, expected internally tagged enum RetryFilter"},
    };
    for (const auto& c : cases) {
        auto r = from_json_value<RetryFilter>(items[c.index]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace vantiro::base::json
