/*
 * Checks SharedText and SharedBytes, immutable payloads that copied handles share. Sharing is
 * observed through same_payload or equal data pointers, and content through views and comparisons.
 * The later tests copy and drop handles from several threads, then cover interning, where equal
 * texts resolve to one payload until a bound is reached. Interned payloads outlive their handles,
 * so those tests leave state behind for the rest of the process.
 */
#include "core/shared_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

namespace vantiro::core {
namespace {

TEST(SharedText, CopiesSharePayloadAndEmptyNeedsNoAllocation) {
    SharedText a("hello");
    SharedText b = a;
    // Equal addresses, not just equal text, show that the copy took no payload of its own.
    EXPECT_EQ(b.data(), a.data());
    EXPECT_TRUE(a.same_payload(b));
    EXPECT_EQ(std::string_view(b), "hello");
    // Index 5 is one past the last character, where the terminator must stand.
    EXPECT_EQ(b.c_str()[5], '\0');

    SharedText moved = std::move(b);
    EXPECT_EQ(moved.data(), a.data());
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    SharedText e1(""), e2;
    // An empty text built from a literal and a default-constructed one resolve to the same
    // payload.
    EXPECT_TRUE(e1.same_payload(e2));
    EXPECT_EQ(e1.size(), 0u);
    EXPECT_STREQ(e1.c_str(), "");
}

TEST(SharedText, TextsOfEveryShortLengthAreCopiedWhole) {
    // Distinct bytes, so that any byte copied to the wrong place shows.
    std::string source;
    // Yields the 40 consecutive characters from 'A' to 'h'.
    for (int i = 0; i < 40; ++i) source += static_cast<char>('A' + i);
    for (std::size_t n = 1; n <= source.size(); ++n) {
        // The view ends inside source, where the next byte is another letter for every n below 40,
        // so the terminator checked below has to be written by SharedText itself.
        const std::string_view text(source.data(), n);
        SharedText t(text);
        EXPECT_EQ(t.view(), text) << n;
        EXPECT_EQ(t.c_str()[n], '\0') << n;
    }
}

TEST(SharedText, OrderIsUnsignedBytewiseWithPrefixFirst) {
    struct Case {
        std::string a, b;
        std::strong_ordering want;
    };
    // The strings with an embedded zero are built with an explicit length of 3; from the bare
    // literal they would stop at the zero and compare equal as "a".
    const Case cases[] = {
        {"a", "b", std::strong_ordering::less},
        {"ab", "abc", std::strong_ordering::less},
        {"", "a", std::strong_ordering::less},
        {"abc", "abc", std::strong_ordering::equal},
        {"z", "\xc3\xa9", std::strong_ordering::less},  // 0x7a < 0xc3 unsigned
        {std::string("a\0b", 3), std::string("a\0a", 3), std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedText(c.a) <=> SharedText(c.b), c.want) << c.a << " vs " << c.b;
        // Comparing with a plain view must give the same order as comparing two handles.
        EXPECT_EQ(SharedText(c.a) <=> std::string_view(c.b), c.want) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(SharedText(std::string("a\0b", 3)).size(), 3u);
}

TEST(SharedBytes, HoldsArbitraryBytes) {
    const std::vector<std::uint8_t> raw{0x00, 0xff, 0x10};
    SharedBytes a(raw);
    SharedBytes b = a;
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b.data(), a.data());
    EXPECT_EQ(std::vector<std::uint8_t>(a.span().begin(), a.span().end()), raw);
    // As signed chars 0xff would be -1 and sort before 0x01, so this fails unless bytes compare as
    // unsigned.
    EXPECT_LT(SharedBytes::from_chars("\x01"), SharedBytes::from_chars("\xff"));
    EXPECT_TRUE(SharedBytes().empty());
}

TEST(SharedText, CopiesAndDropsFromManyThreads) {
    // Exercises the atomic count (meaningful under the sanitizer build).
    SharedText shared("payload shared across threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 10000; ++i) {
                // Each pass adds one reference and drops it at the end of the body, while the
                // outer handle keeps the payload alive throughout.
                SharedText copy = shared;
                ASSERT_EQ(copy.size(), shared.size());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared, std::string_view("payload shared across threads"));
}

TEST(SharedText, InternedTextsAreOnePayloadThatHandlesOnAnyThreadShare) {
    const SharedText a = SharedText::interned("interned key");
    // Built from a temporary string at another address, so the match has to come from the content.
    const SharedText b = SharedText::interned(std::string("interned key"));
    EXPECT_TRUE(a.same_payload(b));
    EXPECT_EQ(a, std::string_view("interned key"));
    EXPECT_EQ(a.c_str()[a.size()], '\0');
    // Ordinary construction does not consult the interned texts and makes its own payload even for
    // equal content.
    EXPECT_FALSE(a.same_payload(SharedText("interned key")));
    EXPECT_TRUE(SharedText::interned("").empty());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&a] {
            for (int i = 0; i < 10000; ++i) {
                SharedText copy = a;
                SharedText again = SharedText::interned("interned key");
                ASSERT_TRUE(again.same_payload(copy));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(a, std::string_view("interned key"));
}

TEST(SharedText, InternedTextsStayBoundedAndPastTheBoundAreOrdinary) {
    // Far more distinct texts than the bound holds: every one still reads
    // back whole, and past the bound they are no longer one payload each.
    std::vector<SharedText> kept;
    // Zero-padded to 60 characters, so the texts are all distinct and all of one length. The table
    // stays filled after this test, so a text first interned later in the same process may get an
    // ordinary payload.
    for (int i = 0; i < 40000; ++i) kept.push_back(SharedText::interned(fmt::format("{:060}", i)));
    for (int i = 0; i < 40000; ++i) ASSERT_EQ(kept[static_cast<std::size_t>(i)], fmt::format("{:060}", i));
    // Text 0 was interned while there was room and still resolves to the stored payload. Text
    // 39999 came past the bound, so interning it again makes a separate one.
    EXPECT_TRUE(SharedText::interned(fmt::format("{:060}", 0)).same_payload(kept.front()));
    EXPECT_FALSE(SharedText::interned(fmt::format("{:060}", 39999)).same_payload(kept.back()));
    // Handles to texts interned before the bound still count nothing and
    // free nothing when the last of them goes.
    const char* first = kept.front().data();
    kept.clear();
    const SharedText again = SharedText::interned(fmt::format("{:060}", 0));
    // The raw pointer is only compared, never read. The same address after every handle was
    // cleared shows that the payload stayed in place.
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again, fmt::format("{:060}", 0));
}

}  // namespace
}  // namespace vantiro::core
