// Retry policies: the stored JSON text, the back-off tables and the decision.
#include <gtest/gtest.h>

#include "core/stores/task_queue/retry_policy.hpp"

namespace vantiro::core {
namespace {

base::Duration secs(std::uint64_t s, std::uint32_t n = 0) { return {s, n}; }
// The product is formed in 128 bits, so a large number of milliseconds cannot overflow on its way
// to nanoseconds.
base::Duration millis(std::uint64_t ms) { return base::Duration::from_nanos(static_cast<unsigned __int128>(ms) * 1'000'000u); }

TEST(RetryPolicy, StoredTextRoundTrips) {
    const std::string text =
        R"({"max_retries":3,"backoff":{"kind":"exponential","base":{"secs":2,"nanos":0},"cap":{"secs":60,"nanos":0}},"retry_on":{"kind":"any"}})";
    auto p = RetryPolicy::deserialize(text);
    ASSERT_TRUE(p) << p.error();
    // Writing the policy back must give the same bytes, which fixes the order of the members in
    // stored rows.
    EXPECT_EQ(p->serialize(), text);
    // Reading does not depend on that order, not even on the kind coming first in the back-off.
    auto reordered = RetryPolicy::deserialize(
        R"({"retry_on":{"kind":"any"},"backoff":{"cap":{"secs":60,"nanos":0},"base":{"secs":2,"nanos":0},"kind":"exponential"},"max_retries":3})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, *p);
    // The first limit is one past the largest unsigned 32-bit value, the second is not a whole
    // number, and the third text has no retry_on.
    for (const char* bad : {R"({"max_retries":4294967296,"backoff":{"kind":"fixed","delay":[1,0]},"retry_on":{"kind":"any"}})",
                            R"({"max_retries":1.5,"backoff":{"kind":"fixed","delay":[1,0]},"retry_on":{"kind":"any"}})",
                            R"({"max_retries":1,"backoff":{"kind":"fixed","delay":[1,0]}})"}) {
        auto r = RetryPolicy::deserialize(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
}

TEST(RetryPolicy, BackoffTables) {
    // The exponential delay doubles from its base and the linear one adds its step, each up to a
    // cap. Attempt 5 gives 2 * 16 = 32 seconds, attempt 6 would give 64 and is cut to 60; the
    // linear delay for attempt 3 would be 15 and is cut to 12.
    const Backoff exp{backoff::Exponential{secs(2), secs(60)}};
    const Backoff lin{backoff::Linear{secs(5), secs(12)}};
    struct Row {
        std::uint32_t attempt;
        std::uint64_t exponential, linear;
    } rows[] = {{1, 2, 5}, {2, 4, 10}, {3, 8, 12}, {5, 32, 12}, {6, 60, 12}};
    for (const Row& r : rows) {
        EXPECT_EQ(exp.delay_for_attempt(r.attempt), secs(r.exponential)) << r.attempt;
        EXPECT_EQ(lin.delay_for_attempt(r.attempt), secs(r.linear)) << r.attempt;
    }
    const Backoff fine{backoff::Exponential{millis(100), secs(5)}};
    const base::Duration expected[] = {millis(100), millis(200), millis(400), millis(800),
                                       millis(1600), millis(3200), secs(5), secs(5)};
    // Attempt 6 gives 100 * 32 = 3200 milliseconds; attempt 7 would give 6400 and stops at the
    // 5-second cap.
    for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(fine.delay_for_attempt(n), expected[n - 1]) << n;
    // The shift stops at 31.
    EXPECT_EQ((Backoff{backoff::Exponential{secs(1), secs(10'000'000'000)}}.delay_for_attempt(40)), secs(2147483648));
    // Attempts count from 1, so attempt 0 has no delay, even with a fixed back-off.
    EXPECT_EQ((Backoff{backoff::Fixed{secs(1)}}.delay_for_attempt(0)), secs(0));
    EXPECT_EQ((Backoff{backoff::Fixed{secs(1, 500'000'000)}}.delay_for_attempt(9)), secs(1, 500'000'000));
}

TEST(RetryPolicy, Decisions) {
    const RetryPolicy any{3, {backoff::Fixed{secs(1)}}, {retry_filter::Any{}}};
    // The argument is the attempt that just failed, so with three retries attempt 3 may be
    // repeated and attempt 4 may not.
    EXPECT_TRUE(any.allows_retry(1, "x"));
    EXPECT_TRUE(any.allows_retry(3, "x"));
    EXPECT_FALSE(any.allows_retry(4, "x"));
    EXPECT_FALSE((RetryPolicy{0, {backoff::Fixed{}}, {retry_filter::Any{}}}.allows_retry(1, "x")));
    EXPECT_FALSE((RetryPolicy{9, {backoff::Fixed{}}, {retry_filter::Never{}}}.allows_retry(1, "x")));
    // The search is case-sensitive, and an empty needle matches any text, even an empty one.
    const RetryFilter needle{retry_filter::OnSubstring{"timeout"}};
    EXPECT_TRUE(needle.matches("read timeout"));
    EXPECT_FALSE(needle.matches("read Timeout"));
    EXPECT_TRUE((RetryFilter{retry_filter::OnSubstring{""}}.matches("")));
}

}  // namespace
}  // namespace vantiro::core
