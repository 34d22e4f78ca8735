/*
 * Checks the 64-bit hashes and their hex form. A one-shot SipHash with adjustable round counts
 * acts as the yardstick: it is first held against the paper's vectors with 2 and 4 rounds, then
 * run with 1 and 3 rounds beside the streaming SipHasher13. Fixed digests and seeded random
 * messages cover both, so an error shared by the two would still have to match the fixed values.
 */
#include "base/hash/hash.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace vb = vantiro::base;

namespace {

// Straightforward one-shot SipHash-c-d, written from the paper independently
// of the streaming implementation.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                const std::vector<std::uint8_t>& m) {
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    // The statement order is part of the algorithm, since each line uses words the previous one
    // changed.
    auto round = [&v] {
        v[0] += v[1]; v[1] = std::rotl(v[1], 13); v[1] ^= v[0]; v[0] = std::rotl(v[0], 32);
        v[2] += v[3]; v[3] = std::rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = std::rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = std::rotl(v[1], 17); v[1] ^= v[2]; v[2] = std::rotl(v[2], 32);
    };
    // Pad: message bytes, zeros up to 7 mod 8, then length mod 256.
    std::vector<std::uint8_t> padded = m;
    while (padded.size() % 8 != 7) padded.push_back(0);
    // Takes the length of the original message, not of the padded one. A 15-byte message gets no
    // zeros and ends at 16 bytes; an 8-byte one gets seven zeros and also ends at 16.
    padded.push_back(static_cast<std::uint8_t>(m.size() & 0xff));
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t w = 0;
        // Builds the word with the lowest byte first on any host. The widening must come before
        // the shift, because j reaches 7 and a shift by 56 would not fit an int.
        for (int j = 0; j < 8; ++j) w |= std::uint64_t{padded[i + j]} << (8 * j);
        // The word enters v[3] before the rounds and v[0] after them; both are needed.
        v[3] ^= w;
        for (int r = 0; r < c_rounds; ++r) round();
        v[0] ^= w;
    }
    // Separates the final rounds from those that absorb the message, so it must follow the last
    // word.
    v[2] ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
}

std::uint64_t sip13(const std::vector<std::uint8_t>& m, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    vb::SipHasher13 h(k0, k1);
    h.write(m);
    return h.finish();
}

}  // namespace

// The reference itself, checked against the SipHash-2-4 vector of the paper
// (key 00..0f, message 00..0e).
TEST(SipHashReference, PaperVector24) {
    // The key bytes 00 to 0f are read lowest byte first, so 00 ends up in the low byte of k0 and
    // 08 in that of k1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(reference_siphash(2, 4, k0, k1, iota_bytes(15)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(reference_siphash(2, 4, k0, k1, iota_bytes(0)), 0x726fdb47dd0e0e31ULL);
}

// SipHash-1-3 with zero keys, the digest that CPython 3.11+ uses for hash()
// of bytes under PYTHONHASHSEED=0 (an independent implementation).
TEST(SipHasher13, KnownVectorsZeroKey) {
    struct Case {
        std::vector<std::uint8_t> m;
        std::uint64_t digest;
    };
    // Bytes 0 to 254 twice make 510 bytes, whose length byte is 510 - 256 = 254.
    std::vector<std::uint8_t> twice255;
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 255; ++i) twice255.push_back(static_cast<std::uint8_t>(i));
    }
    const Case cases[] = {
        {bytes_of("a"), 0x407448d2b89b1813ULL},
        {bytes_of("abc"), 0xc03bc3a0042630f2ULL},
        {bytes_of("abcdefg"), 0x6db12aae9070f506ULL},
        {bytes_of("abcdefgh"), 0x3f7b849c0b8e35eaULL},
        {bytes_of("abcdefghi"), 0xf89b34a3d11eb6e5ULL},
        {bytes_of("hello world, this is sixteen+"), 0x1b38915f01537c24ULL},
        {{0xff}, 0x30406ea523c53defULL},
        {bytes_of("{\"nodes\":[]}\xff"), 0xb7c8cc5bada75987ULL},
        {iota_bytes(64), 0x75e05fd5bbc870c6ULL},
        {twice255, 0x76ebe9f385464970ULL},  // length 510: only 510 mod 256 enters the digest
    };
    for (const auto& c : cases) {
        // Both implementations face the same fixed digest, so a failure shows which of them is
        // wrong.
        EXPECT_EQ(sip13(c.m), c.digest) << c.m.size();
        EXPECT_EQ(reference_siphash(1, 3, 0, 0, c.m), c.digest) << c.m.size();
    }
}

TEST(SipHasher13, TextAndBytesAgree) {
    vb::SipHasher13 a, b;
    a.write(std::string_view("abc"));
    b.write(bytes_of("abc"));
    EXPECT_EQ(a.finish(), b.finish());
    EXPECT_EQ(a.finish(), 0xc03bc3a0042630f2ULL);
}

TEST(SipHasher13, FinishDoesNotConsume) {
    vb::SipHasher13 h;
    // Four bytes fill only half a word, so finish() is called while input is still pending. The
    // later four must complete that word and give the table's digest for "abcdefgh".
    h.write(std::string_view("abcd"));
    const auto first = h.finish();
    EXPECT_EQ(h.finish(), first);
    h.write(std::string_view("efgh"));
    EXPECT_EQ(h.finish(), 0x3f7b849c0b8e35eaULL);
}

TEST(SipHasher13, StreamingEqualsOneShot) {
    // The fixed seed makes each run use the same messages, keys and cuts, so a failure can be
    // repeated.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t len = rng() % 300;
        std::vector<std::uint8_t> m(len);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        // Every third trial uses zero keys; the others draw k0 first and then k1.
        const std::uint64_t k0 = trial % 3 == 0 ? 0 : rng(), k1 = trial % 3 == 0 ? 0 : rng();
        vb::SipHasher13 h(k0, k1);
        std::size_t pos = 0;
        while (pos < len) {
            // Pieces run from 0 to 19 bytes, so cuts fall within, on and across 8-byte words. A
            // zero piece does not advance pos and the loop simply draws again.
            const std::size_t piece = std::min<std::size_t>(len - pos, rng() % 20);
            h.write(std::span<const std::uint8_t>(m.data() + pos, piece));
            pos += piece;
        }
        // An empty write at the end must leave the digest unchanged.
        h.write(std::span<const std::uint8_t>());
        EXPECT_EQ(h.finish(), reference_siphash(1, 3, k0, k1, m)) << "len " << len;
        EXPECT_EQ(h.finish(), sip13(m, k0, k1));
    }
}

TEST(SipHasher13, EngineWorkflowHashForm) {
    // hex16(siphash13(text followed by 0xFF)) with zero keys.
    vb::SipHasher13 h;
    h.write(std::string_view("{\"nodes\":[]}"));
    const std::uint8_t ff = 0xff;
    // Adds the closing byte in a write of its own; the result must equal the table entry where the
    // same bytes came in one write.
    h.write(std::span<const std::uint8_t>(&ff, 1));
    EXPECT_EQ(vb::hex16(h.finish()), "b7c8cc5bada75987");
}

TEST(Fnv1a64, Table) {
    struct Case {
        const char* text;
        std::uint64_t digest;
    };
    // Published FNV-1a reference values.
    const Case cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
    };
    for (const auto& c : cases) {
        // The text and byte overloads must agree on each entry, including the empty one.
        EXPECT_EQ(vb::fnv1a64(std::string_view(c.text)), c.digest) << c.text;
        EXPECT_EQ(vb::fnv1a64(bytes_of(c.text)), c.digest) << c.text;
    }
}

TEST(Hex16, Table) {
    struct Case {
        std::uint64_t v;
        const char* text;
    };
    // Small values are padded with zeros to 16 digits: 0xabcdef has six digits and gets ten zeros
    // in front.
    const Case cases[] = {
        {0, "0000000000000000"},
        {1, "0000000000000001"},
        {0xabcdef, "0000000000abcdef"},
        {0x0123456789abcdefULL, "0123456789abcdef"},
        {0xffffffffffffffffULL, "ffffffffffffffff"},
        {0xa129ca6149be45e5ULL, "a129ca6149be45e5"},
    };
    for (const auto& c : cases) EXPECT_EQ(vb::hex16(c.v), c.text);
}
