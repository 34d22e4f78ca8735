/*
 * Checks the debug quoting of strings and of string lists against tables of exact expected texts.
 * Quotes, backslashes and control characters must come back escaped and all other bytes unchanged.
 * List items get the same quoting, joined by a comma and a space.
 */
#include "base/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vb = vantiro::base;

TEST(DebugQuoted, Table) {
    struct Case {
        // Held as std::string because one row contains a NUL: with the explicit length 3, "a\0b"
        // keeps all three bytes.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"it's", R"("it's")"},
        {"\t\n\r", R"("\t\n\r")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x01", R"("\u{1}")"},
        {"\x1f", R"("\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\b\f\v", R"("\u{8}\u{c}\u{b}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // non-ASCII unchanged
        {" ~", R"(" ~")"},
        // Only controls escaped: marks, separators and ill-formed bytes stay.
        {"e\u0301\u00a0\xff", "\"e\u0301\u00a0\xff\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vb::debug_quoted(c.in), c.out) << c.out;
        // The "x" already in the buffer proves that the call appends instead of overwriting.
        std::string out = "x";
        vb::append_debug_quoted(out, c.in);
        EXPECT_EQ(out, std::string("x") + c.out);
    }
}

TEST(DebugList, Table) {
    struct Case {
        std::vector<std::string> items;
        const char* out;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{"a"}, R"(["a"])"},
        {{"a", "b"}, R"(["a", "b"])"},
        {{"", "x\"y", "t\tz"}, R"(["", "x\"y", "t\tz"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(vb::debug_list(c.items), c.out) << c.out;
}
