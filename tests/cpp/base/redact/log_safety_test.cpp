#include "base/redact/log_safety.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/hash/hash.hpp"

using namespace vantiro;

namespace {

// Expected values from Python's hashlib.blake2b(text.encode(), digest_size=4).
TEST(LogSafety, FingerprintIsFourByteBlake2b) {
    const struct {
        std::string text;
        const char* fingerprint;
    } cases[] = {
        {"", "00000000"},
        {"a", "ca234c55"},
        {"hello world", "279e2877"},
        {std::string(128, 'x'), "b0c663e3"},  // exactly one block
        {std::string(129, 'y'), "51213190"},  // spills into a second block
        {"\xc3\xa9\xe4\xb8\xad\xe6\x96\x87", "2113b982"},
        {"\xe2\x80\xae" "abc", "50e8a752"},
        {std::string(300, 'z'), "549aa608"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact::log_safe_fingerprint(c.text), c.fingerprint) << c.text.size();
}

TEST(LogSafety, FullLengthDigestMatchesTheReference) {
    const std::string abc = "abc";
    const auto digest = base::blake2b(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()), 64);
    std::string hex;
    for (auto b : digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex,
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
              "dbf1925ab92386edd4009923");
}

TEST(LogSafety, DisplayIsVerbatimOnlyForShortHarmlessText) {
    const struct {
        std::string text;
        bool verbatim;
    } cases[] = {
        {"", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"line\nfeed", false},
        {"tab\there", false},
        {"next\xc2\x85line", false},          // U+0085
        {"rtl\xe2\x80\xaeoverride", false},   // U+202E
        {"iso\xe2\x81\xa6late", false},       // U+2066
        {"sep\xe2\x80\xa8", false},           // U+2028
        {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", true},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        const auto shown = fmt::format("{}", redact::LogSafeText(c.text));
        if (c.verbatim) {
            EXPECT_EQ(shown, c.text);
        } else {
            EXPECT_EQ(shown, fmt::format("<unsafe:len={}+fp={}>", c.text.size(), redact::log_safe_fingerprint(c.text)));
        }
    }
}

}  // namespace
