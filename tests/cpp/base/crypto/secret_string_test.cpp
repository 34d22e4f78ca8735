// The secret text wipes every buffer before its allocator gets it back: seen
// through an allocator that records what each released buffer held.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/secret_string.hpp"

namespace {

struct Release {
    std::size_t size;
    bool zeroed;
};
std::vector<Release>& releases() {
    static std::vector<Release> r;
    return r;
}

template <class T>
struct RecordingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    RecordingAllocator() = default;
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        releases().push_back({n, std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; })});
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const RecordingAllocator<U>&) const noexcept {
        return true;
    }
};

using Secret = vantiro::base::crypto::BasicSecretString<RecordingAllocator<char>>;

void expect_all_wiped(std::size_t at_least) {
    ASSERT_GE(releases().size(), at_least);
    for (const auto& r : releases()) EXPECT_TRUE(r.zeroed) << "a buffer of " << r.size << " bytes was released unwiped";
}

const std::string kLong(100, 'k');  // beyond any inline buffer

TEST(SecretString, EveryReleasedBufferIsWiped) {
    releases().clear();
    {
        Secret a(kLong);
        Secret b(a);                 // copy: a second buffer
        Secret c(std::move(b));      // move: the buffer changes hands
        Secret d;
        d = c;                       // copy-assign into an empty text
        d = Secret(kLong + kLong);   // move-assign replaces d's buffer
        EXPECT_EQ(a.view(), kLong);
        EXPECT_EQ(c.view(), kLong);
        EXPECT_EQ(d.view(), kLong + kLong);
        EXPECT_TRUE(b.empty());
        c.clear();
        EXPECT_TRUE(c.empty());
    }
    // a, the copy held by c, d's first and second buffers.
    expect_all_wiped(4);
}

TEST(SecretString, InlineTextsAreWipedInPlace) {
    // A short text lives inside the object: its bytes are zero once cleared
    // or moved from, with no allocation to see.
    Secret s("short");
    const char* inline_bytes = s.view().data();
    Secret moved(std::move(s));
    EXPECT_EQ(moved.view(), "short");
    EXPECT_TRUE(std::all_of(inline_bytes, inline_bytes + 5, [](char c) { return c == 0; }));
}

}  // namespace
