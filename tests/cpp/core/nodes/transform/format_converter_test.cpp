/*
 * Tests a node that turns a value into compact JSON text and JSON text back into a value, chosen
 * by its "operation" input. Most tests go through convert, which builds the input map and runs the
 * node once. The two directions are checked separately with tables, then joined in a round trip
 * that also shows what JSON cannot carry. Further tests fix the nesting limit, the positions in
 * parse errors and the order of the input checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/nodes/transform/data_nodes.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

using testing::inputs_of;
using testing::outcome_json;

NodePtr make_node(ValueMap config = {}) {
    return testing::make_node(*make_format_converter_factory(), std::move(config));
}

// Takes the data as a Value and not as JSON, so tests can pass bytes and non-finite floats, which
// JSON text cannot express.
NodeResult convert(const Node& node, std::string_view operation, Value data) {
    ValueMap in;
    in.insert_or_assign(std::string_view("data"), std::move(data));
    in.insert_or_assign(std::string_view("operation"), Value(operation));
    return testing::run_node(node, std::move(in));
}

// Repeats the opening text, adds the inner text and closes as many times: nested("[", "]", 2)
// gives [[]], and with the object texts, depth 2 and inner "1" the result is {"a":{"a":1}}.
// Objects need an inner value, since a key without one is not valid JSON.
std::string nested(const char* open, const char* close, int depth, const char* inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(FormatConverterNode, SerializesToCompactJsonText) {
    // In base64 the bits of 0 and 255 split into the groups 0, 15 and 60, which are the letters A,
    // P and 8; one "=" pads the text to four characters, giving AP8=.
    const std::uint8_t raw[] = {0, 255};
    // JSON has no notation for infinities or NaN, so they are written as null and cannot be told
    // apart from a real null afterwards.
    const double inf = std::numeric_limits<double>::infinity();
    // Object keys come out in ascending order, and a float stays recognisable as one: 1.0 is
    // written with its fraction and 1e16 with its exponent. In the text with the accented letter,
    // the raw literal ends before the UTF-8 bytes because \x escapes are not processed inside it;
    // the letter itself is written unescaped.
    struct Case {
        Value data;
        const char* text;
    } cases[] = {
        {Value(ValueMap{{"b", Value(1)}, {"a", Value(2.5)}}), R"({"a":2.5,"b":1})"},
        {Value(std::nan("")), "null"},
        {Value(inf), "null"},
        {Value(-inf), "null"},
        {Value::from_bytes(raw), R"("AP8=")"},
        {Value(), "null"},
        {Value(false), "false"},
        {Value(1.0), "1.0"},
        {Value(-0.0), "-0.0"},
        {Value(1e16), "1e16"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value("say \"hi\"\n\xc3\xa9"), R"("say \"hi\"\n)" "\xc3\xa9\""},
        {Value(ValueArray{Value(1), Value(ValueArray{}), Value(ValueMap{})}), "[1,[],{}]"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        auto r = convert(*node, "serialize", c.data);
        ASSERT_TRUE(r) << c.text;
        const Value* result = r->find("result");
        ASSERT_NE(result, nullptr);
        // The result is a string even for data such as null or false: it is the JSON text, not the
        // value.
        ASSERT_TRUE(result->is_string()) << c.text;
        EXPECT_EQ(result->as_string(), c.text);
        EXPECT_EQ(r->size(), 1u);
    }
}

TEST(FormatConverterNode, DeserializesJsonText) {
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {R"([1, 2.0, "x"])", Value(ValueArray{Value(1), Value(2.0), Value("x")})},
        {"18446744073709551615", Value(18446744073709551615.0)},
        {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
        {"9223372036854775808", Value(9223372036854775808.0)},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1e2", Value(100.0)},
        {"-0", Value(-0.0)},
        {" \t\n{\"a\":1,\"a\":2}\r\n ", Value(ValueMap{{"a", Value(2)}})},
        {R"("AP8=")", Value("AP8=")},  // a string never becomes bytes
        {R"("\u00e9\ud83d\ude00")", Value("\xc3\xa9\xf0\x9f\x98\x80")},
        {"null", Value()},
        {"true", Value(true)},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        auto r = convert(*node, "deserialize", Value(c.text));
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        const Value* result = r->find("result");
        ASSERT_NE(result, nullptr);
        // The kinds are compared on their own so that a mismatch such as integer 100 for 1e2 shows
        // up clearly.
        EXPECT_EQ(result->kind(), c.expected.kind()) << c.text;
        EXPECT_TRUE(*result == c.expected) << c.text << " gave " << result->to_text();
    }
}

TEST(FormatConverterNode, NestingStopsAt128Levels) {
    const NodePtr node = make_node();
    // Arrays and objects share one limit: 127 levels pass and the 128th opening bracket is
    // refused.
    EXPECT_TRUE(convert(*node, "deserialize", Value(nested("[", "]", 127))));
    EXPECT_TRUE(convert(*node, "deserialize", Value(nested("{\"a\":", "}", 127, "1"))));
    // Each level takes one character here, so the 128th bracket is at column 128.
    EXPECT_EQ(outcome_json(convert(*node, "deserialize", Value(nested("[", "]", 128)))),
              "node execution failed: deserialization failed: recursion limit exceeded at line 1 column 128");
    // Each level opens with the five characters {"a": so 127 levels fill 635 columns and the
    // refused brace stands at column 636.
    EXPECT_EQ(outcome_json(convert(*node, "deserialize", Value(nested("{\"a\":", "}", 128, "1")))),
              "node execution failed: deserialization failed: recursion limit exceeded at line 1 column 636");
}

TEST(FormatConverterNode, ReportsTheReadersPositionedErrors) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[1] x", "trailing characters at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"tru e", "expected ident at line 1 column 4"},
        {"'x'", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{1:2}", "key must be a string at line 1 column 2"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(convert(*node, "deserialize", Value(c.text))),
                  std::string("node execution failed: deserialization failed: ") + c.expected)
            << c.text;
    }
    auto r = convert(*node, "deserialize", Value("{"));
    ASSERT_FALSE(r);
    // A parse failure is an ExecutionFailed error, not an invalid input, and its cause is carried
    // in the message text alone, with a null source.
    const auto* failed = r.error().get_if<NodeError::ExecutionFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->source, nullptr);
}

TEST(FormatConverterNode, RoundTripsValues) {
    const std::uint8_t raw[] = {1, 2, 3};
    // These values are all ones JSON can carry, so the round trip has to give back an equal value,
    // including the floats 0.1 and 1e-7.
    const Value original(ValueMap{
        {"n", Value()},
        {"f", Value(0.1)},
        {"i", Value(-7)},
        {"s", Value("tab\tquote\"")},
        {"list", Value(ValueArray{Value(true), Value(ValueMap{{"x", Value(1e-7)}})})},
    });
    const NodePtr node = make_node();
    auto text = convert(*node, "serialize", original);
    ASSERT_TRUE(text);
    auto back = convert(*node, "deserialize", *text->find("result"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back->find("result") == original) << back->find("result")->to_text();

    // Bytes come back as their base64 text, non-finite floats as null.
    auto lossy = convert(*node, "serialize", Value(ValueArray{Value::from_bytes(raw), Value(std::nan(""))}));
    ASSERT_TRUE(lossy);
    auto lossy_back = convert(*node, "deserialize", *lossy->find("result"));
    ASSERT_TRUE(lossy_back);
    // The bytes 1, 2, 3 fill exactly four base64 characters, hence no padding in AQID. The reader
    // cannot know that the string once was bytes, so it stays a string.
    EXPECT_TRUE(*lossy_back->find("result") == Value(ValueArray{Value("AQID"), Value()}));
}

TEST(FormatConverterNode, ChecksInputsInOrder) {
    // The checks go: data present, operation present, operation a string, operation known. Just
    // deserialize then requires data to be a string, so null is refused there but serialized to
    // the text null. The name is matched exactly and echoed as given, which explains the double
    // space before the last "serialize" in the message for " serialize".
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({})", "missing required input: data"},
        {R"({"operation":"nope"})", "missing required input: data"},
        {R"({"data":1})", "missing required input: operation"},
        {R"({"data":1,"operation":1})", "invalid input 'operation': expected string, got integer"},
        {R"({"data":1,"operation":null})", "invalid input 'operation': expected string, got null"},
        {R"({"data":1,"operation":"Serialize"})",
         "invalid input 'operation': expected one of: serialize, deserialize, got Serialize"},
        {R"({"data":1,"operation":" serialize"})",
         "invalid input 'operation': expected one of: serialize, deserialize, got  serialize"},
        {R"({"data":1,"operation":"deserialize"})", "invalid input 'data': expected string (JSON), got integer"},
        {R"({"data":null,"operation":"deserialize"})", "invalid input 'data': expected string (JSON), got null"},
        {R"({"data":null,"operation":"serialize"})", R"({"result":"null"})"},
        {R"({"data":"x","operation":"serialize","extra":[]})", R"({"result":"\"x\""})"},
    };
    // The configuration holds a valid operation, yet the rows without an "operation" input still
    // expect it to be reported missing: the configuration is no fallback.
    const NodePtr node = make_node(inputs_of(R"({"operation":"serialize"})"));
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

}  // namespace
}  // namespace vantiro::core
