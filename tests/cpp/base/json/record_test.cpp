/*
 * Exercises reading and writing of structs that describe themselves through json_name and
 * json_fields(). Each struct can be read from an object, with members matched by key, or from an
 * array, with elements matched by their place in the field list; writing gives the object form.
 * The error tables fix both wording and position, and the last test repeats record errors on a
 * parsed tree, where no position is reported. Tests on plain maps reach number and string decoding
 * without a record around it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace vantiro::base::json {
namespace {

// The order in json_fields() is the order of elements in the array form and of members on output,
// so ["a","out","b","in"] fills source_node first. Error messages name the type by json_name, here
// ConnectionDefinition, and not by its C++ name.
struct Conn {
    std::string source_node, source_output, target_node, target_input;
    static constexpr std::string_view json_name = "ConnectionDefinition";
    static constexpr auto json_fields() {
        using S = Conn;
        return std::tuple{field("source_node", &S::source_node), field("source_output", &S::source_output),
                          field("target_node", &S::target_node), field("target_input", &S::target_input)};
    }
    bool operator==(const Conn&) const = default;
};

struct Def {
    std::string version;
    std::vector<Conn> connections;
    // The initializer does not make the field optional in JSON: it is listed without kDefault, so
    // a document lacking it is an error.
    bool enable_cycles = false;
    static constexpr std::string_view json_name = "Def";
    static constexpr auto json_fields() {
        using S = Def;
        return std::tuple{field("version", &S::version), field("connections", &S::connections),
                          field("enable_cycles", &S::enable_cycles)};
    }
};

// Shows three kinds of field. a is required, b may be absent from an object and is left out on
// output when empty, and c keeps its initializer 7 when absent but is still written.
struct Opt {
    std::uint32_t a = 0;
    std::optional<std::string> b;
    std::uint16_t c = 7;
    static constexpr std::string_view json_name = "Opt";
    static constexpr auto json_fields() {
        using S = Opt;
        return std::tuple{field("a", &S::a), field("b", &S::b, kSkipIfNone), field("c", &S::c, kDefault)};
    }
};

std::string read_error(std::string_view text) {
    auto r = from_json<Def>(text);
    EXPECT_FALSE(r.has_value()) << text;
    // An unexpected success returns an empty string, which matches no expected message, so error()
    // is not called on a good result.
    return r ? std::string() : r.error().to_string();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
    // The two forms can be mixed. Here an object holds a connection in array form; the next read
    // does the reverse, with keys out of order, an unknown nested member x to skip, and whitespace
    // around the document.
    auto a = from_json<Def>(R"({"version":"1.0","connections":[["a","out","b","in"]],"enable_cycles":true})");
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->version, "1.0");
    ASSERT_EQ(a->connections.size(), 1u);
    EXPECT_EQ(a->connections[0], (Conn{"a", "out", "b", "in"}));
    EXPECT_TRUE(a->enable_cycles);

    auto b = from_json<Def>(" [\"2\", [{\"target_input\":\"in\",\"x\":{\"deep\":[1,{}]},\"source_node\":\"a\","
                            "\"source_output\":\"out\",\"target_node\":\"b\"}], false] \n");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->connections[0], (Conn{"a", "out", "b", "in"}));
}

TEST(JsonRecord, ReaderErrorsWithPositions) {
    // Columns count from 1, and empty input gives column 0. A missing field is reported at the
    // closing brace, a repeated one at the closing quote of its second key: {"version":"1.0",
    // takes 17 columns and the nine of "version" end at 26. A string of the wrong type is reported
    // at its closing quote, but a map of the wrong type one column before its brace.
    struct Case {
        const char* text;
        // If several fields are missing, the first in json_fields() order is named:
        // {"enable_cycles":true} lacks two and reports version.
        const char* error;
    } cases[] = {
        {R"({"version":"1.0","connections":[]})", "missing field `enable_cycles` at line 1 column 34"},
        {R"({"enable_cycles":true})", "missing field `version` at line 1 column 22"},
        {R"({"version":"1.0","version":"2","connections":[],"enable_cycles":true})",
         "duplicate field `version` at line 1 column 26"},
        {R"(["1.0",[]])", "invalid length 2, expected struct Def with 3 elements at line 1 column 10"},
        {R"(["1.0",[],true,1])", "trailing characters at line 1 column 16"},
        {R"({"version":1,"connections":[],"enable_cycles":true})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":"1","connections":[],"enable_cycles":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 54"},
        {R"({"version":"1","connections":{},"enable_cycles":true})",
         "invalid type: map, expected a sequence at line 1 column 29"},
        {R"(5)", "invalid type: integer `5`, expected struct Def at line 1 column 1"},
        {R"({"version":"1","connections":[1.5],"enable_cycles":true})",
         "invalid type: floating point `1.5`, expected struct ConnectionDefinition at line 1 column 33"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"version\":\"1\",\"connections\":[],\"enable_cycles\":true} {}", "trailing characters at line 1 column 55"},
        {"{\"version\":\"1\",\n\"connections\":[],\n \"enable_cycles\":tru}",
         "expected ident at line 3 column 21"},
        {R"({"version":"1" "connections":[]})", "expected `,` or `}` at line 1 column 16"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {R"({"version":"1",})", "trailing comma at line 1 column 16"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"version":"1)", "EOF while parsing a string at line 1 column 13"},
        {R"({"version":"1",)", "EOF while parsing a value at line 1 column 15"},
        {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
    };
    for (const auto& c : cases) {
        // Skipped members must still be valid JSON, so the cases with x fail on 01 and \q although
        // Def has no such field.
        EXPECT_EQ(read_error(c.text), c.error) << c.text;
    }
}

TEST(JsonReader, NumbersAndRange) {
    using M = std::map<std::string, double, std::less<>>;
    // 1e-400 is too small for a double and becomes 0, -0 keeps its sign, and 2^64, one past the
    // u64 maximum, is read as a float that holds it exactly.
    auto ok = from_json<M>(R"({"a":1e-400,"b":-0,"c":18446744073709551616,"d":0.1})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->at("a"), 0.0);
    EXPECT_TRUE(std::signbit(ok->at("b")));
    EXPECT_EQ(ok->at("c"), 18446744073709551616.0);
    EXPECT_EQ(ok->at("d"), 0.1);
    // Deduction for std::pair turns the literals into const char*, which gives the list one
    // element type; kept as arrays, literals of different lengths would have different types. Too
    // large a number is an error, unlike the too small one above.
    for (auto [text, error] : {std::pair{R"({"x":1e999})", "number out of range at line 1 column 10"},
                               std::pair{R"({"x":-})", "invalid number at line 1 column 7"},
                               std::pair{R"({"x":1.})", "invalid number at line 1 column 8"},
                               std::pair{R"({"x":1e+})", "invalid number at line 1 column 9"}}) {
        auto r = from_json<M>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), error);
    }
}

TEST(JsonRecord, OptionalAndDefaultFields) {
    auto a = from_json<Opt>(R"({"a":1})");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->b.has_value());
    EXPECT_EQ(a->c, 7);
    EXPECT_EQ(to_json(*a), R"({"a":1,"c":7})");
    // An explicit null counts as no value, and 65535 is the largest u16.
    auto b = from_json<Opt>(R"({"a":1,"b":null,"c":65535})");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->b.has_value());
    // Array form: an optional without a default is still required.
    auto c = from_json<Opt>(R"([1])");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "invalid length 1, expected struct Opt with 3 elements at line 1 column 3");
    auto d = from_json<Opt>(R"([1,"x"])");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->b, "x");
    EXPECT_EQ(d->c, 7);
}

// A whole number outside the field's range is an invalid value, a fractional one an invalid type.
// The column is that of the last digit: 4294967296 starts at column 6 and ends at 15.
TEST(JsonRecord, IntegerWidths) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    } cases[] = {
        {R"({"a":4294967295})", ""},
        {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
        {R"({"a":1,"c":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 16"},
    };
    for (const auto& c : cases) {
        auto r = from_json<Opt>(c.text);
        if (*c.error == 0) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(JsonRecord, WritesCanonicalText) {
    Def d;
    d.version = "1.0";
    d.connections.push_back({"a\"", "o\x01", "b/\xc3\xa9", "in\n"});
    EXPECT_EQ(to_json(d),
              "{\"version\":\"1.0\",\"connections\":[{\"source_node\":\"a\\\"\",\"source_output\":\"o\\u0001\","
              "\"target_node\":\"b/\xc3\xa9\",\"target_input\":\"in\\n\"}],\"enable_cycles\":false}");
    auto back = from_json<Def>(to_json(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->connections[0], d.connections[0]);
}

TEST(JsonReader, SkipsUnknownMembersOfAnyDepthWithoutBudget) {
    // 500 nested arrays sit under a key that Def does not list. The reader has to get past all of
    // them and still fill the three fields that follow.
    std::string deep(500, '[');
    deep += std::string(500, ']');
    auto r = from_json<Def>("{\"junk\":" + deep + ",\"version\":\"\",\"connections\":[],\"enable_cycles\":false}");
    EXPECT_TRUE(r) << r.error().to_string();
}

TEST(JsonReader, StringsDecodeEscapesAndRejectBadInput) {
    using M = std::map<std::string, std::string, std::less<>>;
    // A map accepts a repeated key and keeps the last value, where a record refuses it as a
    // duplicate field.
    auto ok = from_json<M>(R"({"k":"\u00e9\ud83d\ude00\/\t","k":"last"})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->at("k"), "last");
    auto esc = from_json<M>(R"({"k":"\u00e9\ud83d\ude00\/\t"})");
    ASSERT_TRUE(esc);
    EXPECT_EQ(esc->at("k"), "\xc3\xa9\xf0\x9f\x98\x80/\t");
    // The control character is reported where it stands, at column 8, but the byte 0xff stands at
    // 7 and is reported at the closing quote. A high surrogate needs a second escape straight
    // after it, so the first case points at the quote found in its place, column 13.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"k\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 13"},
        {"{\"k\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
        {"{\"k\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"{\"k\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto r = from_json<M>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace vantiro::base::json

namespace vantiro::base::json {
namespace {

TEST(JsonValueRecords, ParsedDocumentsReadWithoutPositions) {
    // One document supplies four inputs. The tree keeps both version members of the first, so the
    // duplicate is found when the record is read, not when the text is parsed.
    auto doc = from_json<JsonValue>(R"([{"version":"1","connections":[],"enable_cycles":true,"version":"2"},)"
                                    R"({"version":"1","connections":[]},["1",[],true,9],7])");
    ASSERT_TRUE(doc) << doc.error().to_string();
    // Refers into doc, which must stay alive as long as items is used.
    const auto& items = doc->as_array();
    struct Case {
        std::size_t index;
        // Wording can differ from the text reader: too many elements is an invalid length here,
        // but trailing characters there.
        const char* error;
    } cases[] = {
        {0, "duplicate field `version`"},
        {1, "missing field `enable_cycles`"},
        {2, "invalid length 4, expected fewer elements in array"},
        {3, "invalid type: integer `7`, expected struct Def"},
    };
    for (const auto& c : cases) {
        auto r = from_json_value<Def>(items[c.index]);
        ASSERT_FALSE(r) << c.index;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Too few elements gives the same words as the text reader, without the position.
    auto short_form = from_json<JsonValue>(R"(["1"])");
    ASSERT_TRUE(short_form);
    auto r = from_json_value<Def>(*short_form);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid length 1, expected struct Def with 3 elements");
    // x matches no field and is passed over together with its nested content.
    auto ok = from_json<JsonValue>(R"({"x":[1,{"y":null}],"version":"v","connections":[],"enable_cycles":false})");
    ASSERT_TRUE(ok);
    auto def = from_json_value<Def>(*ok);
    ASSERT_TRUE(def) << def.error().to_string();
    EXPECT_EQ(def->version, "v");
    // Parsed documents write back in member order, repeated keys kept.
    EXPECT_EQ(to_json(items[0]), R"({"version":"1","connections":[],"enable_cycles":true,"version":"2"})");
}

}  // namespace
}  // namespace vantiro::base::json
