/*
 * Checks random bytes from the OS and the ids built on them. Generated ids must carry the version
 * 4 and variant bits, survive a round trip through text, and stay distinct within a thread, across
 * threads and across a fork. Fixed byte patterns then pin down the text layout, the strict
 * parser's accepted form and the ordering.
 */
#include "base/hash/hash.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vb = vantiro::base;

TEST(OsRandom, FillsBuffers) {
    for (std::size_t len : {0u, 1u, 16u, 300u, 100000u}) {
        std::vector<std::uint8_t> a(len), b(len);
        vb::os_random(a);
        vb::os_random(b);
        // Empty buffers are equal by definition and two single random bytes match once in 256
        // draws, so only longer buffers can be compared without chance failures.
        if (len >= 16) {
            EXPECT_NE(a, b) << len;
        }
    }
}

TEST(Uuid, V4SetsVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const vb::Uuid u = vb::Uuid::v4();
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        // The mask keeps the top two bits, which must be 10, so byte 8 lies in 0x80 to 0xbf and
        // its first hex digit, s[19] below, is 8, 9, a or b.
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
        const std::string s = u.to_string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_TRUE(seen.insert(s).second);
        vb::Uuid back;
        ASSERT_TRUE(vb::Uuid::parse(s, back));
        EXPECT_EQ(back, u);
    }
}

// Ids are drawn from per-thread blocks of OS bytes: many blocks' worth on
// several threads at once must still never repeat, nor lose their version
// and variant bits.
TEST(Uuid, V4UniqueAcrossThreadsAndBlocks) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // Sized before the threads start, so each one appends only to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<vb::Uuid>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(vb::Uuid::v4());
        });
    for (auto& th : threads) th.join();
    std::set<vb::Uuid> all;
    for (const auto& ids : drawn)
        for (const vb::Uuid& u : ids) {
            EXPECT_EQ(u.bytes[6] >> 4, 4);
            EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
            EXPECT_NE(u, vb::Uuid{});
            all.insert(u);
        }
    // The set folds duplicates together, so a single repeat among the 8 * 5000 = 40000 ids makes
    // it smaller.
    EXPECT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
}

// A forked child starts with a copy of the parent's memory: its ids must not
// be the ones the parent goes on to make.
TEST(Uuid, V4ForkedChildDoesNotRepeatParent) {
    constexpr int kIds = 200;  // more than a block's worth
    (void)vb::Uuid::v4();      // the parent holds a partly used block
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        for (int i = 0; i < kIds; ++i) {
            const vb::Uuid u = vb::Uuid::v4();
            // The child leaves through _exit, so it neither runs the exit handlers nor flushes the
            // stdio buffers it inherited from the test process.
            if (::write(fds[1], u.bytes.data(), u.bytes.size()) != 16) ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<vb::Uuid> parent;
    // Drawn after the fork, so parent and child both go on from the same copied state.
    for (int i = 0; i < kIds; ++i) parent.push_back(vb::Uuid::v4());
    std::vector<vb::Uuid> theirs;
    vb::Uuid u;
    std::size_t got = 0;
    while (true) {
        // A read may return fewer than 16 bytes; got keeps the offset so the next read completes
        // the same id.
        const ssize_t n = ::read(fds[0], u.bytes.data() + got, u.bytes.size() - got);
        // End of file comes only once every write end is closed, which is why the parent closes
        // its own copy before this loop.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == u.bytes.size()) {
            theirs.push_back(u);
            got = 0;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(theirs.size(), std::size_t{kIds});
    std::set<vb::Uuid> all(parent.begin(), parent.end());
    all.insert(theirs.begin(), theirs.end());
    EXPECT_EQ(all.size(), std::size_t{2 * kIds}) << "the child repeated ids of its parent";
}

TEST(Uuid, ToStringLayout) {
    vb::Uuid u;
    // Multiplying by 17 doubles the hex digit: i = 10 gives 170, or 0xaa, so each byte's place
    // shows in the text.
    for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(u.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(vb::Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;
    };
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true, "00112233-4455-6677-8899-aabbccddeeff"},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true, "00112233-4455-6677-8899-aabbccddeeff"},
        {"F47AC10B-58cc-4372-A567-0e02b2c3d479", true, "f47ac10b-58cc-4372-a567-0e02b2c3d479"},
        {"", false, nullptr},
        {"00112233445566778899aabbccddeeff", false, nullptr},          // simple form
        {"{00112233-4455-6677-8899-aabbccddeeff}", false, nullptr},    // braced form
        {"00112233-4455-6677-8899-aabbccddeef", false, nullptr},       // short
        {"00112233-4455-6677-8899-aabbccddeeff0", false, nullptr},     // long
        {"0011223-34455-6677-8899-aabbccddeeff", false, nullptr},      // hyphen misplaced
        {"00112233-4455-6677-8899_aabbccddeeff", false, nullptr},
        {"0011223g-4455-6677-8899-aabbccddeeff", false, nullptr},
        {"00112233-4455-6677-8899-aabbccddee f", false, nullptr},
        {"+0112233-4455-6677-8899-aabbccddeeff", false, nullptr},
    };
    for (const auto& c : cases) {
        vb::Uuid u;
        // A non-zero filler makes a write by a failed parse visible: the first byte of most
        // rejected texts would turn 0x5a into 0x00.
        u.bytes.fill(0x5a);
        EXPECT_EQ(vb::Uuid::parse(c.text, u), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(u.to_string(), c.canonical);
        } else {
            EXPECT_EQ(u.bytes[0], 0x5a) << "failed parse must leave the output alone";
        }
    }
}

TEST(Uuid, Ordering) {
    vb::Uuid a, b;
    // Only the last byte differs, so the comparison has to reach the end of the array.
    b.bytes[15] = 1;
    EXPECT_LT(a, b);
    EXPECT_NE(a, b);
}
