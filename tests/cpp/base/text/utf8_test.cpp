/*
 * Checks UTF-8 handling at byte level: trimming, skipping and splitting at Unicode white space,
 * decoding one character, validating and encoding. Inputs are spelled as raw bytes so that
 * multi-byte spaces and ill-formed sequences can be mixed at will.
 */
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb = vantiro::base;

namespace {

// U+3000 ideographic space, U+00A0 no-break space, U+0085 next line: all
// White_Space; U+200B zero-width space is not.
const std::string kIdeographic = "\xe3\x80\x80";
const std::string kNoBreak = "\xc2\xa0";
const std::string kNextLine = "\xc2\x85";
const std::string kZeroWidth = "\xe2\x80\x8b";

}  // namespace

TEST(Utf8WhiteSpace, Trims) {
    struct Case {
        std::string in, both, start, end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\n", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {kIdeographic + "x" + kNoBreak + kNextLine, "x", "x" + kNoBreak + kNextLine, kIdeographic + "x"},
        {kZeroWidth + "x" + kZeroWidth, kZeroWidth + "x" + kZeroWidth, kZeroWidth + "x" + kZeroWidth,
         kZeroWidth + "x" + kZeroWidth},
        // Ill-formed bytes are never white space, and never swallow a space.
        {" \xff ", "\xff", "\xff ", " \xff"},
        {"\xe3\x80 ", "\xe3\x80", "\xe3\x80 ", "\xe3\x80"},
    };
    // The last row is a three-byte sequence cut short after two bytes. The space behind it must
    // still count as a space, so trimming the end leaves "\xe3\x80".
    for (const auto& c : cases) {
        EXPECT_EQ(vb::trim_white_space(c.in), c.both) << c.in;
        EXPECT_EQ(vb::trim_white_space_start(c.in), c.start) << c.in;
        EXPECT_EQ(vb::trim_white_space_end(c.in), c.end) << c.in;
    }
    // Offsets are in bytes: from 1 the skip passes the space at 1 and the two-byte no-break space
    // at 2 and 3, landing on "b" at 4.
    EXPECT_EQ(vb::skip_white_space("a " + kNoBreak + "b", 1), 4u);
}

TEST(Utf8WhiteSpace, SplitsAtRunsAndChecksWellFormedness) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(vb::split_at_white_space("  0 5\t\t*" + kNoBreak + "x  "), (Pieces{"0", "5", "*", "x"}));
    EXPECT_EQ(vb::split_at_white_space(" \n "), Pieces{});
    EXPECT_EQ(vb::split_at_white_space("a\xff b"), (Pieces{"a\xff", "b"}));

    EXPECT_TRUE(vb::is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(vb::is_valid_utf8("\xc3"));
    EXPECT_FALSE(vb::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    const vb::Utf8Char ch = vb::utf8_next("\xc3\xa9x", 0);
    EXPECT_EQ(ch.end, 2u);
    EXPECT_EQ(ch.code, 0xe9);
    // A negative code is how the decoder reports an ill-formed byte, so callers must test the sign
    // before using it as a character.
    EXPECT_LT(vb::utf8_next("\xff", 0).code, 0);
}

TEST(Utf8Encode, EveryLengthAndSurrogates) {
    struct Case {
        char32_t code;
        std::string bytes;
    };
    // Rows sit on both sides of each length change: 0x7F takes one byte and 0x80 two, 0x7FF two
    // and 0x800 three, 0xFFFF three and 0x10000 four.
    const Case cases[] = {
        {U'\0', std::string(1, '\0')}, {0x7F, "\x7f"},          {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},           {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        // A surrogate has no UTF-8 form: written as U+FFFD.
        {0xD800, "\xef\xbf\xbd"},      {0xDFFF, "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        vb::append_utf8(out, c.code);
        // The cast prints the code as a number, since C++20 deletes stream output of char32_t to
        // narrow streams.
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.code);
        EXPECT_TRUE(vb::is_valid_utf8(out));
    }
}
