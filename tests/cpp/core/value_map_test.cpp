/*
 * Exercises ValueMap, a map from text keys to Value that iterates in bytewise key order, through
 * several ways of building it: single inserts, initializer lists, a whole vector of entries and
 * the Builder. These must agree, so the tests feed them unsorted and repeated keys and compare the
 * key list or to_text(), which shows order and values at once. Later tests cover equality, large
 * maps, deep copies and moved-from state. The last one checks key order against an independent
 * sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/value.hpp"

namespace vantiro::core {
namespace {

std::vector<std::string> keys_of(const ValueMap& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.emplace_back(k.view());
    return keys;
}

// Seven inserts leave six entries because a comes twice, at positions 3 and 6. The two-byte key
// starts with 0xc3, which as an unsigned byte is above the ASCII letters, so it must come last; a
// signed comparison would put it ahead of B.
TEST(ValueMap, InsertReplacesAndIteratesInBytewiseKeyOrder) {
    ValueMap m;
    EXPECT_TRUE(m.empty());
    const char* keys[] = {"b", "\xc3\xa9", "ab", "a", "", "B", "a"};
    for (int i = 0; const char* k : keys) m.insert_or_assign(std::string_view(k), i++);
    EXPECT_EQ(m.size(), 6u);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
    EXPECT_EQ(m.find("a")->as_int(), 6);  // the later insert replaced the value

    // The return value tells insertion from replacement: false here because b already exists, true
    // for the new key c.
    EXPECT_FALSE(m.insert_or_assign(SharedText("b"), "replaced"));
    EXPECT_TRUE(m.insert_or_assign(SharedText("c"), 1));
    EXPECT_EQ(m.find("b")->as_string(), "replaced");
    EXPECT_EQ(m.find("zz"), nullptr);
    EXPECT_TRUE(m.contains(""));

    EXPECT_TRUE(m.erase("ab"));
    EXPECT_FALSE(m.erase("ab"));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"", "B", "a", "b", "c", "\xc3\xa9"}));
}

TEST(ValueMap, MutableIterationChangesValuesNotKeys) {
    ValueMap m{{"x", 1}, {"y", 2}};
    for (auto&& [k, v] : m) v = v.as_int() * 10;
    for (auto it = m.begin(); it != m.end(); ++it) it->second = it->second.as_int() + 1;
    EXPECT_EQ(m.to_text(), "{\"x\": 11, \"y\": 21}");
}

TEST(ValueMap, BulkBuildSortsAndLaterDuplicatesWin) {
    std::vector<ValueMap::Entry> entries;
    entries.emplace_back(SharedText("b"), 1);
    entries.emplace_back(SharedText("a"), 2);
    entries.emplace_back(SharedText("b"), 3);
    entries.emplace_back(SharedText("c"), 4);
    entries.emplace_back(SharedText("b"), 5);
    ValueMap m(std::move(entries));
    EXPECT_EQ(m.to_text(), "{\"a\": 2, \"b\": 5, \"c\": 4}");

    // The initializer-list form follows the same rule.
    EXPECT_EQ((ValueMap{{"k", 1}, {"k", 2}}).to_text(), "{\"k\": 2}");
    // Already-ordered input is kept as is.
    EXPECT_EQ((ValueMap{{"a", 1}, {"b", 2}}).to_text(), "{\"a\": 1, \"b\": 2}");
}

TEST(ValueMap, BuilderPlacesEntriesAsAddedCheckedOrInAGivenOrder) {
    // Numbers the values from 1 in the order given, so the wanted text shows which occurrence of a
    // key was kept: c, a, b becomes c=1, a=2, b=3.
    auto entries = [](std::initializer_list<const char*> keys) {
        std::vector<std::pair<SharedText, Value>> out;
        int i = 0;
        for (const char* k : keys) out.emplace_back(SharedText(k), Value(++i));
        return out;
    };
    struct Case {
        std::vector<std::pair<SharedText, Value>> entries;
        // True when no key repeats, whether or not the entries arrive sorted: c, a, b counts as
        // strict, x, x does not.
        bool strict;  // what key_order says
        std::string want;
    };
    std::vector<Case> cases;
    cases.push_back({entries({}), true, "{}"});
    cases.push_back({entries({"a", "b", "c"}), true, "{\"a\": 1, \"b\": 2, \"c\": 3}"});
    cases.push_back({entries({"c", "a", "b"}), true, "{\"a\": 2, \"b\": 3, \"c\": 1}"});
    cases.push_back({entries({"b", "a", "b", "c", "b"}), false, "{\"a\": 2, \"b\": 5, \"c\": 4}"});
    cases.push_back({entries({"x", "x"}), false, "{\"x\": 2}"});
    for (auto& c : cases) {
        // Added unchecked and finished plainly: checked and sorted whole,
        // the last of equal keys winning.
        ValueMap::Builder plain;
        for (auto& [k, v] : c.entries) plain.add_unchecked(k, v);
        EXPECT_EQ(plain.finish().to_text(), c.want);
        // The order key_order gives places them in key order.
        ValueMap::Builder ordered;
        for (auto& [k, v] : c.entries) ordered.add_unchecked(k, v);
        std::uint8_t order[ValueMap::Builder::kMaxOrdered];
        // key_order fills the array and reports whether it may be used. With repeated keys it
        // returns false, and finish_in_order is then left out.
        ASSERT_EQ(ordered.key_order(order), c.strict) << c.want;
        if (c.strict) {
            EXPECT_EQ(ordered.finish_in_order(order).to_text(), c.want);
        }
    }
    // Past kMaxOrdered entries there is no order to give.
    ValueMap::Builder wide;
    // The bound is inclusive, so this adds one entry more than kMaxOrdered. The keys are all
    // different, which leaves the count as the reason for the refusal.
    for (std::size_t i = 0; i <= ValueMap::Builder::kMaxOrdered; ++i) wide.add(SharedText(fmt::format("{:02}", i)), 1);
    std::uint8_t order[ValueMap::Builder::kMaxOrdered];
    EXPECT_FALSE(wide.key_order(order));
}

TEST(ValueMap, LargeMapsBuildAndLookUp) {
    constexpr int n = 100000;
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));

    std::vector<ValueMap::Entry> entries;
    for (int i : order) entries.emplace_back(SharedText("key" + std::to_string(i)), i);
    ValueMap bulk(std::move(entries));
    ASSERT_EQ(bulk.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::is_sorted(bulk.cbegin(), bulk.cend(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    for (int i = 0; i < n; i += 997) {
        const Value* v = bulk.find("key" + std::to_string(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->as_int(), i);
    }

    // Ascending one-at-a-time inserts (the common building pattern).
    ValueMap appended;
    for (int i = 0; i < n; ++i) {
        char key[16];
        // Zero padding to eight digits makes byte order equal numeric order, so each new key
        // belongs at the end. The text takes nine characters and a terminator, within the 16
        // bytes.
        std::snprintf(key, sizeof key, "k%08d", i);
        appended.insert_or_assign(std::string_view(key), i);
    }
    EXPECT_EQ(appended.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(appended.find("k00054321")->as_int(), 54321);
}

TEST(ValueMap, EqualityUsesValueComparison) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ((ValueMap{{"a", 0.0}}), (ValueMap{{"a", -0.0}}));
    EXPECT_NE((ValueMap{{"a", 1}}), (ValueMap{{"a", 1.0}}));
    // One NaN makes a map unequal even to a map built the same way.
    EXPECT_NE((ValueMap{{"a", nan}}), (ValueMap{{"a", nan}}));
    EXPECT_NE((ValueMap{{"a", 1}}), (ValueMap{{"a", 1}, {"b", 1}}));
}

TEST(ValueMap, CopiesAreIndependentAndMovesLeaveEmpty) {
    ValueMap m;
    // Adds the 20 even keys k100 to k138; the next loop puts 10 odd ones between them, k101 to
    // k137 in steps of four.
    for (int i = 0; i < 40; i += 2) m.insert_or_assign(std::string_view("k" + std::to_string(100 + i)), i);
    // Middle inserts and erases across several regrowths.
    for (int i = 1; i < 40; i += 4) m.insert_or_assign(std::string_view("k" + std::to_string(100 + i)), i);
    EXPECT_TRUE(m.erase("k100"));
    // k139 was never inserted, so erasing it must report false. Of the 30 keys, k100 and k137 go,
    // which leaves 28.
    EXPECT_TRUE(m.erase("k139") == false && m.erase("k137"));
    ASSERT_EQ(m.size(), 28u);
    EXPECT_TRUE(std::is_sorted(m.cbegin(), m.cend(), [](const auto& a, const auto& b) { return a.first < b.first; }));

    ValueMap copy = m;
    copy.insert_or_assign(std::string_view("k101"), "changed");
    EXPECT_EQ(m.find("k101")->as_int(), 1);
    EXPECT_EQ(copy.find("k101")->as_string(), "changed");

    ValueMap moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.size(), 28u);
    copy = moved;
    EXPECT_EQ(copy, moved);

    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved.reserve(3);
    moved.insert_or_assign(std::string_view("z"), 1);
    moved.insert_or_assign(std::string_view("a"), 2);
    EXPECT_EQ(moved.to_text(), "{\"a\": 2, \"z\": 1}");

    // Inside a Value the map moves with it and copies deeply.
    Value v(m);
    Value w = v;
    w.as_object().erase("k102");
    EXPECT_EQ(v.as_object().size(), 28u);
    EXPECT_EQ(w.as_object().size(), 27u);
    // Moving a Value leaves null behind, whereas moving a bare ValueMap leaves an empty map.
    Value x = std::move(w);
    EXPECT_TRUE(w.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(x.as_object().size(), 27u);
}

// Keys compare as unsigned bytes, a proper prefix first, whatever their
// length relative to the word-sized steps of the comparison.
TEST(ValueMap, KeysOrderBytewiseAtEveryLength) {
    std::vector<std::string> keys;
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 32, 33, 40}) {
        // 0x7f and 0x80 are neighbours as unsigned bytes but the two extremes as signed ones, so a
        // signed comparison would misplace them.
        for (char last : {'a', 'b', '\x7f', '\x80', '\xff'}) {
            std::string k(n, 'x');
            if (n > 0) k.back() = last;
            keys.push_back(k);
            if (n > 0) {
                std::string mid = k;
                // Changes the middle byte too, so that keys can differ before their last byte. At
                // length 1 the middle is the last byte and the key simply repeats.
                mid[n / 2] = last;
                keys.push_back(mid);
            }
        }
    }
    std::vector<ValueMap::Entry> entries;
    for (const auto& k : keys) entries.emplace_back(SharedText(k), 0);
    ValueMap m(std::move(entries));
    std::vector<std::string> expected = keys;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    // Repeats come from the empty string, added five times, and from length 1. The map keeps one
    // entry per key, so the reference list must drop them too.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(keys_of(m), expected);
    for (const auto& k : expected) EXPECT_NE(m.find(k), nullptr) << k.size();
}

}  // namespace
}  // namespace vantiro::core
