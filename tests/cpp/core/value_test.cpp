/*
 * Checks Value, the type that holds null, bool, integer, float, string, bytes, array or object,
 * together with stable_sort_values. Static assertions fix which C++ types may convert to it;
 * tables of cases then cover kind, comparison, text form and path lookup. The comparison ranks the
 * kinds first and payloads second, may answer unordered when a NaN is involved, and sets the order
 * that the sort tests at the end expect. Ownership is tested through payload addresses, since
 * copies share text and bytes but not containers.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace vantiro::core {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value bytes_of(std::initializer_list<std::uint8_t> b) {
    return Value::from_bytes(std::vector<std::uint8_t>(b));
}

// Turns an ordering into text, so that a failed comparison prints a readable name. The three
// explicit tests leave unordered as the only remaining result.
const char* order_name(std::partial_ordering o) {
    if (o == std::partial_ordering::less) return "less";
    if (o == std::partial_ordering::equivalent) return "equivalent";
    if (o == std::partial_ordering::greater) return "greater";
    return "unordered";
}

// Integer types convert without ambiguity; types that would silently change
// meaning do not convert at all.
static_assert(std::is_constructible_v<Value, int>);
static_assert(std::is_constructible_v<Value, long>);
static_assert(std::is_constructible_v<Value, long long>);
static_assert(std::is_constructible_v<Value, std::int64_t>);
static_assert(std::is_constructible_v<Value, std::uint32_t>);
static_assert(std::is_constructible_v<Value, const char*>);
// An unsigned 64-bit number can exceed the largest std::int64_t, so the caller has to convert it
// first.
static_assert(!std::is_constructible_v<Value, std::uint64_t>);
static_assert(!std::is_constructible_v<Value, char>);
// Object pointers convert to bool in C++, so without a guard an int* would quietly become true or
// false.
static_assert(!std::is_constructible_v<Value, int*>);
static_assert(!std::is_constructible_v<Value, std::nullptr_t>);

TEST(Value, ConstructorsPickTheExpectedKind) {
    struct Case {
        Value v;
        ValueKind kind;
        const char* name;
    };
    // A string literal is the delicate case: its pointer converts to bool by a built-in
    // conversion, which overload resolution prefers to building a std::string or std::string_view.
    // The table pins it to String.
    const Case cases[] = {
        {Value(), ValueKind::Null, "null"},
        {Value(true), ValueKind::Bool, "bool"},
        {Value(7), ValueKind::Integer, "integer"},
        {Value(7L), ValueKind::Integer, "integer"},
        {Value(7u), ValueKind::Integer, "integer"},
        {Value(1.5), ValueKind::Float, "float"},
        {Value(1.5f), ValueKind::Float, "float"},
        {Value("x"), ValueKind::String, "string"},
        {Value(std::string("x")), ValueKind::String, "string"},
        {Value(std::string_view("x")), ValueKind::String, "string"},
        {Value(SharedText("x")), ValueKind::String, "string"},
        {bytes_of({1}), ValueKind::Bytes, "bytes"},
        {Value(ValueArray{}), ValueKind::Array, "array"},
        {Value(ValueMap{}), ValueKind::Object, "object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.kind(), c.kind) << c.name;
        EXPECT_EQ(c.v.kind_name(), c.name);
        EXPECT_STREQ(Value::kind_name(c.kind), c.name);
    }
    EXPECT_EQ(Value(-9).as_int(), -9);
    EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).as_int(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(Value, CompareFollowsVariantOrderThenPayload) {
    using O = std::partial_ordering;
    const auto less = O::less, eq = O::equivalent, greater = O::greater, unordered = O::unordered;
    struct Case {
        const char* what;
        Value a, b;
        O want;
    };
    // Kinds rank null, bool, integer, float, string, bytes, array, object, and the rank settles
    // mixed pairs: integer 5 is less than float 1.0. Within containers the first unequal pair
    // decides before length does, so {a:2} is greater than {a:1,b:0} although it is shorter.
    const Case cases[] = {
        // No conversion between variants.
        {"int 5 < float 1.0", Value(5), Value(1.0), less},
        {"float 1.0 > int 5", Value(1.0), Value(5), greater},
        {"int 1 vs float 1.0", Value(1), Value(1.0), less},
        {"null < false", Value(), Value(false), less},
        {"true < int", Value(true), Value(-100), less},
        {"float inf < string", Value(kInf), Value(""), less},
        {"string < bytes", Value("zzz"), bytes_of({}), less},
        {"bytes < array", bytes_of({0xff}), Value(ValueArray{}), less},
        {"array < object", Value(ValueArray{Value(9)}), Value(ValueMap{}), less},
        // Payloads.
        {"null == null", Value(), Value(), eq},
        {"false < true", Value(false), Value(true), less},
        {"signed ints", Value(-3), Value(2), less},
        {"NaN vs NaN", Value(kNaN), Value(kNaN), unordered},
        {"NaN vs 1.0", Value(kNaN), Value(1.0), unordered},
        {"0.0 == -0.0", Value(0.0), Value(-0.0), eq},
        {"-inf < inf", Value(-kInf), Value(kInf), less},
        {"string prefix first", Value("ab"), Value("abc"), less},
        {"string unsigned bytes", Value("z"), Value("\xc3\xa9"), less},
        {"bytes unsigned", bytes_of({0x01}), bytes_of({0xff}), less},
        {"bytes prefix", bytes_of({1, 2}), bytes_of({1}), greater},
        // Arrays: the first pair that is not equal decides, unordered included.
        {"[1, NaN] vs [1, 2.0]", Value(ValueArray{1, kNaN}), Value(ValueArray{1, 2.0}), unordered},
        {"[1] < [1, 0]", Value(ValueArray{1}), Value(ValueArray{1, 0}), less},
        {"[1, NaN] < [2, NaN]", Value(ValueArray{1, kNaN}), Value(ValueArray{2, kNaN}), less},
        {"nested equal", Value(ValueArray{Value(ValueArray{"x", 0.0})}),
         Value(ValueArray{Value(ValueArray{"x", -0.0})}), eq},
        {"nested unordered", Value(ValueArray{Value(ValueArray{kNaN})}),
         Value(ValueArray{Value(ValueArray{kNaN})}), unordered},
        // Objects: keys decide before values.
        {"{a:1} < {b:0}", Value(ValueMap{{"a", 1}}), Value(ValueMap{{"b", 0}}), less},
        {"{a:1} < {a:1,b:0}", Value(ValueMap{{"a", 1}}), Value(ValueMap{{"a", 1}, {"b", 0}}), less},
        {"{a:2} > {a:1,b:0}", Value(ValueMap{{"a", 2}}), Value(ValueMap{{"a", 1}, {"b", 0}}), greater},
        {"{a:NaN} vs {a:NaN}", Value(ValueMap{{"a", kNaN}}), Value(ValueMap{{"a", kNaN}}), unordered},
        {"{a:[1], b:x} equal", Value(ValueMap{{"a", ValueArray{1}}, {"b", "x"}}),
         Value(ValueMap{{"b", "x"}, {"a", ValueArray{1}}}), eq},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(order_name(Value::compare(c.a, c.b)), order_name(c.want)) << c.what;
        // Equality must hold exactly when compare says equivalent. Unordered therefore counts as
        // unequal, and a NaN is not equal to itself.
        EXPECT_EQ(c.a == c.b, c.want == eq) << c.what;
    }
}

TEST(Value, TextForm) {
    ValueMap nested{{"k", ValueArray{1, "x"}}};
    struct Case {
        Value v;
        std::string want;
    };
    // Whole floats such as 2.0 keep a decimal part, but 1e20 prints bare, and 1e-7 is written out
    // without an exponent. Object keys come out sorted whatever order they were given in, and text
    // is quoted without escaping, so this form is not JSON in general.
    const Case cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(2.0), "2.0"},
        {Value(2.5), "2.5"},
        {Value(-0.0), "-0.0"},
        {Value(kNaN), "NaN"},
        {Value(kInf), "Infinity"},
        {Value(-kInf), "-Infinity"},
        {Value(1e-7), "0.0000001"},
        {Value(1e20), "100000000000000000000"},
        {Value("say \"hi\"\n"), "\"say \"hi\"\n\""},  // nothing escaped
        {bytes_of({7}), "<1 bytes>"},
        {bytes_of({}), "<0 bytes>"},
        {bytes_of({1, 2, 3}), "<3 bytes>"},
        {Value(ValueArray{}), "[]"},
        {Value(ValueMap{}), "{}"},
        {Value(nested), "{\"k\": [1, \"x\"]}"},
        {Value(ValueMap{{"b", ValueMap{{"y", Value()}, {"x", 1.0}}}, {"a", ValueArray{ValueArray{}, true}}}),
         "{\"a\": [[], true], \"b\": {\"x\": 1.0, \"y\": null}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.to_text(), c.want);
        std::string appended = "prefix ";
        c.v.append_text(appended);
        EXPECT_EQ(appended, "prefix " + c.want);
    }
    EXPECT_EQ(nested.to_text(), "{\"k\": [1, \"x\"]}");
}

TEST(Value, ResolvePath) {
    // The path is split at the dots, and each segment is taken as a key in an object or as an
    // index in an array. The dotted key is there to show that a.b goes to key a and then to key b.
    const Value doc(ValueMap{
        {"items", ValueArray{10, 20}},
        {"", "empty key"},
        {"a", ValueMap{{"b", ValueMap{{"c", "deep"}}}, {"", ValueMap{{"", "blank"}}}}},
        {"a.b", "literal dotted key is never reached"},
    });
    struct Case {
        std::string path;
        Value want;  // Null means the shared null
    };
    // An index may have one leading plus and extra zeros, so +1 and 00 work, while a minus, a
    // second plus, a space or a lack of digits gives null. Empty segments are real: a.. splits
    // into a and two empty keys, which lead through the inner object to blank.
    const Case cases[] = {
        {"items.0", 10},
        {"items.+1", 20},
        {"items.00", 10},
        {"items.-1", Value()},
        {"items.2", Value()},
        {"items.", Value()},
        {"items.x", Value()},
        {"items.+", Value()},
        {"items.++1", Value()},
        {"items. 1", Value()},
        {"items.18446744073709551616", Value()},  // beyond u64
        {"a.b.c", "deep"},
        {"a.b.c.d", Value()},
        {"a..", "blank"},
        {".", Value()},  // the empty key holds a string: one more segment finds nothing
        {"missing", Value()},
    };
    for (const auto& c : cases) {
        // The result is a reference into doc or to the shared null, so no value is copied and doc
        // must outlive it.
        const Value& got = doc.resolve_path(c.path);
        EXPECT_EQ(got, c.want) << c.path;
        if (c.want.is_null()) {
            // Comparing addresses proves that a miss yields the one shared null and not a fresh or
            // stored null.
            EXPECT_EQ(&got, &Value::shared_null()) << c.path;
        }
    }
    // The empty path is the value itself; any other path on a scalar is Null.
    EXPECT_EQ(&doc.resolve_path(""), &doc);
    const Value scalar(5);
    EXPECT_EQ(&scalar.resolve_path(""), &scalar);
    EXPECT_EQ(&scalar.resolve_path("0"), &Value::shared_null());
    EXPECT_EQ(&Value("text").resolve_path("0"), &Value::shared_null());
}

TEST(Value, CopyIsACloneThatSharesTextOnly) {
    Value original(ValueMap{{"items", ValueArray{1, 2}}, {"name", "shared text"}, {"raw", bytes_of({1, 2})}});
    Value copy = original;
    ASSERT_EQ(copy, original);

    // Text and bytes payloads (and map keys) are shared, not duplicated.
    EXPECT_TRUE(copy.as_object().find("name")->string_text().same_payload(
        original.as_object().find("name")->string_text()));
    // Equal data pointers show that the copy refers to the same bytes; comparing contents would
    // also pass for a duplicate.
    EXPECT_EQ(copy.as_object().find("raw")->bytes().data(), original.as_object().find("raw")->bytes().data());
    EXPECT_TRUE(copy.as_object().begin()->first.same_payload(original.as_object().begin()->first));

    // Containers are not: changing the copy leaves the original alone.
    copy.as_object().find("items")->as_array().push_back(3);
    copy.as_object().find("items")->as_array()[0] = "changed";
    copy.as_object().insert_or_assign("extra", true);
    EXPECT_EQ(original.to_text(), "{\"items\": [1, 2], \"name\": \"shared text\", \"raw\": <2 bytes>}");
    EXPECT_EQ(copy.to_text(),
              "{\"extra\": true, \"items\": [\"changed\", 2, 3], \"name\": \"shared text\", \"raw\": <2 bytes>}");

    // Assignment clones too, and clone() is the same operation.
    Value assigned;
    assigned = original;
    assigned.as_object().erase("items");
    EXPECT_TRUE(original.as_object().contains("items"));
    EXPECT_EQ(original.clone(), original);
}

TEST(Value, MoveTransfersAndLeavesNull) {
    Value text("moved text");
    // The address is taken before the move, because afterwards text is null and has no string to
    // ask.
    const char* payload = text.as_string().data();
    Value target(std::move(text));
    EXPECT_EQ(target.as_string().data(), payload);
    EXPECT_TRUE(text.is_null());  // NOLINT(bugprone-use-after-move)

    Value arr(ValueArray{1, 2, 3});
    // Records where the array object itself lives. Finding it at the same address after the move
    // shows that the container changed owner and its elements were not copied.
    const ValueArray* storage = &arr.as_array();
    target = std::move(arr);
    EXPECT_EQ(&target.as_array(), storage);
    EXPECT_TRUE(arr.is_null());  // NOLINT(bugprone-use-after-move)

    target = Value(4.5);  // replacing an array frees it (checked by the sanitizer build)
    EXPECT_EQ(target.as_float(), 4.5);
    target = target;  // self-assignment keeps the value
    EXPECT_EQ(target.as_float(), 4.5);
}

TEST(StableSortValues, OrdersMixedKindsByVariantThenPayload) {
    std::vector<Value> v{"b", 3, Value(), 2.5, true, "a", bytes_of({0}), -1, Value(ValueArray{}), false};
    stable_sort_values(v);
    std::string text;
    for (const auto& x : v) text += x.to_text() + " ";
    EXPECT_EQ(text, "null false true -1 3 2.5 \"a\" \"b\" <1 bytes> [] ");
}

TEST(StableSortValues, KeepsEqualValuesInInputOrder) {
    // 0.0 and -0.0 are equal but distinguishable; so are equal texts with
    // different payloads.
    std::vector<Value> v;
    std::vector<const char*> payloads;
    // Each round adds one zero, one integer from 0 to 2 and one text, 120 values in all. The zero
    // is negative in odd rounds.
    for (int i = 0; i < 40; ++i) {
        v.emplace_back(i % 2 ? -0.0 : 0.0);
        v.emplace_back(Value(i % 3));
        Value s(std::string("same"));
        // The payload address serves as the identity of an otherwise equal text, and it has to be
        // read before s is moved from.
        payloads.push_back(s.as_string().data());
        v.push_back(std::move(s));
    }
    stable_sort_values(v);
    std::vector<bool> signs;
    std::vector<const char*> seen;
    for (const auto& x : v) {
        if (x.is_float()) signs.push_back(std::signbit(x.as_float()));
        if (x.is_string()) seen.push_back(x.as_string().data());
    }
    ASSERT_EQ(signs.size(), 40u);
    // The zeros must still alternate in sign as they went in; == cannot tell them apart, so the
    // sign bit was read.
    for (std::size_t i = 0; i < signs.size(); ++i) EXPECT_EQ(signs[i], i % 2 == 1) << i;
    EXPECT_EQ(seen, payloads);
    for (std::size_t i = 1; i < v.size(); ++i) {
        EXPECT_NE(Value::compare(v[i], v[i - 1]), std::partial_ordering::less) << i;
    }
}

TEST(StableSortValues, ToleratesNaNDeterministically) {
    std::mt19937 rng(7);
    std::vector<Value> input;
    for (int i = 0; i < 1000; ++i) {
        // About one value in ten is NaN and one in ten an array holding NaN; the rest are whole
        // floats from 0 to 49, so ties are common.
        const auto r = rng() % 10;
        if (r == 0) input.emplace_back(kNaN);
        else if (r == 1) input.emplace_back(Value(ValueArray{1, kNaN}));
        else input.emplace_back(static_cast<double>(rng() % 50));
    }
    // NaN is unordered against other floats, which breaks the ordering a standard sort requires.
    // The test therefore asks for a repeatable result with the same number of NaN values, not for
    // a sorted one.
    std::vector<Value> a = input, b = input;
    stable_sort_values(a);
    stable_sort_values(b);
    ASSERT_EQ(a.size(), input.size());
    std::size_t nan_count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Same arrangement both times (compared by text: NaN != NaN).
        EXPECT_EQ(a[i].to_text(), b[i].to_text()) << i;
        if (a[i].is_float() && std::isnan(a[i].as_float())) ++nan_count;
    }
    std::size_t input_nans = 0;
    for (const auto& x : input) input_nans += x.is_float() && std::isnan(x.as_float());
    EXPECT_EQ(nan_count, input_nans);

    // Without NaN present the same data comes out fully ordered.
    std::vector<Value> clean;
    // The arrays are dropped along with the NaN floats, since they contain a NaN as well. Only
    // plain floats remain, and these can be fully ordered.
    for (const auto& x : input) {
        if (x.is_float() && !std::isnan(x.as_float())) clean.push_back(x);
    }
    stable_sort_values(clean);
    for (std::size_t i = 1; i < clean.size(); ++i) EXPECT_LE(clean[i - 1].as_float(), clean[i].as_float());
}

}  // namespace
}  // namespace vantiro::core
