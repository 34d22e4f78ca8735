/*
 * Checks SHA-256 against fixed digests, through the text and byte overloads and as raw bytes.
 */
#include "base/hash/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vb = vantiro::base;

TEST(Sha256, Table) {
    struct Case {
        std::string in;
        const char* hex;
    };
    // The 56-byte message is a padding edge: with the marker byte and the 8-byte length it needs
    // 65 bytes, so it spills into a second 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vb::sha256_hex(std::string_view(c.in)), c.hex);
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(vb::sha256_hex(bytes), c.hex);
        const auto digest = vb::sha256(bytes);
        EXPECT_EQ(digest.size(), 32u);
    }
}

TEST(Sha256, RawDigestMatchesHex) {
    const auto d = vb::sha256(std::span<const std::uint8_t>());
    // First and last byte of the empty-input digest in the table, which begins with e3 and ends
    // with 55.
    EXPECT_EQ(d[0], 0xe3);
    EXPECT_EQ(d[31], 0x55);
}

TEST(Sha256, HexIsLowerCaseAnd64Chars) {
    const std::string h = vb::sha256_hex(std::string_view("vantiro"));
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}
