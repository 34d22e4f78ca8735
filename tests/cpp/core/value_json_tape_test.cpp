#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/value_json.hpp"
#include "core/value_json_tape.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {
namespace {

using base::json::read_whole_document;
using base::json::Tape;
using base::json::to_json;

// The written text tells apart everything a read can give: integer from
// float (a float is always written with a point or an exponent), the sign
// of zero, the float's exact bits (shortest round-trip form), texts byte
// for byte and the keys in order.
template <class T>
std::string exact(const T& v) {
    return to_json(v);
}

std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

struct Agreement {
    int tape_reads = 0;  // texts the tape reader read itself
};

// A whole-document read gives exactly the pull reader's value or error (for
// Value, ValueMap and records); where the tape reader reads a text itself,
// what it gives is the pull reader's.
template <class T, class Tape>
void expect_same_read(const std::string& text, Tape tape, Agreement& seen) {
    auto pull = read_whole_document<T>(text);
    auto doc = base::json::from_json<T>(text);
    ASSERT_EQ(doc.has_value(), pull.has_value()) << shown(text);
    if (pull) {
        EXPECT_EQ(exact(*doc), exact(*pull)) << shown(text);
    } else {
        EXPECT_EQ(doc.error().to_string(), pull.error().to_string()) << shown(text);
    }
    if (auto direct = tape(text)) {
        ++seen.tape_reads;
        ASSERT_TRUE(pull) << "the tape read a text the pull reader refuses: " << shown(text);
        EXPECT_EQ(exact(*direct), exact(*pull)) << shown(text);
    }
}

// Each text as it is and after white space that takes it past the length
// below which the pull reader reads every text itself.
void expect_same_reads(const std::string& text, Agreement& seen) {
    for (const std::string& t : {text, std::string(detail::kTapeMinBytes, ' ') + text}) {
        expect_same_read<Value>(t, detail::read_value_tape, seen);
        expect_same_read<ValueMap>(t, detail::read_value_map_tape, seen);
    }
}

std::string nested(int depth, bool objects) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        const bool obj = objects && i % 2 == 1;
        open += obj ? "{\"k\":" : "[";
        close.insert(0, obj ? "}" : "]");
    }
    return open + "0" + close;
}

TEST(ValueJsonTape, EdgeCasesReadAsThePullReaderReadsThem) {
    const std::string long_plain(40, 'x');
    std::vector<std::string> texts = {
        // Numbers: kinds, limits, signs of zero, rounding.
        "0", "-0", "[-0]", "[0,-0,-0.0,0.0,-0e0,0e5]", "{\"a\":-0,\"b\":0}", "7", "-7", "1234567890123456789",
        "12345678901234567890", "18446744073709551615", "18446744073709551616", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
        "-123456789012345678901", "0.1", "-0.0", "2.5e-3", "1E+2", "1e22", "1e23", "1e-22", "1e-23",
        "9007199254740993.0", "123456789012345.678", "0.14285714285714285", "1e400", "-1e400", "1e-400",
        "-1e-400", "[1e-400,-1e-400]", "2.2250738585072011e-308", "4.9e-324", "2.4e-324", "1e-325",
        "1.7976931348623157e308", "1.7976931348623159e308", "1.8e308", "0e99999", "1e0001", "1e10000",
        "1e99999999999999999999", "-1e-99999999999999999999", "3.14159265358979323846264338327950288",
        "-123456789012345678901234.5e-3", "0.0000000000000000000000000001", "12345678901234567890.5",
        "1.00000000000000011102230246251565404236316680908203125", "1" + std::string(800, '0') + ".5",
        "0." + std::string(800, '0') + "1", "01", "-01", "1.", "1.e5", ".1", "+1", "-", "-x", "1e", "1e+",
        "[1,2.5,-3e2]", "[-]", "[1e]", "{\"n\":-}",
        // Texts: escapes, surrogates, control characters, UTF-8.
        "\"\"", "\"" + long_plain + "\"", "\"" + long_plain + "\\n" + long_plain + "\"", "\"" + long_plain,
        "\"caf\xc3\xa9 " + long_plain + "\"", "\"" + long_plain + "\xff\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"",
        "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"" + long_plain + "\x01\"",
        "\"\\u00e9\\ud83d\\ude00\"", "\"\\udc00\"", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\u0041\"",
        "\"\\ud800\\\"", "\"\\u0000\"", std::string("\"a\0b\"", 5), "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\x\"",
        "\"\\u12\"", "\"\\u12g4\"", "\"\x7f\"", "[\"\xef\xbb\xbf\"]",
        // Structure, white space, the ends of the text.
        "", " ", "\n\t\r ", "\xef\xbb\xbf{}", "\xef\xbb\xbf", "{}", "[]", "[1,]", "{\"a\":1,}", "{\"a\":1,\"a\":2}",
        "{\"b\":1,\"a\":2,\"b\":3}", "{\"k\" : [true, false, null]}", "[1] x", "[1] [2]", "1 2",
        std::string("[1]\0", 4), std::string("\0[1]", 4), "[1]\f", "\f[1]", "{\"a\" :1}", "{\"a\" 1}", "{\"a\"}",
        "{1:2}", "[1 2]", "nul", "nulll", "truex", "[tru]", "[true,false,null]", "\t\n\r [1] \n",
        "   [\n\t{ \"deep\" : [ [ ] ] } ]  ", "[[[", "{\"a\":", "{\"a\"", "{,\"a\":1}", "{\"a\":1,,\"b\":2}",
        "{\"a\":1 \"b\":2}", "{\"\":{\"\":[]}}", "{\"\\u0061\":1,\"a\":2}", "{\"caf\xc3\xa9\":1}", "{\"\xff\":1}",
        "{\"a\x01\":1}", "[\"a\",]", "]", "}", ",", ":", "[:]", "{\"a\"::1}", "[1}", "{\"a\":1]",
        // Nesting at and past the reader's budget.
        nested(126, false), nested(127, false), nested(128, false), nested(127, true), nested(128, true),
        nested(1025, false), nested(1025, true),
    };
    // Nesting past the budget after enough text that the parser has grown
    // beyond its first buffers.
    std::string long_list = "[";
    for (int i = 0; i < 20000; ++i) long_list += fmt::format("{},", i);
    texts.push_back(long_list + nested(126, true) + "]");
    texts.push_back(long_list + nested(127, true) + "]");
    ASSERT_TRUE(detail::read_value_tape(long_list + nested(126, true) + "]"));
    texts.push_back(long_list + "-0]");
    // Many members, out of order and repeated, past the small-record sort.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", (i * 7) % 23, i);
    texts.push_back(wide + "}");

    Agreement seen;
    for (const auto& text : texts) expect_same_reads(text, seen);
    // The corpus exercises the tape reader, not only the way back.
    EXPECT_GT(seen.tape_reads, 60);
}

// Pseudo-random documents in every shape, and the same documents cut short
// or with one byte changed, which reach the errors of every kind of token.
class DocumentMaker {
public:
    explicit DocumentMaker(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        return out;
    }

    std::string mutate(const std::string& text) {
        static const char kBytes[] = {'"', '\\', ',', ':', ']', '}', '[', '{', '-', '0', '.', 'e', ' ', 'n', '\0', '\xff'};
        std::string t = text;
        if (t.empty()) return t;
        const std::size_t at = pick(t.size());
        switch (pick(3)) {
            case 0: t.resize(at); break;
            case 1: t[at] = kBytes[pick(sizeof kBytes)]; break;
            default: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), kBytes[pick(sizeof kBytes)]); break;
        }
        return t;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void space(std::string& out) {
        static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        out += kSpaces[pick(std::size(kSpaces))];
    }

    void value(std::string& out, int depth) {
        static const char* kNumbers[] = {"0",   "-0",    "1",     "-1",   "42",    "-0.0",  "0.5",
                                         "1e5", "1E-5",  "-2.5e+3", "9223372036854775807", "9223372036854775808",
                                         "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                         "18446744073709551616", "3.141592653589793", "1e-400", "-1e-400",
                                         "0.1e1", "123456789.987654321", "1.7976931348623157e308", "4.9e-324"};
        static const char* kTexts[] = {"\"\"", "\"plain\"", "\"caf\xc3\xa9\"", "\"a\\nb\"", "\"\\u00fc\\\"q\\\"\"",
                                       "\"\\ud83d\\ude00\"", "\"\\u0000\"", "\"tab\\tend\"",
                                       "\"a long text that runs past sixteen bytes\"", "\"\xe2\x82\xac 5\""};
        space(out);
        const std::size_t kind = depth >= 5 ? pick(5) : pick(7);
        switch (kind) {
            case 0: out += kNumbers[pick(std::size(kNumbers))]; break;
            case 1: out += kTexts[pick(std::size(kTexts))]; break;
            case 2: out += pick(2) ? "true" : "false"; break;
            case 3: out += "null"; break;
            case 4: out += kNumbers[pick(std::size(kNumbers))]; break;
            case 5: {
                out += '[';
                const std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                }
                space(out);
                out += ']';
                break;
            }
            default: {
                static const char* kKeys[] = {"a", "b", "id", "name", "k\\u00e9y", "", "z", "score", "a"};
                out += '{';
                const std::size_t n = pick(6);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    space(out);
                    out += '"';
                    out += kKeys[pick(std::size(kKeys))];
                    out += '"';
                    space(out);
                    out += ':';
                    value(out, depth + 1);
                }
                space(out);
                out += '}';
                break;
            }
        }
        space(out);
    }

    std::mt19937 rng_;
};

// Checks `rounds` made texts and `damaged` damaged copies of each, up to
// the first failure.
template <class Make, class Damage, class Check>
void check_generated(int rounds, int damaged, Make make, Damage damage, Check check) {
    for (int i = 0; i < rounds; ++i) {
        const std::string text = make();
        check(text);
        for (int m = 0; m < damaged; ++m) check(damage(text));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ValueJsonTape, GeneratedAndDamagedDocumentsReadAsThePullReaderReadsThem) {
    DocumentMaker maker(20261219);
    Agreement seen;
    check_generated(
        1500, 4, [&] { return maker.document(); }, [&](const std::string& t) { return maker.mutate(t); },
        [&](const std::string& t) { expect_same_reads(t, seen); });
    EXPECT_GT(seen.tape_reads, 1500);
}

// A workflow definition of the shape the JSON benchmark reads.
WorkflowDefinition benchmark_definition(int nodes) {
    WorkflowDefinition d;
    d.version = "1.0";
    for (int i = 0; i < nodes; ++i) {
        ValueMap config{{"operation", Value("concat")}, {"separator", Value(", ")}, {"limit", Value(i - 1)},
                        {"ratio", Value(i * 0.25)}, {"tags", Value(ValueArray{Value("a"), Value("b\n")})}};
        d.nodes.push_back({"TextTransformNode", fmt::format("node_{}", i), std::move(config)});
        if (i > 0) d.connections.push_back({fmt::format("node_{}", i - 1), "result", fmt::format("node_{}", i), "text"});
    }
    return d;
}

// The shapes the JSON benchmark reads: a workflow definition, a map of
// records and a pretty-printed event log with escapes and negative zeros.
TEST(ValueJsonTape, BenchmarkShapedTextsReadAsThePullReaderReadsThem) {
    const WorkflowDefinition d = benchmark_definition(50);
    ValueMap records;
    for (int i = 0; i < 200; ++i) {
        records.insert_or_assign(fmt::format("key_{:06}", i),
                                 Value(ValueMap{{"id", Value(i)}, {"name", Value(fmt::format("item {}", i))},
                                                {"score", Value(i / 7.0)}, {"ok", Value(i % 2 == 0)}}));
    }
    std::string log = "[\n";
    for (int i = 0; i < 100; ++i) {
        if (i > 0) log += ",\n";
        log += fmt::format(
            "  {{\n    \"event\": \"order.{}\",\n    \"at\": {},\n"
            "    \"message\": \"Bestellung f\\u00fcr \\\"K\\u00f6ln\\\" \xc3\xbc\xc3\xa9 #{}\\n\",\n"
            "    \"amounts\": [{}, {}.5, -{}, 1e{}],\n    \"meta\": {{\"retry\": {}, \"tag\": null}}\n  }}",
            i % 13, 1700000000000LL + i, i, i % 3, i, i % 4, i % 300, i % 2 ? "true" : "false");
    }
    log += "\n]\n";
    Agreement seen;
    for (const std::string& text : {WorkflowDefinition::serialize(d), to_json(records), log}) {
        expect_same_reads(text, seen);
    }
    // Each as a Value, the two objects as maps too, as they are and padded.
    EXPECT_EQ(seen.tape_reads, 10);
}

// Objects read one after another at one depth, whose keys repeat, change,
// reorder, repeat within the object or grow past the small-record width:
// each read takes the key order of the one before only when its keys are
// the same, in the same places.
TEST(ValueJsonTape, ObjectsOfRepeatingShapesReadInKeyOrder) {
    auto array_of = [](const std::vector<std::string>& objects) {
        std::string out = "[";
        for (std::size_t i = 0; i < objects.size(); ++i) out += (i ? "," : "") + objects[i];
        return out + "]";
    };
    auto repeat = [](const std::string& object, int n) { return std::vector<std::string>(n, object); };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::string wide = "{";
    for (int i = 0; i < 20; ++i) wide += fmt::format("{}\"w{}\":{}", i ? "," : "", (i * 7) % 20, i);
    wide += "}";
    std::string fresh_keys;  // a key no cache keeps yet, different in every object
    for (int i = 0; i < 12; ++i) fresh_keys += fmt::format("{}{{\"b\":1,\"u{}\":2}}", i ? "," : "", i);
    const std::vector<std::vector<std::string>> arrays = {
        // One shape out of key order, then the same keys in other orders.
        join({repeat(R"({"b":1,"a":2,"c":3})", 12), repeat(R"({"a":4,"c":5,"b":6})", 12),
              repeat(R"({"c":7,"b":8,"a":9})", 12)}),
        // The same count of keys, one of them another key.
        join({repeat(R"({"b":1,"a":2})", 12), repeat(R"({"b":3,"c":4})", 12), repeat(R"({"b":5,"a":6})", 3)}),
        // A key repeated within the object (the last one wins).
        join({repeat(R"({"b":1,"a":2})", 12), repeat(R"({"b":3,"b":4})", 12), repeat(R"({"a":5,"a":6})", 3),
              repeat(R"({"b":7,"a":8})", 3)}),
        // One member more or fewer, ordered and not.
        join({repeat(R"({"b":1,"a":2})", 12), repeat(R"({"b":1,"a":2,"c":3})", 12), repeat(R"({"b":1})", 3),
              repeat(R"({"a":1,"b":2})", 12), repeat(R"({"a":1,"b":2,"0":3})", 3), repeat("{}", 2)}),
        // Wide objects between narrow ones.
        join({repeat(R"({"w3":1,"w1":2})", 12), repeat(wide, 3), repeat(R"({"w3":1,"w1":2})", 12)}),
        // Keys no cache holds, then the shape before them.
        join({repeat(R"({"u0":9,"b":1})", 12), {"[" + fresh_keys + "]"}, repeat(R"({"u0":9,"b":1})", 12)}),
        // Short keys and texts that differ in one byte only (first, middle
        // or last) from the ones before them at the same member.
        join({repeat(R"({"abc":"xyz","q":"ab"})", 12), repeat(R"({"axc":"xqz","q":"aq"})", 12),
              repeat(R"({"abd":"xyq","q":"qb"})", 12), repeat(R"({"qbc":"q","q":"a"})", 12)}),
        // Objects within the objects, of other shapes, at the next depths.
        join({repeat(R"({"z":{"y":1,"x":{"q":1,"p":2}},"a":[{"d":1,"c":2},{"c":3,"d":4}]})", 12),
              repeat(R"({"z":{"x":{"p":1,"q":2},"y":1},"a":[{"c":1,"e":2}]})", 12)}),
    };
    std::vector<std::string> texts;
    for (const auto& objects : arrays) texts.push_back(array_of(objects));
    // At the depths around the memo's last one.
    for (int depth : {14, 15, 16, 17}) {
        std::string open, close;
        for (int d = 0; d < depth; ++d) {
            open += "[";
            close += "]";
        }
        texts.push_back(open + array_of(join({repeat(R"({"b":1,"a":2})", 12), repeat(R"({"b":1,"c":2})", 3),
                                              repeat(R"({"c":1,"b":2})", 12)})) +
                        close);
    }
    Agreement seen;
    // Each text twice in a row (what one read leaves serves the next), and
    // all of them after each other.
    for (int round = 0; round < 2; ++round) {
        for (const auto& text : texts) {
            expect_same_reads(text, seen);
            expect_same_reads(text, seen);
        }
    }
    EXPECT_GT(seen.tape_reads, 0);
}

// A member whose texts are new in every object (ids) is read without the
// text cache after a few of them; once its texts recur they are shared
// again, and every read is the pull reader's throughout.
TEST(ValueJsonTape, MemberTextsThatStopBeingNewAreSharedAgain) {
    // Texts no read of this thread has seen before, so that no cache keeps
    // them yet.
    std::string text = "[";
    for (int i = 0; i < 600; ++i) text += fmt::format("{}{{\"id\":\"new-id-{}\",\"n\":{}}}", i ? "," : "", i, i);
    for (int i = 0; i < 600; ++i) text += fmt::format(",{{\"id\":\"recurring-id\",\"n\":{}}}", i);
    text += "]";
    auto read = base::json::from_json<Value>(text);
    ASSERT_TRUE(read);
    const ValueArray& items = read->as_array();
    auto id_of = [&](std::size_t i) { return items[i].as_object().find("id")->string_text(); };
    EXPECT_TRUE(id_of(items.size() - 1).same_payload(id_of(items.size() - 2)));
    Agreement seen;
    expect_same_reads(text, seen);
    EXPECT_GT(seen.tape_reads, 0);
}

// simdjson reads a little past a text's end. A text whose end lies far
// enough before the end of its page is read in place, one nearer the end is
// copied first: either way, with the next page unreadable, nothing faults
// and the reads are the pull reader's.
TEST(ValueJsonTape, TextsEndingNearAnUnreadablePageReadAsThePullReaderReadsThem) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const base = static_cast<char*>(mapped);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    std::string list = "[";
    for (int i = 0; i < 200; ++i) list += fmt::format("{},", i);
    const std::vector<std::string> texts = {
        list + "\"a text at the very end of the document, past sixteen bytes\"]",
        list + "{\"k\":\"caf\u00e9 \\u00e9 " + std::string(40, 'x') + "\"}]",
        list + "-0]",
        list + "12345.678e-3]",
        list + "[1,2,3]] ",
        list + "\"unterminated",
    };
    Agreement seen;
    for (const std::string& text : texts) {
        for (std::size_t before_end : {0, 1, 2, 31, 63, 64, 65, 100, 1000}) {
            char* at = base + page - before_end - text.size();
            std::memcpy(at, text.data(), text.size());
            const std::string_view placed(at, text.size());
            auto pull = read_whole_document<Value>(text);
            auto doc = base::json::from_json<Value>(placed);
            ASSERT_EQ(doc.has_value(), pull.has_value()) << before_end << " " << shown(text);
            if (pull) {
                EXPECT_EQ(exact(*doc), exact(*pull)) << before_end;
            } else {
                EXPECT_EQ(doc.error().to_string(), pull.error().to_string()) << before_end;
            }
            if (auto direct = detail::read_value_tape(placed)) {
                ++seen.tape_reads;
                ASSERT_TRUE(pull) << shown(text);
                EXPECT_EQ(exact(*direct), exact(*pull)) << before_end;
            }
        }
    }
    munmap(mapped, 2 * page);
    EXPECT_EQ(seen.tape_reads, 5 * 9);
}

// Records read from the tape: every kind of field the tape reads, the
// optional and defaulted ones, nested records, lists, maps and Values.
struct Part {
    std::uint8_t small = 0;
    std::int32_t mid = 0;
    std::optional<std::string> label;

    static constexpr std::string_view json_name = "Part";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = Part;
        return std::tuple{field("small", &S::small), field("mid", &S::mid), field("label", &S::label)};
    }
};

struct Sample {
    std::string name;
    std::uint64_t count = 0;
    std::int64_t offset = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<Part> parts;
    std::map<std::string, std::vector<std::int16_t>, std::less<>> table;
    std::optional<std::uint32_t> limit;
    Value extra;
    ValueMap config;
    std::string note = "preset";

    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields() {
        using base::json::field;
        using base::json::kDefault;
        using S = Sample;
        return std::tuple{field("name", &S::name),     field("count", &S::count),   field("offset", &S::offset),
                          field("ratio", &S::ratio),   field("flag", &S::flag),     field("parts", &S::parts),
                          field("table", &S::table),   field("limit", &S::limit),   field("extra", &S::extra),
                          field("config", &S::config), field("note", &S::note, kDefault)};
    }
};

// Refuses members it does not know.
struct Strict {
    std::string id;
    std::int32_t n = 0;

    static constexpr std::string_view json_name = "Strict";
    static constexpr bool json_deny_unknown_fields = true;
    static constexpr auto json_fields() {
        using base::json::field;
        using S = Strict;
        return std::tuple{field("id", &S::id), field("n", &S::n)};
    }
};

static_assert(base::json::TapeReadable<Sample> && base::json::TapeReadable<WorkflowDefinition>);

// The record the tape read takes from a whole text, if it takes the text.
template <class T>
std::optional<T> read_tape_record(std::string_view text) {
    T out{};
    if (!base::json::read_tape_document(text, [&](Tape& t) { return base::json::Codec<T>::read_tape(t, out); })) {
        return std::nullopt;
    }
    return out;
}

// Each text as it is and after white space that takes it to the tape.
template <class T>
void expect_same_records(const std::string& text, Agreement& seen) {
    for (const std::string& t : {text, std::string(detail::kTapeMinBytes, ' ') + text}) {
        expect_same_read<T>(t, read_tape_record<T>, seen);
    }
}

const std::string kSampleMembers =
    R"("name":"n","count":1,"offset":-1,"ratio":0.5,"flag":true,"parts":[{"small":1,"mid":-2}],)"
    R"("table":{"a":[1,2]},"limit":null,"extra":[1,"x"],"config":{"k":-0})";

TEST(RecordJsonTape, EdgeCasesReadAsThePullReaderReadsThem) {
    const std::string& m = kSampleMembers;
    auto with = [&](std::string_view member) { return "{" + m + "," + std::string(member) + "}"; };
    // The members with one of them given a different value.
    auto changed = [&](std::string_view name, std::string_view value) {
        const std::string key = "\"" + std::string(name) + "\":";
        if (m.find(key) == std::string::npos) return with(key + std::string(value));
        std::string text = "{" + m + "}";
        const std::size_t at = text.find(key) + key.size();
        std::size_t end = at;
        int open = 0;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (c == '[' || c == '{') ++open;
            if (c == ']' || c == '}') {
                if (open == 0) break;
                --open;
            }
            if (c == ',' && open == 0) break;
        }
        return text.substr(0, at) + std::string(value) + text.substr(end);
    };
    auto without = [&](std::string_view name) {
        const std::string key = "\"" + std::string(name) + "\":";
        if (m.find(key) == std::string::npos) return "{" + m + "}";
        std::string text = changed(name, "");
        const std::size_t at = text.find(key);
        text.erase(at, key.size());
        if (text[at] == ',') {
            text.erase(at, 1);
        } else {
            text.erase(at - 1, 1);
        }
        return text;
    };
    std::vector<std::string> texts = {
        "{" + m + "}", with(R"("note":"given")"), with(R"("limit":7)"), with(R"("unknown":[{"deep":[[[]]]},-0,1e400])"),
        with(R"("unknown":{"a":-0})"), with(R"("name":"twice")"), with(R"("note":"a","note":"b")"),
        with(R"("note":null)"), with(R"("ratio":"x")"), "{}", "[]", "null", "7", "\"text\"", "[" + m + "]",
        // The array form: fields in order, the defaulted last one may be
        // left out, no element may follow.
        R"(["n",1,-1,0.5,true,[[1,-2,null]],{"a":[1]},null,{},{"k":1}])",
        R"(["n",1,-1,0.5,true,[[1,-2,"l"]],{},5,null,{},"note"])",
        R"(["n",1,-1,0.5,true,[[1,-2,"l"]],{},5,null,{},"note",1])", R"(["n",1,-1,0.5,true,[],{},5,null])",
        R"(["n",1,-1,0.5,true,[[1,-2]],{},5,null,{}])", R"(["n",1,-1,0.5,true,[[1,-2,null,4]],{},5,null,{}])",
    };
    for (const char* name : {"name", "count", "offset", "ratio", "flag", "parts", "table", "limit", "extra",
                             "config", "note"}) {
        texts.push_back(without(name));
    }
    // Every field given every kind of value, numbers at the ranges' edges.
    const char* kValues[] = {"0", "-0", "1", "-1", "255", "256", "-129", "32767", "32768", "-32768", "-32769",
                             "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
                             "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                             "18446744073709551615", "18446744073709551616", "1.5", "-0.0", "1e2", "1e400",
                             "1e-400", "true", "false", "null", "\"\"", "\"t\\u00e9xt\"", "[]", "[1]", "[-0,1]",
                             "{}", "{\"a\":[1]}", "{\"a\":{}}", "[[1,2,null]]", "[{\"small\":1,\"mid\":2}]",
                             "[{\"small\":1,\"mid\":2,\"small\":3}]", "[{\"small\":1}]", "[{\"mid\":1,\"small\":0,\"x\":[]}]"};
    for (const char* name : {"name", "count", "offset", "ratio", "flag", "parts", "table", "limit", "extra",
                             "config", "note"}) {
        for (const char* value : kValues) texts.push_back(changed(name, value));
    }
    // Nesting at and past the reader's budget inside a Value field.
    for (int depth : {124, 125, 126, 127}) texts.push_back(changed("extra", nested(depth, true)));
    texts.push_back(changed("config", "{\"k\":" + nested(125, true) + "}"));
    texts.push_back(changed("config", "{\"k\":" + nested(126, true) + "}"));

    Agreement seen;
    for (const auto& text : texts) expect_same_records<Sample>(text, seen);
    EXPECT_GT(seen.tape_reads, 120);

    Agreement strict;
    for (const std::string text : {R"({"id":"a","n":1})", R"({"n":1,"id":"a"})", R"({"id":"a","n":1,"x":0})",
                                   R"({"id":"a"})", R"(["a",1])", R"(["a"])", R"(["a",1,2])", R"({"id":"a","n":1.0})"}) {
        expect_same_records<Strict>(text, strict);
    }
    EXPECT_EQ(strict.tape_reads, 3);
}

// Pseudo-random records: members in any order, some left out, repeated,
// unknown or of the wrong kind, the array form now and then; and the same
// texts cut short or with one byte changed.
class RecordMaker {
public:
    explicit RecordMaker(std::uint32_t seed) : rng_(seed), values_(seed + 1) {}

    std::string sample() {
        const bool array_form = pick(10) == 0;
        std::vector<std::pair<std::string, std::string>> members = {
            {"name", either({"\"n\"", "\"caf\\u00e9 \\\"q\\\"\"", "\"\""}, {"5", "null"})},
            {"count", either({"0", "7", "65536", "9223372036854775808", "18446744073709551615"},
                             {"-0", "-1", "0.5", "1e-400", "\"7\""})},
            {"offset", either({"0", "-7", "9223372036854775807", "-9223372036854775808"},
                              {"-0", "9223372036854775808", "1.5", "[]"})},
            {"ratio", either({"0", "-0", "-7", "0.25", "-1.5e3", "1e-400", "18446744073709551615"}, {"\"x\"", "null"})},
            {"flag", either({"true", "false"}, {"null", "0"})},
            {"parts", parts()},
            {"table", either({"{}", "{\"a\":[1,-2],\"b\":[]}", "{\"a\":[1],\"a\":[2]}"},
                             {"{\"a\":[70000]}", "[]", "{\"a\":[-0]}"})},
            {"limit", either({"null", "0", "4294967295"}, {"4294967296", "-1", "-0"})},
            {"extra", values_.document()},
            {"config", pick(12) ? "{\"k\":" + values_.document() + ",\"a\":" + values_.document() + "}"
                                : values_.document()},
            {"note", either({"\"given\""}, {"null", "1"})},
        };
        std::string out = array_form ? "[" : "{";
        bool first = true;
        auto add = [&](const std::pair<std::string, std::string>& member) {
            if (!first) out += ',';
            first = false;
            if (!array_form) out += '"' + member.first + "\":";
            out += member.second;
        };
        if (array_form) {
            // Now and then one field short, two short or one too many.
            const std::size_t roll = pick(8);
            const std::size_t n = members.size() - (roll == 0) - 2 * (roll == 1) + (roll == 2);
            for (std::size_t i = 0; i < n; ++i) add(members[i % members.size()]);
            return out + "]";
        }
        std::shuffle(members.begin(), members.end(), rng_);
        for (const auto& member : members) {
            const std::size_t roll = pick(60);
            if (roll == 0) continue;     // left out
            if (roll == 1) add(member);  // given twice
            if (roll < 6) add({"unknown", values_.document()});
            add(member);
        }
        return out + "}";
    }

    std::string mutate(const std::string& text) { return values_.mutate(text); }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::string pick_of(std::initializer_list<const char*> options) {
        return *(options.begin() + static_cast<std::ptrdiff_t>(pick(options.size())));
    }
    // Mostly one of the values the field takes, now and then another.
    std::string either(std::initializer_list<const char*> valid, std::initializer_list<const char*> odd) {
        return pick(12) ? pick_of(valid) : pick_of(odd);
    }
    std::string parts() {
        std::string out = "[";
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += either({"{\"small\":1,\"mid\":-5}", "{\"mid\":0,\"small\":255,\"label\":\"l\"}",
                           "[2,3,null]", "{\"small\":1,\"mid\":2,\"label\":null,\"x\":{\"y\":[]}}"},
                          {"{\"small\":256,\"mid\":1}", "[2,3]", "{\"small\":1}", "[2,3,null,4]"});
        }
        return out + "]";
    }

    std::mt19937 rng_;
    DocumentMaker values_;
};

TEST(RecordJsonTape, GeneratedAndDamagedRecordsReadAsThePullReaderReadsThem) {
    RecordMaker maker(20261220);
    Agreement seen;
    check_generated(
        1500, 3, [&] { return maker.sample(); }, [&](const std::string& t) { return maker.mutate(t); },
        [&](const std::string& t) { expect_same_records<Sample>(t, seen); });
    EXPECT_GT(seen.tape_reads, 400);
}

// The definition the benchmark reads, whole and damaged: cut short, a byte
// changed, a byte put in.
TEST(RecordJsonTape, DefinitionsReadAsThePullReaderReadsThem) {
    const WorkflowDefinition d = benchmark_definition(30);
    const std::string text = WorkflowDefinition::serialize(d);
    ASSERT_GE(text.size(), detail::kTapeMinBytes);
    Agreement seen;
    expect_same_records<WorkflowDefinition>(text, seen);
    EXPECT_EQ(seen.tape_reads, 2);
    auto read = WorkflowDefinition::deserialize(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, d);

    DocumentMaker damage(7);
    for (int i = 0; i < 600; ++i) {
        expect_same_records<WorkflowDefinition>(damage.mutate(text), seen);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace vantiro::core
