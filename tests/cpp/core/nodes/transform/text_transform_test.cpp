/*
 * Checks the text transform node's operations on Unicode text, on ill-formed bytes and at the size
 * limit, again by tables of inputs and expected result texts. The op helper fills in operation and
 * text, and run_cases sends the table through this node's factory. Changes of case, trimming,
 * reversal and empty-pattern replacement work on characters, while length counts bytes. Cases that
 * need text or operation to be absent build their input map by hand, since op would add both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/nodes/transform/text_math_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

using testing::NodeCase;

void run_cases(const std::vector<NodeCase>& cases) {
    testing::run_cases(*make_text_transform_factory(), cases);
}

// Text is taken as a Value, so a case can pass one of the wrong kind. Both entries are written
// after the extra inputs and replace entries of the same name.
ValueMap op(const char* operation, Value text, ValueMap more = {}) {
    more.insert_or_assign(std::string_view("operation"), Value(operation));
    more.insert_or_assign(std::string_view("text"), std::move(text));
    return more;
}

TEST(TextTransformNode, CaseMappingIsFullUnicodeAndLocaleIndependent) {
    run_cases({
        {"sharp s", op("uppercase", "stra\u00dfe"), "\"STRASSE\""},
        {"dotless i stays out", op("uppercase", "istanbul"), "\"ISTANBUL\""},
        {"final sigma", op("lowercase", "\u039f\u0394\u039f\u03a3 \u03a3\u0391"), "\"\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1\""},
        {"dotted capital I", op("lowercase", "\u0130"), "\"i\u0307\""},
        {"empty", op("uppercase", ""), "\"\""},
        {"ill-formed bytes kept", op("uppercase", "a\xff" "b"), "\"A\xff" "B\""},
    });
}

TEST(TextTransformNode, TrimsUnicodeWhiteSpaceOnly) {
    // U+3000 and U+2003 are White_Space; U+200B (zero width space) is not.
    const char* padded = "\u3000 \t\na b\u2003\u00a0";
    // The space between a and b stays, because trimming stops at the first character from each end
    // that is not white space.
    run_cases({
        {"trim", op("trim", padded), "\"a b\""},
        {"trim_start", op("trim_start", padded), "\"a b\u2003\u00a0\""},
        {"trim_end", op("trim_end", padded), "\"\u3000 \t\na b\""},
        {"not white space", op("trim", "\u200bx\u200b"), "\"\u200bx\u200b\""},
        {"only white space", op("trim", " \u3000\t "), "\"\""},
        {"only white space, end", op("trim_end", " \u3000\t "), "\"\""},
        {"empty", op("trim_start", ""), "\"\""},
    });
}

// Reversal moves whole code points, not bytes and not visible letters: e, U+0301, x becomes x,
// U+0301, e, so the accent now sits on the x. An ill-formed byte moves as a unit of its own.
TEST(TextTransformNode, ReverseAndLength) {
    run_cases({
        {"scalar values", op("reverse", "n\u00e9x"), "\"x\u00e9n\""},
        {"combining mark goes its own way", op("reverse", "e\u0301x"), "\"x\u0301e\""},
        {"four-byte character", op("reverse", "a\U0001F600b"), "\"b\U0001F600a\""},
        {"empty", op("reverse", ""), "\"\""},
        {"ill-formed byte kept", op("reverse", "a\xff" "b"), "\"b\xff" "a\""},
        {"length counts bytes", op("length", "n\u00e9"), "3"},
        {"length of a five-letter word", op("length", "h\u00e9llo"), "6"},
        {"length of empty", op("length", ""), "0"},
    });
}

// The limit applies to the size of the result, not to the count, so empty text may be repeated the
// largest int64 number of times. For "ab" that count would overflow a size computed in int64. The
// last row asks for 536870913 copies of two bytes, which is 1073741826 and two bytes over the
// limit.
TEST(TextTransformNode, Repeat) {
    const auto repeat = [](Value text, Value count) { return op("repeat", std::move(text), {{"count", count}}); };
    run_cases({
        {"three", repeat("ab", 3), "\"ababab\""},
        {"zero", repeat("ab", 0), "\"\""},
        {"empty text, huge count", repeat("", std::numeric_limits<std::int64_t>::max()), "\"\""},
        {"negative", repeat("ab", -1), "invalid input 'count': expected non-negative integer, got -1"},
        {"float", repeat("ab", 2.0), "invalid input 'count': expected integer, got float"},
        {"null", repeat("ab", Value()), "invalid input 'count': expected integer, got null"},
        {"absent", op("repeat", "ab"), "missing required input: count"},
        {"too large", repeat("ab", std::numeric_limits<std::int64_t>::max()),
         "resource limit exceeded: result text size (limit: 1073741824 bytes)"},
        {"just over the limit", repeat("ab", static_cast<std::int64_t>(kMaxResultTextBytes / 2 + 1)),
         "resource limit exceeded: result text size (limit: 1073741824 bytes)"},
    });
}

// An empty pattern matches before each character and once at the end, so "ab" gives "-a-b-" and
// empty text gives the replacement once. Pattern and replacement are literal: "." matches just a
// dot, and a backslash sequence is inserted as it stands.
TEST(TextTransformNode, Replace) {
    const auto replace = [](Value text, Value pattern, Value replacement) {
        return op("replace", std::move(text), {{"pattern", pattern}, {"replacement", replacement}});
    };
    run_cases({
        {"empty pattern", replace("ab", "", "-"), "\"-a-b-\""},
        {"empty pattern, multibyte", replace("\u00e9\u00e9", "", "|"), "\"|\u00e9|\u00e9|\""},
        {"empty pattern, empty text", replace("", "", "x"), "\"x\""},
        {"non-overlapping, left to right", replace("aaa", "aa", "b"), "\"ba\""},
        {"literal, no patterns", replace("a.b*c", ".", "\\1"), "\"a\\1b*c\""},
        {"delete", replace("a-b-c", "-", ""), "\"abc\""},
        {"no match", replace("abc", "x", "y"), "\"abc\""},
        {"grows", replace("a,b", ",", ", "), "\"a, b\""},
        {"pattern absent", op("replace", "ab", {{"replacement", "x"}}), "missing required input: pattern"},
        {"pattern checked first", op("replace", "ab"), "missing required input: pattern"},
        {"pattern wrong kind", replace("ab", 1, Value()), "invalid input 'pattern': expected string, got integer"},
        {"replacement absent", op("replace", "ab", {{"pattern", "a"}}), "missing required input: replacement"},
        {"replacement null", replace("ab", "a", Value()), "invalid input 'replacement': expected string, got null"},
    });
}

// Here text is checked before operation, the reverse of the string operations node. Inputs that
// the chosen operation does not use may have any kind, as the uppercase row with a string count
// shows.
TEST(TextTransformNode, InputChecksRunInOrder) {
    const std::string one_of =
        "one of: uppercase, lowercase, trim, trim_start, trim_end, reverse, length, repeat, replace";
    run_cases({
        {"no inputs", ValueMap{}, "missing required input: text"},
        {"text checked before operation", ValueMap{{"text", 5}}, "invalid input 'text': expected string, got integer"},
        {"operation absent", ValueMap{{"text", "x"}}, "missing required input: operation"},
        {"operation wrong kind", ValueMap{{"text", "x"}, {"operation", true}},
         "invalid input 'operation': expected string, got bool"},
        {"operation case-sensitive", op("Uppercase", "x"), "invalid input 'operation': expected " + one_of + ", got Uppercase"},
        {"operation not trimmed", op("trim ", "x"), "invalid input 'operation': expected " + one_of + ", got trim "},
        {"unread inputs are not examined", op("uppercase", "x", {{"count", "many"}, {"pattern", 3}, {"extra", 1}}),
         "\"X\""},
    });
}

TEST(TextTransformNode, IgnoresConfiguration) {
    // The config names reverse while the input below asks for length: a result of 3 shows that the
    // input decided, as reverse would have given "cba".
    auto node = make_text_transform_factory()->create(ValueMap{{"operation", "reverse"}, {"anything", 1}});
    ASSERT_TRUE(node);
    // The first dereference opens the creation result and the second the node pointer, so the
    // success check above has to come first.
    EXPECT_EQ((*node)->type_name(), "TextTransformNode");
    EXPECT_EQ(testing::result_text(**node, op("length", "abc")), "3");
}

}  // namespace
}  // namespace vantiro::core
