/*
 * Pins the exact text that values produce in debug output, and the separate display text of enum
 * variants. The sample records supply append_debug_text overloads built on the library's writers;
 * to_debug_string reaches them for whole values as well as for values nested in optionals, sets
 * and vectors. Display text takes another path: a DisplayTexts specialization holds a table that
 * display_text, append_display_text and fmt all read. Both kinds of table are indexed by
 * enumerator value, so their order must follow the enum.
 */
#include "base/debug/debug_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/display_text.hpp"

namespace vd = vantiro::debug;
namespace vb = vantiro::base;
namespace vj = vantiro::base::json;

// A small record family in the shape owners write them.
namespace probe_records {

enum class Level { Public, Restricted, Confidential, Secret, TopSecret };
// The overloads sit in the records' own namespace, where argument-dependent lookup finds them
// although they are declared after the library header.
inline void append_debug_text(std::string& out, Level level) {
    // Position is the key: Secret has value 3 and takes names[3]. A new enumerator needs its name
    // at the same place.
    static constexpr std::array<std::string_view, 5> names{"Public", "Restricted", "Confidential", "Secret",
                                                           "TopSecret"};
    vd::write_variant_name(out, level, names);
}

struct Approval {
    enum class Kind { Pending, Approved, Rejected } kind = Kind::Pending;
    std::string reason;
};
inline void append_debug_text(std::string& out, const Approval& a) {
    switch (a.kind) {
        case Approval::Kind::Pending: out += "Pending"; return;
        case Approval::Kind::Approved: out += "Approved"; return;
        // The reason is printed for this variant alone; the other two write a bare name even if a
        // reason is set.
        case Approval::Kind::Rejected: vd::RecordWriter(out, "Rejected").field("reason", a.reason); return;
    }
}

struct AgentId {
    std::string value;
};
// A tuple record prints its value without a field name, as in AgentId("a-1").
inline void append_debug_text(std::string& out, const AgentId& id) { vd::TupleWriter(out, "AgentId").item(id.value); }

struct Policy {
    std::string id;
    std::optional<std::string> scope;
    std::optional<vb::DateTime> expires_at;
    Approval approval;
    std::optional<std::vector<std::string>> read_paths;
    std::set<std::string> shared_types;
    std::set<Level> shared_levels;
    std::vector<AgentId> agents;
    bool active = true;
};
// Fields appear in the order of these calls, which is the order the expected texts rely on. The
// writer is a temporary that ends with the statement, so nothing else may be appended to out
// before then.
inline void append_debug_text(std::string& out, const Policy& p) {
    vd::RecordWriter(out, "Policy")
        .field("id", p.id)
        .field("scope", p.scope)
        .field("expires_at", p.expires_at)
        .field("approval", p.approval)
        .field("read_paths", p.read_paths)
        .field("shared_types", p.shared_types)
        .field("shared_levels", p.shared_levels)
        .field("agents", p.agents)
        .field("active", p.active);
}

struct Empty {};
// With no field added the output is the bare name, without braces.
inline void append_debug_text(std::string& out, const Empty&) { vd::RecordWriter(out, "Empty"); }

enum class Provider { OpenAi, HuggingFace, Whisper };

}  // namespace probe_records

// Must stand before the first use of Provider's display text, since a template cannot be
// specialized after it has been instantiated for that type.
template <>
struct vantiro::base::DisplayTexts<probe_records::Provider> {
    // Indexed by enumerator value: Whisper is 2 and gives "OpenAI Whisper", so a text may differ
    // from the enumerator's name.
    static constexpr std::array<std::string_view, 3> texts{"OpenAI", "HuggingFace", "OpenAI Whisper"};
};

namespace {

using probe_records::Level;

// Seconds count from the Unix epoch and may be negative; nanos is the fraction added to them.
vb::DateTime at(std::int64_t secs, std::uint32_t nanos = 0) { return vb::DateTime{secs, nanos}; }

TEST(DebugText, TextEscapes) {
    struct Case {
        // A string rather than a pointer, so a case can contain a NUL. The seven-character case is
        // built with its length; without it the text would stop after five characters.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"\\now\n", "\"say \\\"hi\\\"\\\\now\\n\""},
        {std::string("t\tr\rn\0z", 7), "\"t\\tr\\rn\\0z\""},
        {"it's", "\"it's\""},                                   // apostrophe unchanged
        {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},  // printable non-ASCII unchanged
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},            // control characters
        {"e\u0301", "\"e\\u{301}\""},                            // combining mark
        {"\u200d", "\"\\u{200d}\""},                             // format character (zero width joiner)
        {"a\u00a0b", "\"a\\u{a0}b\""},                           // non-breaking space
        {"\u2028", "\"\\u{2028}\""},                             // line separator
        {"\ue000", "\"\\u{e000}\""},                             // private use
        {"\U0001F600", "\"\U0001F600\""},                       // emoji prints
        {"bad\xff", "\"bad\uFFFD\""},                           // not UTF-8
    };
    for (const Case& c : cases) {
        // A fresh string per case, because the writers append to what is already there.
        std::string out;
        vd::write_text(out, c.in);
        EXPECT_EQ(out, c.out) << "input: " << c.in;
    }
}

TEST(DebugText, Numbers) {
    struct Case {
        double in;
        const char* out;
    };
    // The rows sit on both sides of the switch to exponent form: 0.0001 is written out but 0.00001
    // becomes 1e-5, and 9999999999999998.0 is written out but 1e16 is not. Whole numbers keep ".0"
    // in the plain form and lose it in the exponent form, and negative zero keeps its sign.
    const Case floats[] = {
        {1.0, "1.0"},         {0.25, "0.25"},    {0.0001, "0.0001"},        {0.00001, "1e-5"},
        {1e16, "1e16"},       {1.5e-7, "1.5e-7"}, {9999999999999998.0, "9999999999999998.0"},
        {0.0, "0.0"},         {-0.0, "-0.0"},    {-2.5e300, "-2.5e300"},    {123.456, "123.456"},
        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : floats) EXPECT_EQ(vd::to_debug_string(c.in), c.out) << c.out;

    EXPECT_EQ(vd::to_debug_string(-12), "-12");
    // The lowest value has no positive counterpart in 64 bits, so printing it by negating first
    // would overflow.
    EXPECT_EQ(vd::to_debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // Would print as -1 if it passed through a signed type.
    EXPECT_EQ(vd::to_debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(vd::to_debug_string(std::uint8_t{200}), "200");  // a byte is a number, not a character
    EXPECT_EQ(vd::to_debug_string(true), "true");
    EXPECT_EQ(vd::to_debug_string(false), "false");
}

TEST(DebugText, Durations) {
    using namespace std::chrono_literals;
    // The unit is the largest one that gives at least 1, with nanoseconds for zero: 999us stays in
    // microseconds, while 1000us reads as 1ms. The rest becomes a decimal fraction without
    // trailing zeros, so 1500ms is 1.5s.
    EXPECT_EQ(vd::to_debug_string(0ns), "0ns");
    EXPECT_EQ(vd::to_debug_string(1500ms), "1.5s");
    EXPECT_EQ(vd::to_debug_string(250ms), "250ms");
    EXPECT_EQ(vd::to_debug_string(999us), "999\u00b5s");
    EXPECT_EQ(vd::to_debug_string(1ms), "1ms");
    EXPECT_EQ(vd::to_debug_string(1000001us), "1.000001s");
    EXPECT_EQ(vd::to_debug_string(30s), "30s");
    EXPECT_EQ(vd::to_debug_string(-1500ms), "-1.5s");
    // Spans beyond what 64-bit nanoseconds hold.
    EXPECT_EQ(vd::to_debug_string(vb::Duration{std::numeric_limits<std::uint64_t>::max(), 5}),
              "18446744073709551615.000000005s");
    // The two members are seconds and nanoseconds; with no seconds, 1500 nanoseconds move up one
    // unit to 1.5.
    EXPECT_EQ(vd::to_debug_string(vb::Duration{0, 1'500}), "1.5\u00b5s");
}

TEST(DebugText, Timestamps) {
    constexpr std::int64_t kMorning = 1740816900;  // 2025-03-01T08:15:00Z
    struct Case {
        vb::DateTime in;
        const char* out;
    };
    // The fraction has no digits, three, six or nine, whichever is the shortest that loses
    // nothing: 250'000'000 gives .250, 1'500'000 needs six digits as .001500, and a single
    // nanosecond needs nine. Years above 9999 take a plus sign, so they cannot be mistaken for
    // four-digit ones.
    const Case cases[] = {
        {at(kMorning), "2025-03-01T08:15:00Z"},
        {at(kMorning, 250'000'000), "2025-03-01T08:15:00.250Z"},
        {at(kMorning, 1'500'000), "2025-03-01T08:15:00.001500Z"},
        {at(kMorning, 1'000), "2025-03-01T08:15:00.000001Z"},
        {at(kMorning, 1), "2025-03-01T08:15:00.000000001Z"},
        {at(253402300800), "+10000-01-01T00:00:00Z"},   // first second of year 10000
        {at(-62167219200), "0000-01-01T00:00:00Z"},     // year 0 keeps four digits
        {at(-62198755200), "-0001-01-01T00:00:00Z"},    // year -1
    };
    for (const Case& c : cases) EXPECT_EQ(vd::to_debug_string(c.in), c.out);
}

TEST(DebugText, UuidAndBytes) {
    // The 16 bytes are written in order, in groups of 4, 2, 2, 2 and 6, as two lowercase hex
    // digits per byte.
    const std::array<std::uint8_t, 16> id{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
    std::string out;
    vd::write_uuid(out, id);
    EXPECT_EQ(out, "67e55044-10b1-426f-9247-bb680e5fe0c8");

    const std::vector<std::uint8_t> bytes{'a', '"', '\\', '\n', 0, 0xff, 0x7f, ' '};
    out.clear();
    vd::write_byte_string(out, bytes);
    EXPECT_EQ(out, "b\"a\\\"\\\\\\n\\0\\xff\\x7f \"");
    // A fixed-size byte array (a hash) is a list of numbers.
    EXPECT_EQ(vd::to_debug_string(std::array<std::uint8_t, 3>{12, 255, 0}), "[12, 255, 0]");
}

TEST(DebugText, Json) {
    // Members print in the order given here, not sorted by key. Each value names its kind, so a
    // null, an empty array and an empty object stay distinct.
    const vj::JsonValue value = vj::JsonValue::object({
        {"n", vj::JsonValue::null()},
        {"b", vj::JsonValue::boolean(true)},
        {"i", vj::JsonValue::number(vj::Number::from_i64(-3))},
        {"f", vj::JsonValue::number(vj::Number::from_f64(1.5))},
        {"s", vj::JsonValue::string("q\"")},
        {"a", vj::JsonValue::array({vj::JsonValue::number(vj::Number::from_u64(1)), vj::JsonValue::array({})})},
        {"o", vj::JsonValue::object({})},
    });
    EXPECT_EQ(vd::to_debug_string(value),
              "Object {\"n\": Null, \"b\": Bool(true), \"i\": Number(-3), \"f\": Number(1.5), "
              "\"s\": String(\"q\\\"\"), \"a\": Array [Number(1), Array []], \"o\": Object {}}");
}

TEST(DebugText, RecordsWithAbsentAndEmptyMembers) {
    // Left at its defaults apart from the id, to show that absent optionals print None while empty
    // containers print their brackets.
    probe_records::Policy p;
    p.id = "br-1";
    EXPECT_EQ(vd::to_debug_string(p),
              "Policy { id: \"br-1\", scope: None, expires_at: None, approval: Pending, read_paths: None, "
              "shared_types: {}, shared_levels: {}, agents: [], active: true }");

    p.scope = "ops";
    p.expires_at = at(1740816900);
    p.approval = {probe_records::Approval::Kind::Rejected, "no \"owner\""};
    // Present but empty: this prints Some([]), where an unset optional prints None.
    p.read_paths = std::vector<std::string>{};
    // The set sorts by byte value, so the output does not depend on insertion order: "B" (0x42)
    // comes before "a" (0x61), and the accented letter, whose first UTF-8 byte is 0xc3, comes
    // last.
    p.shared_types = {"b", "a", "c", "B", "\u00e9"};
    // Sorted by enumerator value, not by name, so Public (0) precedes Secret (3) and TopSecret
    // (4).
    p.shared_levels = {Level::TopSecret, Level::Public, Level::Secret};
    p.agents = {{"a-1"}, {"a-2"}};
    p.active = false;
    EXPECT_EQ(vd::to_debug_string(p),
              "Policy { id: \"br-1\", scope: Some(\"ops\"), expires_at: Some(2025-03-01T08:15:00Z), "
              "approval: Rejected { reason: \"no \\\"owner\\\"\" }, read_paths: Some([]), "
              "shared_types: {\"B\", \"a\", \"b\", \"c\", \"\u00e9\"}, "
              "shared_levels: {Public, Secret, TopSecret}, agents: [AgentId(\"a-1\"), AgentId(\"a-2\")], "
              "active: false }");
}

TEST(DebugText, CollectionsAndFieldlessRecords) {
    EXPECT_EQ(vd::to_debug_string(probe_records::Empty{}), "Empty");
    EXPECT_EQ(vd::to_debug_string(std::vector<int>{}), "[]");
    EXPECT_EQ(vd::to_debug_string(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
    // Maps print key and value with a colon inside braces, and an empty map prints the same {} as
    // an empty set.
    EXPECT_EQ(vd::to_debug_string(std::map<std::string, std::optional<int>>{{"x", 1}, {"y", std::nullopt}}),
              "{\"x\": Some(1), \"y\": None}");
    EXPECT_EQ(vd::to_debug_string(std::map<int, int>{}), "{}");
    // The outer optional holds a value, which is itself an empty optional, so both layers show.
    EXPECT_EQ(vd::to_debug_string(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
    // An out-of-table variant prints its number instead of reading past the table.
    EXPECT_EQ(vd::to_debug_string(static_cast<Level>(9)), "9");
}

TEST(DisplayText, TextsOfVariants) {
    using probe_records::Provider;
    EXPECT_EQ(vb::display_text(Provider::HuggingFace), "HuggingFace");
    // The formatter goes through the same table, so code that formats a Provider prints the
    // display text rather than a number.
    EXPECT_EQ(fmt::format("{}", Provider::Whisper), "OpenAI Whisper");
    // A value beyond the table yields empty text here, unlike the debug form, which falls back to
    // the number.
    EXPECT_EQ(fmt::format("[{}]", static_cast<Provider>(7)), "[]");
    std::string out;
    vb::append_display_text(out, Provider::OpenAi);
    EXPECT_EQ(out, "OpenAI");
}

}  // namespace
