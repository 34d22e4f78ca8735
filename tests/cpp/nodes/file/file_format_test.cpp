/*
 * Checks the conversions between format names, file extensions, raw bytes and values, without
 * touching the file system. Each test walks a table of inputs and expected results. The two
 * conversion tests turn success and failure alike into a string, through to_text() or text_of() on
 * one side and message() on the other, so one column can hold either outcome.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nodes/file/file_format.hpp"

namespace vantiro::nodes {
namespace {

// This is a view, not a copy, so the characters behind it must outlive the span. Called with a C
// string, it ends at the first zero byte.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
// The message of an ExecutionFailed.
std::string message(const NodeError& e) {
    // Only the execution-failure prefix is cut off; an error of another kind comes back whole and
    // so fails a comparison that expects the bare message.
    std::string t = e.to_string();
    constexpr std::string_view kPrefix = "node execution failed: ";
    return t.starts_with(kPrefix) ? t.substr(kPrefix.size()) : t;
}

TEST(FileFormat, NamesAndDetection) {
    // Names match without regard to case, but are not trimmed: "json " with its trailing space is
    // unknown. Unknown names give Auto, not an error.
    const std::pair<const char*, FileFormat> names[] = {
        {"JSON", FileFormat::Json}, {"Json", FileFormat::Json}, {"txt", FileFormat::Text},
        {"plain", FileFormat::Text}, {"bin", FileFormat::Binary}, {"yaml", FileFormat::Auto},
        {"xml", FileFormat::Auto},   {"", FileFormat::Auto},    {"json ", FileFormat::Auto}};
    for (const auto& [n, f] : names) EXPECT_EQ(parse_file_format(n), f) << n;
    // Only the part after the last dot counts, so data.json.bak is Binary although it contains
    // ".json". A missing or unknown extension also gives Binary. The extension yaml maps to Text,
    // while the format name "yaml" above gives Auto.
    const std::pair<const char*, FileFormat> paths[] = {
        {"data.yaml", FileFormat::Text},  {"index.htm", FileFormat::Text}, {"run.sh", FileFormat::Text},
        {"table.tsv", FileFormat::Csv},   {"image.png", FileFormat::Binary}, {"README", FileFormat::Binary},
        {".profile", FileFormat::Binary}, {"report.", FileFormat::Binary}, {"CONFIG.TOML", FileFormat::Toml},
        {"a.tar.gz", FileFormat::Binary}, {"notes.JSON", FileFormat::Json}, {"dir/..", FileFormat::Binary},
        {"data.json.bak", FileFormat::Binary}, {"archive.tar.csv", FileFormat::Csv},
        {"/data/report.JSON", FileFormat::Json}, {"docs/readme.md", FileFormat::Text}, {"table.TSV", FileFormat::Csv}};
    for (const auto& [p, f] : paths) EXPECT_EQ(detect_format_from_extension(p), f) << p;
}

TEST(FileFormat, BytesIntoValues) {
    // The first two rows straddle the largest signed 64-bit integer: 9223372036854775807 stays an
    // integer and the next number becomes a float. A leading byte order mark is skipped for TOML
    // but kept as content for Text.
    const struct {
        const char* bytes;
        FileFormat format;
        std::string expected;  // value text, or the error text's start
    } cases[] = {
        {"9223372036854775807", FileFormat::Json, "9223372036854775807"},
        {"9223372036854775808", FileFormat::Json, "9223372036854775808.0"},
        {"-5", FileFormat::Json, "-5"},
        {"1.0", FileFormat::Json, "1.0"},
        {"[1, 2] x", FileFormat::Json, "JSON parse failed: "},
        {"a = 1979-05-27T07:32:00Z", FileFormat::Toml, R"({"a": "1979-05-27T07:32:00Z"})"},
        {"", FileFormat::Toml, "{}"},
        {"\xEF\xBB\xBFx = 1", FileFormat::Toml, R"({"x": 1})"},
        {"a = ", FileFormat::Toml, "TOML parse failed: "},
        {"\xEF\xBB\xBFhi", FileFormat::Text, "\"\xEF\xBB\xBFhi\""},
        {"\xff", FileFormat::Text, "file content is not valid UTF-8: "},
        {"\xff", FileFormat::Toml, "TOML content is not valid UTF-8: "},
        {"ab", FileFormat::Binary, "<2 bytes>"},
        {"a", FileFormat::Csv, "CSV deserialization should be handled by CSVProcessorNode"},
        {"a", FileFormat::Auto, "cannot deserialize with Auto format; resolve format first"},
    };
    for (const auto& c : cases) {
        auto r = bytes_to_value(bytes_of(c.bytes), c.format);
        const std::string got = r ? r->to_text() : message(r.error());
        // Only the start is compared, for values as well as errors, because the details after an
        // error's prefix are left open.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.bytes << " -> " << got;
    }
    EXPECT_TRUE(bytes_to_value(bytes_of("9223372036854775808"), FileFormat::Json)->is_float());
}

TEST(FileFormat, ValuesIntoBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In TOML the plain key x has to be written before the [t] header, since a key after that
    // header would belong to t.
    const ValueMap nested{{"x", Value(1)}, {"t", Value(ValueMap{{"y", Value(2)}})}};
    // Bytes depend on the target: Binary passes them through, JSON encodes "ab" as base64 "YWI=",
    // and Text gives only a size note such as "<3 bytes>". JSON has no NaN, so null is written.
    // TOML needs a map at the top and has no null, hence its two failures.
    const struct {
        Value value;
        FileFormat format;
        std::string expected;
    } cases[] = {
        {Value(42), FileFormat::Text, "42"},
        {Value("hi"), FileFormat::Text, "hi"},
        {Value::from_bytes(bytes_of("abc")), FileFormat::Text, "<3 bytes>"},
        {Value::from_bytes(bytes_of("abc")), FileFormat::Binary, "abc"},
        {Value(nan), FileFormat::Json, "null"},
        {Value::from_bytes(bytes_of("ab")), FileFormat::Json, "\"YWI=\""},
        {Value(ValueMap{{"b", Value(ValueArray{Value(1), Value("é")})}, {"a", Value(ValueMap{})}}), FileFormat::Json,
         "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"é\"\n  ]\n}"},
        {Value(nested), FileFormat::Toml, "x = 1\n\n[t]\ny = 2\n"},
        {Value(ValueMap{{"arr", Value(ValueArray{Value(ValueMap{{"k", Value("v")}})})}, {"q k", Value(1.5)}}),
         FileFormat::Toml, "\"q k\" = 1.5\n\n[[arr]]\nk = \"v\"\n"},
        {Value(ValueMap{{"a", Value()}}), FileFormat::Toml, "TOML serialization failed: "},
        {Value(5), FileFormat::Toml, "TOML serialization failed: "},
        {Value(1), FileFormat::Csv, "CSV serialization should be handled by CSVProcessorNode"},
        {Value(1), FileFormat::Auto, "cannot serialize with Auto format; resolve format first"},
    };
    for (const auto& c : cases) {
        auto r = value_to_bytes(c.value, c.format);
        const std::string got = r ? text_of(*r) : message(r.error());
        // Successful output must match to the last byte, including indentation and final newline;
        // errors are compared by prefix only.
        if (r) EXPECT_EQ(got, c.expected);
        else EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
}

}  // namespace
}  // namespace vantiro::nodes
