#include "base/text/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace vb = vantiro::base;

namespace {
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    const auto b = vb::as_bytes(s);
    return {b.begin(), b.end()};
}
}  // namespace

TEST(Base64, EncodeTable) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* out;
    };
    const Case cases[] = {
        // RFC 4648 section 10.
        {bytes_of(""), ""},
        {bytes_of("f"), "Zg=="},
        {bytes_of("fo"), "Zm8="},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg=="},
        {bytes_of("fooba"), "Zm9vYmE="},
        {bytes_of("foobar"), "Zm9vYmFy"},
        // As written for byte values in JSON.
        {{1, 2, 3}, "AQID"},
        {{1, 2}, "AQI="},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
        {{0, 0, 0}, "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vb::base64_encode(c.in), c.out) << c.out;
        std::string out = "p:";
        vb::append_base64(out, c.in);
        EXPECT_EQ(out, std::string("p:") + c.out);
        const auto back = vb::base64_decode(c.out);
        ASSERT_TRUE(back.has_value()) << c.out;
        EXPECT_EQ(*back, c.in) << c.out;
    }
}

TEST(Base64, DecodeRejects) {
    const char* bad[] = {
        "Zg",        // missing padding
        "Zg=",       // length not a multiple of four
        "Zm9v\n",    // whitespace
        " Zm9v",
        "Zm9v Zm9v",
        "Z===",      // too much padding
        "====",
        "=Zg=",
        "Zm=v",      // padding inside a group
        "Zg==Zg==",  // padding before the end
        "Zm9-",      // URL-safe alphabet
        "Zm9_",
        "Zh==",      // non-zero bits after the last byte
        "Zm9=",
        "Zm\xc3\xa9",
    };
    for (const char* b : bad) EXPECT_FALSE(vb::base64_decode(b).has_value()) << b;
}

TEST(Base64, RoundTripRandom) {
    std::mt19937 rng(7);
    for (int len = 0; len < 200; ++len) {
        std::vector<std::uint8_t> in(static_cast<std::size_t>(len));
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        const std::string text = vb::base64_encode(in);
        EXPECT_EQ(text.size(), (in.size() + 2) / 3 * 4);
        const auto back = vb::base64_decode(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, in);
    }
}

TEST(Hex, Table) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* out;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0x00, 0xab, 0xff, 0x12}, "00abff12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vb::hex_lower(c.in), c.out);
        std::string out = "#";
        vb::append_hex_lower(out, c.in);
        EXPECT_EQ(out, std::string("#") + c.out);
    }
    // Every byte value in every position of a sixteen-byte block (and so of
    // a four-byte word), and a tail shorter than a word after the blocks.
    std::vector<std::uint8_t> all(16 * 256 + 3);
    std::string expected;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i / 16 + i % 16 * 17);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", all[i]);
        expected += two;
    }
    EXPECT_EQ(vb::hex_lower(all), expected);
    // Every length up to two blocks and a word past them: blocks, words and
    // single bytes in each mix.
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::span<const std::uint8_t> head(all.data() + 5, n);
        EXPECT_EQ(vb::hex_lower(head), expected.substr(10, 2 * n)) << "length " << n;
    }
}

TEST(Hex, LowerCaseBytesAndUuidLayout) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(vb::hex_lower(bytes), "000fabff");
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xf0 - i);
    std::string out = "id=";
    vb::append_uuid_text(out, uuid);
    EXPECT_EQ(out, "id=f0efeeed-eceb-eae9-e8e7-e6e5e4e3e2e1");
}
