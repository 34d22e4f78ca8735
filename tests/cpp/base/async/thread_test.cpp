/*
 * Checks which texts are accepted as a minimum stack size and that a started thread sees its full
 * name.
 */
#include "base/async/thread.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace va = vantiro::async;

TEST(MinStackSetting, Parse) {
    struct Case {
        const char* text;
        std::optional<std::size_t> expected;
    };
    // One leading plus sign is allowed. The largest 64-bit value, 2^64 - 1, passes, and one more
    // is refused instead of wrapping to 0.
    const Case cases[] = {
        {"1048576", 1048576},
        {"+65536", 65536},
        {"0", 0},
        {"18446744073709551615", std::size_t{18446744073709551615ull}},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"64k", std::nullopt},
        {" 64", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64
    };
    for (const auto& c : cases) {
        EXPECT_EQ(va::parse_min_stack(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(Thread, RunsNamedAndJoins) {
    std::string seen;
    auto t = va::Thread::start("vantiro-a-long-thread-name", [&] { seen = std::string(va::current_thread_name()); });
    ASSERT_TRUE(t.has_value()) << t.error();
    // Joining first makes `seen` readable here without a lock. The name is 26 characters, beyond
    // the 15 that Linux keeps for a thread.
    t->join();
    EXPECT_EQ(seen, "vantiro-a-long-thread-name");
    EXPECT_EQ(va::current_thread_name(), "");
}
