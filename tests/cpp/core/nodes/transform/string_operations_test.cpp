/*
 * Drives the string operations node through tables of named cases, each pairing an input map with
 * the expected result text or error message. The op helper builds the input map, small lambdas add
 * the inputs of one operation, and run_cases hands the table to the shared runner with this node's
 * factory. The cases fix which operations count bytes and which count characters, which odd inputs
 * give an empty or default result instead of an error, and in what order inputs are checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nodes/transform/text_math_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

using testing::NodeCase;

// Expected texts are in display form: a string result stands in quotes, and quotes inside it are
// not escaped, while an error is given as its bare message.
void run_cases(const std::vector<NodeCase>& cases) {
    testing::run_cases(*make_string_operations_factory(), cases);
}

// The operation is written last, so it replaces an entry of the same name in the map passed in.
ValueMap op(const char* operation, ValueMap more = {}) {
    more.insert_or_assign(std::string_view("operation"), Value(operation));
    return more;
}

// The accented letter takes two bytes in UTF-8, so counting bytes and counting characters give
// different answers: length is 3, yet index 2 is already past the end for char_at.
constexpr const char* kNe = "n\u00e9";  // three bytes, two characters

// An empty delimiter cuts around each character and leaves an empty piece at both ends, so "abc"
// gives five pieces; empty text still gives a single empty piece. Matches are taken from the left
// without overlap: in "aaa" the delimiter "aa" matches at 0, which leaves "" before it and "a"
// after it.
TEST(StringOperationsNode, Split) {
    run_cases({
        {"empty pieces kept", op("split", {{"text", "a,,b"}, {"delimiter", ","}}), R"(["a", "", "b"])"},
        {"empty text", op("split", {{"text", ""}, {"delimiter", ","}}), R"([""])"},
        {"empty text, empty delimiter", op("split", {{"text", ""}, {"delimiter", ""}}), R"([""])"},
        {"no delimiter in text", op("split", {{"text", "abc"}, {"delimiter", ","}}), R"(["abc"])"},
        {"empty delimiter", op("split", {{"text", "abc"}, {"delimiter", ""}}), R"(["", "a", "b", "c", ""])"},
        {"empty delimiter, by character", op("split", {{"text", kNe}, {"delimiter", ""}}),
         "[\"\", \"n\", \"\u00e9\", \"\"]"},
        {"long delimiter at the end", op("split", {{"text", "a::b::"}, {"delimiter", "::"}}), R"(["a", "b", ""])"},
        {"non-overlapping", op("split", {{"text", "aaa"}, {"delimiter", "aa"}}), R"(["", "a"])"},
        {"text first", op("split"), "missing required input: text"},
        {"delimiter absent", op("split", {{"text", "a"}}), "missing required input: delimiter"},
        {"delimiter wrong kind", op("split", {{"text", "a"}, {"delimiter", 1}}),
         "invalid input 'delimiter': expected string, got integer"},
    });
}

// Elements that are strings go in bare, while other kinds go in by their display form, so a string
// nested in an array keeps its quotes. Join does not read text, which is why a text of the wrong
// kind does no harm here.
TEST(StringOperationsNode, Join) {
    run_cases({
        {"mixed elements", op("join", {{"array", ValueArray{1, "x", Value()}}, {"delimiter", "-"}}), "\"1-x-null\""},
        {"display forms",
         op("join", {{"array", ValueArray{2.0, true, ValueArray{"a"}, ValueMap{{"k", 1}},
                                          Value::from_bytes(std::vector<std::uint8_t>{1, 2, 3})}},
                     {"delimiter", "|"}}),
         "\"2.0|true|[\"a\"]|{\"k\": 1}|<3 bytes>\""},
        {"strings unquoted", op("join", {{"array", ValueArray{"a", "b"}}, {"delimiter", ""}}), "\"ab\""},
        {"empty array", op("join", {{"array", ValueArray{}}, {"delimiter", ","}}), "\"\""},
        {"no text needed", op("join", {{"array", ValueArray{"a"}}, {"delimiter", ","}, {"text", 5}}), "\"a\""},
        {"array absent", op("join", {{"delimiter", ","}}), "missing required input: array"},
        {"array wrong kind", op("join", {{"array", "a,b"}, {"delimiter", ","}}),
         "invalid input 'array': expected array, got string"},
        {"delimiter absent", op("join", {{"array", ValueArray{1}}}), "missing required input: delimiter"},
    });
}

// Matching ignores character borders: the accented letter is the bytes C3 A9, so the lone byte C3
// counts as its prefix. An empty pattern is found even in empty text.
TEST(StringOperationsNode, SearchIsBytewise) {
    run_cases({
        {"contains", op("contains", {{"text", "hello"}, {"pattern", "ell"}}), "true"},
        {"contains, absent", op("contains", {{"text", "hello"}, {"pattern", "elo"}}), "false"},
        {"empty pattern", op("contains", {{"text", ""}, {"pattern", ""}}), "true"},
        {"pattern longer than text", op("starts_with", {{"text", "hi"}, {"pattern", "hi there"}}), "false"},
        {"starts_with", op("starts_with", {{"text", "hello"}, {"pattern", "he"}}), "true"},
        {"starts_with, no", op("starts_with", {{"text", "hello"}, {"pattern", "lo"}}), "false"},
        {"starts_with a partial character", op("starts_with", {{"text", "\u00e9"}, {"pattern", "\xc3"}}), "true"},
        {"ends_with", op("ends_with", {{"text", "hello"}, {"pattern", "lo"}}), "true"},
        {"ends_with, no", op("ends_with", {{"text", "hello"}, {"pattern", "he"}}), "false"},
        {"ends_with empty", op("ends_with", {{"text", "x"}, {"pattern", ""}}), "true"},
        {"pattern absent", op("ends_with", {{"text", "x"}}), "missing required input: pattern"},
        {"pattern wrong kind", op("contains", {{"text", "x"}, {"pattern", Value()}}),
         "invalid input 'pattern': expected string, got null"},
    });
}

TEST(StringOperationsNode, SubstringCharAtAndLengthCountAsSpecified) {
    const auto sub = [](Value text, Value start, std::optional<Value> end = {}) {
        ValueMap m{{"text", text}, {"start", start}};
        // Without a value the key is left out altogether, which keeps an absent end apart from one
        // of the wrong kind; both then mean the end of the text.
        if (end) m.insert_or_assign(std::string_view("end"), *end);
        return op("substring", std::move(m));
    };
    // Positions count characters, but length counts bytes. Out-of-range positions are not errors:
    // a negative start or one past the end gives empty text, and a negative or too large end runs
    // to the end of the text. The kind of start is strict, so 1.0 is refused although it is a
    // whole number.
    run_cases({
        {"range", sub("hello", 1, 3), "\"el\""},
        {"start after end", sub("hello", 3, 1), "\"\""},
        {"start equals end", sub("hello", 2, 2), "\"\""},
        {"negative start", sub("hello", -1), "\"\""},
        {"negative end means to the end", sub("hello", 1, -1), "\"ello\""},
        {"end beyond means to the end", sub("hello", 1, 99), "\"ello\""},
        {"end of another kind is not given", sub("hello", 1, "3"), "\"ello\""},
        {"start beyond", sub("hello", 5), "\"\""},
        {"start far beyond", sub("hello", std::numeric_limits<std::int64_t>::max()), "\"\""},
        {"counts characters", sub(kNe, 1), "\"\u00e9\""},
        {"characters, four-byte", sub("a\U0001F600b", 1, 2), "\"\U0001F600\""},
        {"start absent", op("substring", {{"text", "x"}}), "missing required input: start"},
        {"start float", sub("hello", 1.0), "invalid input 'start': expected integer, got float"},
        {"length counts bytes", op("length", {{"text", kNe}}), "3"},
        {"length of empty", op("length", {{"text", ""}}), "0"},
        {"char_at", op("char_at", {{"text", kNe}, {"index", 1}}), "\"\u00e9\""},
        {"char_at first", op("char_at", {{"text", "hello"}, {"index", 0}}), "\"h\""},
        {"char_at negative", op("char_at", {{"text", "hello"}, {"index", -1}}), "\"\""},
        {"char_at past the end", op("char_at", {{"text", "hello"}, {"index", 5}}), "\"\""},
        {"char_at by characters", op("char_at", {{"text", kNe}, {"index", 2}}), "\"\""},
        {"index absent", op("char_at", {{"text", "x"}}), "missing required input: index"},
        {"index wrong kind", op("char_at", {{"text", "x"}, {"index", "0"}}),
         "invalid input 'index': expected integer, got string"},
    });
}

TEST(StringOperationsNode, PadsToByteWidth) {
    const auto pad = [](const char* which, Value text, Value width, std::optional<Value> pad_char = {}) {
        ValueMap m{{"text", text}, {"width", width}};
        if (pad_char) m.insert_or_assign(std::string_view("pad_char"), *pad_char);
        return op(which, std::move(m));
    };
    // The number of pad characters is the width minus the byte length of the text, and each pad
    // counts as one whatever its own size. So "7" at width 3 gets 3 - 1 = 2 pads, and with a
    // two-byte pad character the result is 5 bytes long. A width not above the text length returns
    // the text as it is.
    run_cases({
        {"left with zero", pad("pad_left", "7", 3, Value("0")), "\"007\""},
        {"empty pad_char gives space", pad("pad_left", "7", 3, Value("")), "\"  7\""},
        {"absent pad_char gives space", pad("pad_right", "7", 3), "\"7  \""},
        {"pad_char of another kind gives space", pad("pad_left", "7", 2, Value(0)), "\" 7\""},
        {"narrow width", pad("pad_left", "7", 1, Value("0")), "\"7\""},
        {"negative width", pad("pad_right", "7", -5), "\"7\""},
        {"first character only", pad("pad_right", "7", 3, Value("xyz")), "\"7xx\""},
        {"multibyte pad character", pad("pad_right", "7", 3, Value("\u00e9a")), "\"7\u00e9\u00e9\""},
        {"width counts bytes of the text", pad("pad_left", kNe, 4, Value("*")), "\"*n\u00e9\""},
        {"width absent", op("pad_left", {{"text", "7"}}), "missing required input: width"},
        {"width wrong kind", pad("pad_left", "7", 3.0), "invalid input 'width': expected integer, got float"},
        {"width far too large", pad("pad_left", "7", std::numeric_limits<std::int64_t>::max()),
         "resource limit exceeded: result text size (limit: 1073741824 bytes)"},
    });
}

TEST(StringOperationsNode, InputChecksRunInOrder) {
    // This list is part of the compared message, so adding, renaming or reordering an operation in
    // the node means changing it here too.
    const std::string one_of =
        "one of: split, join, contains, starts_with, ends_with, substring, length, char_at, pad_left, pad_right";
    // The order is operation, then text, then the inputs of the chosen operation. An unknown
    // operation is therefore reported even when text is absent as well.
    run_cases({
        {"no inputs", ValueMap{}, "missing required input: operation"},
        {"operation wrong kind", ValueMap{{"operation", 1}, {"text", 2}},
         "invalid input 'operation': expected string, got integer"},
        {"unknown operation before text", op("reverse"), "invalid input 'operation': expected " + one_of + ", got reverse"},
        {"case-sensitive", op("Split", {{"text", "a"}}), "invalid input 'operation': expected " + one_of + ", got Split"},
        {"text wrong kind", op("length", {{"text", ValueArray{}}}), "invalid input 'text': expected string, got array"},
        {"text before the operation's other inputs", op("char_at", {{"text", Value()}}),
         "invalid input 'text': expected string, got null"},
    });
}

TEST(StringOperationsNode, RefusesOversizedJoinBeforeBuildingIt) {
    // 1100 delimiters of 1 MiB would need more than 1 GiB.
    const std::string delimiter(std::size_t{1} << 20, ',');
    // Between 1101 items stand 1100 delimiters, so the result would take 1100 * 1048576 =
    // 1153433600 bytes, above the limit of 1073741824, although the items themselves are empty.
    // The parentheses matter: braces would make an array of the two elements 1101 and "".
    ValueArray items(1101, Value(""));
    run_cases({
        {"oversized", op("join", {{"array", std::move(items)}, {"delimiter", delimiter}}),
         "resource limit exceeded: result text size (limit: 1073741824 bytes)"},
    });
}

}  // namespace
}  // namespace vantiro::core
