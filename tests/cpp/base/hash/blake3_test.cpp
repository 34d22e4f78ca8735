/*
 * Checks BLAKE3 against a fixed digest, against the external b3sum program and against itself when
 * fed in pieces. Longer inputs come from one repeating byte pattern. The b3sum helper goes through
 * a temporary file and a shell pipe; if the tool is not installed it yields an empty string, so
 * the comparison fails instead of being skipped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash/hash.hpp"

namespace vb = vantiro::base;

namespace {

std::string hex(const std::array<std::uint8_t, 32>& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The input pattern of the published test vectors: byte i is i mod 251.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // 251 shares no factor with the block or chunk size, so neighbouring chunks differ: byte 1024
    // is 20, not 0. Mixed-up chunks would then change the digest.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

// b3sum's digest of `bytes`, written to a file first.
std::string b3sum(const std::vector<std::uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() / ("blake3-" + std::to_string(::getpid()));
    {
        // The inner scope closes the stream, flushing the data before b3sum opens the file.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string cmd = "b3sum --no-names " + path.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[128];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(Blake3, KnownDigests) {
    EXPECT_EQ(hex(vb::blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Lengths around the block (64), chunk (1024) and tree boundaries, checked
// against the b3sum tool.
TEST(Blake3, MatchesB3sumAcrossBoundaries) {
    for (std::size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5121, 8192, 8193,
                          16385, 31744, 102400}) {
        const auto input = pattern(n);
        EXPECT_EQ(hex(vb::blake3(input)), b3sum(input)) << n;
    }
}

TEST(Blake3, IncrementalEqualsOneShot) {
    const auto input = pattern(10000);
    // Some sizes do not divide 10000: pieces of 7 leave a last one of 4 bytes, which std::min
    // trims to fit.
    for (std::size_t piece : {1, 7, 64, 1000, 1024, 4096}) {
        vb::Blake3Hasher h;
        for (std::size_t at = 0; at < input.size(); at += piece)
            h.update(std::span(input.data() + at, std::min(piece, input.size() - at)));
        EXPECT_EQ(h.finalize(), vb::blake3(input)) << piece;
    }
}
