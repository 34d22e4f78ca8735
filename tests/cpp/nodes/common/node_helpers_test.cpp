/*
 * Checks helpers that read typed entries from a ValueMap, render values as argument or JSON text,
 * flatten environment and scope values and make random tokens, then counts the names in the
 * library's type table. Helpers that can fail return a result that the tests dereference on
 * success and query through error() on failure. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "nodes/common/node_helpers.hpp"
#include "nodes/type_names.hpp"

namespace vantiro::nodes {
namespace {

TEST(NodeHelpers, TypedReaders) {
    const ValueMap in{{"n", Value(3)}, {"s", Value("x")}, {"user_data", Value("admin")}};
    // A present value of the wrong type is reported exactly like an absent key: "n" holds an
    // Integer, yet the error is missing_input.
    EXPECT_EQ(get_required_string(in, "n").error().to_string(), NodeError::missing_input("n").to_string());
    EXPECT_EQ(*get_required_string(in, "s"), "x");
    EXPECT_FALSE(get_optional_integer(in, "s"));
    EXPECT_EQ(*get_optional_integer(in, "n"), 3);

    // Unlike get_required_string, object_input tells a wrong type from an absent key, and an empty
    // object counts as valid input.
    auto o = object_input(in);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), NodeError::invalid_input("user_data", "Object", "String(\"admin\")"));
    EXPECT_EQ(object_input(ValueMap{}).error(), NodeError::missing_input("user_data"));
    EXPECT_EQ(object_input(ValueMap{{"user_data", Value(ValueMap{})}})->size(), 0u);
}

TEST(NodeHelpers, ArgumentText) {
    EXPECT_EQ(*argument_text(Value(1.5), "a"), "1.5");
    // Argument text drops the fraction of a whole float, while the JSON text further down keeps it
    // (2.0 stays "2.0").
    EXPECT_EQ(*argument_text(Value(3.0), "a"), "3");
    EXPECT_EQ(*argument_text(Value(-7), "a"), "-7");
    EXPECT_EQ(*argument_text(Value(true), "a"), "true");
    EXPECT_EQ(*argument_text(Value(std::numeric_limits<double>::infinity()), "a"), "inf");
    EXPECT_EQ(argument_text(Value(), "SET key").error(), NodeError::invalid_input("SET key", "string or scalar", "Null"));
    EXPECT_EQ(argument_text(Value(ValueArray{Value(1)}), "k").error().to_string(),
              NodeError::invalid_input("k", "string or scalar", "Array([Integer(1)])").to_string());
}

TEST(NodeHelpers, EntriesScopesAndTokens) {
    const Value env(ValueMap{{"PATH", Value("/bin")}, {"DEBUG", Value(true)}});
    auto pairs = string_env_entries(&env);
    ASSERT_TRUE(pairs);
    // DEBUG holds a Bool, so it is skipped without an error and only PATH is left.
    ASSERT_EQ(pairs->size(), 1u);
    EXPECT_EQ((*pairs)[0].first, "PATH");
    const Value arr(ValueArray{});
    EXPECT_FALSE(string_env_entries(&arr));
    const Value scopes(ValueArray{Value("openid"), Value("email"), Value(7)});
    // The Integer 7 is dropped, and the remaining strings are joined with single spaces.
    EXPECT_EQ(*join_scopes(&scopes), "openid email");
    EXPECT_FALSE(join_scopes(&arr));
    const std::string a = random_state_token();
    // 22 characters of 6 bits each are what 16 bytes need in unpadded base64: 128 / 6, rounded up.
    EXPECT_EQ(a.size(), 22u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(a, random_state_token());
}

TEST(NodeHelpers, JsonTextOfValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // JSON has no NaN or infinity, so both become null. Byte inputs of one, two and three bytes
    // cover each base64 padding length. Object keys come out sorted, and control characters are
    // escaped while UTF-8 bytes pass through.
    const struct {
        Value v;
        std::string json;
    } cases[] = {
        {Value(nan), "null"},
        {Value(-std::numeric_limits<double>::infinity()), "null"},
        {Value(2.0), "2.0"},
        {Value(2), "2"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(1e16), "1e16"},
        {Value::from_bytes(std::vector<std::uint8_t>{0}), "\"AA==\""},
        {Value::from_bytes(std::vector<std::uint8_t>{0, 0}), "\"AAA=\""},
        {Value::from_bytes(std::vector<std::uint8_t>{0, 0, 0}), "\"AAAA\""},
        {Value(ValueMap{{"b", Value(1)}, {"a", Value(2)}}), R"({"a":2,"b":1})"},
        {Value("l\n\"\x1f\xc3\xa9"), "\"l\\n\\\"\\u001f\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        value_to_json_text(c.v, out);
        EXPECT_EQ(out, c.json);
    }
}

TEST(NodeHelpers, TypeNamesCoverTheLibrary) {
    std::size_t total = 0;
    std::set<std::string_view> unique;
    for (const auto& family : kLibraryTypeNames) {
        total += family.names.size();
        unique.insert(family.names.begin(), family.names.end());
    }
    // A new unique name raises both counts; a name that another family already has raises only
    // this one.
    EXPECT_EQ(total, 120u);
    EXPECT_EQ(unique.size(), 119u);  // TokenGenerationNode in auth and security
}

}  // namespace
}  // namespace vantiro::nodes
