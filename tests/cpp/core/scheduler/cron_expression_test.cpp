/*
 * Exercises six-field cron expressions, seconds first, from parsing through to computing the next
 * run time. Text goes through CronExpression::parse, and the result is checked from three sides:
 * the value set held by a field, whether given time parts match, and the first matching second
 * strictly after a UTC timestamp. Valid expressions go through a helper that unwraps the parse
 * result, while rejected ones call parse directly so the error can be compared. The tests share no
 * state, so they can run in any order.
 */
#include "core/scheduler/cron_expression.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/time/date_time.hpp"
#include "base/time/time_text.hpp"

namespace vantiro::core {
namespace {

using F = CronExpression::Field;
using Set = std::vector<std::uint32_t>;

// Both ends are inclusive, and hi appears only when a step lands on it: range(0, 55, 5) gives the
// twelve values 0, 5, ... 55. If lo is above hi the set is empty. The step must not be 0, or the
// loop would never pass hi.
Set range(std::uint32_t lo, std::uint32_t hi, std::uint32_t step = 1) {
    Set out;
    for (std::uint32_t v = lo; v <= hi; v += step) out.push_back(v);
    return out;
}

// For expressions that must be valid. A parse failure is reported with its text and then ends the
// whole test process, so rejected input has to call parse itself.
CronExpression parsed(const std::string& text) {
    auto cron = CronExpression::parse(text);
    EXPECT_TRUE(cron) << text << ": " << (cron ? "" : cron.error().to_string());
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
    // Aborting keeps the dereference below from touching a failed result.
    if (!cron) std::abort();
    return *cron;
}

TEST(CronExpression, FieldForms) {
    struct Case {
        std::string text;
        F field;
        Set values;
    } cases[] = {
        {"0 */5 * * * *", F::Second, {0}},
        {"0 */5 * * * *", F::Minute, range(0, 55, 5)},
        {"0 */5 * * * *", F::Hour, range(0, 23)},
        {"0 */5 * * * *", F::DayOfMonth, range(1, 31)},
        {"0 */5 * * * *", F::Month, range(1, 12)},
        {"0 */5 * * * *", F::DayOfWeek, range(0, 6)},
        {"0 0 9 * * mon-fri", F::DayOfWeek, {1, 2, 3, 4, 5}},
        {"0 0 9 * * MON-Fri", F::DayOfWeek, {1, 2, 3, 4, 5}},
        {"0 0 9 * * 1-5,3", F::DayOfWeek, {1, 2, 3, 4, 5}},
        {"0 0 9 * * sun,SAT", F::DayOfWeek, {0, 6}},
        {"+5 * * * * *", F::Second, {5}},
        {"5-3 * * * * *", F::Second, {}},
        {"5-3,7 * * * * *", F::Second, {7}},
        {"1-5-9 * * * * *", F::Second, {1, 2, 3, 4, 5}},
        {"* mon * * * *", F::Minute, {1}},
        {"3,1,2,1 * * * * *", F::Second, {1, 2, 3}},
        {"*/+15 * * * * *", F::Second, {0, 15, 30, 45}},
        {"0 0 0 */10 * *", F::DayOfMonth, {1, 11, 21, 31}},
        {"0 0 0 * */5 *", F::Month, {1, 6, 11}},
        {"0 0 0 * */13 *", F::Month, {1}},
        {"0 0 0 * * */4294967295", F::DayOfWeek, {0}},
        {"  \t0\u00a0 0 0\n* *  *  ", F::Second, {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.text).values(c.field), c.values) << c.text;
    }
}

// Several rows pin the order of the checks. In "x-70" the bad start is reported before the end
// that is out of range, and "sun" as day of month becomes 0 before the range check rejects it.
// 4294967295 still fits in 32 bits and fails on range, while one more is an invalid value.
TEST(CronExpression, ParseErrors) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"0 0 9 * *", "expected 6 fields, got 5"},
        {"", "expected 6 fields, got 0"},
        {" \t ", "expected 6 fields, got 0"},
        {"0 0 9 * * * 2024", "expected 6 fields, got 7"},
        {"60 * * * * *", "value 60 out of range [0, 59]"},
        {"0 0 0 0 * *", "value 0 out of range [1, 31]"},
        {"0 0 0 * * 7", "value 7 out of range [0, 6]"},
        {"0 0 24 * * *", "value 24 out of range [0, 23]"},
        {"0 0 0 * 13 *", "value 13 out of range [1, 12]"},
        {"0 0 0 sun * *", "value 0 out of range [1, 31]"},
        {"0 0 0 * jan *", "invalid value: jan"},
        {"*/0 * * * * *", "step cannot be 0"},
        {"*/x * * * * *", "invalid step: */x"},
        {"*/ * * * * *", "invalid step: */"},
        {"*/+ * * * * *", "invalid step: */+"},
        {"*/-5 * * * * *", "invalid step: */-5"},
        {"*/4294967296 * * * * *", "invalid step: */4294967296"},
        {"1,,2 * * * * *", "invalid value: "},
        {"5, * * * * *", "invalid value: "},
        {"-5 * * * * *", "invalid value: "},
        {"5- * * * * *", "invalid value: "},
        {"5-x * * * * *", "invalid value: x"},
        {"x-70 * * * * *", "invalid value: x"},
        {"5-70 * * * * *", "value 70 out of range [0, 59]"},
        {"0 0 0 * * sunday", "invalid value: sunday"},
        {"0 0 0 * * Sunday", "invalid value: Sunday"},
        {"1-10/2 * * * * *", "invalid value: 10/2"},
        {"5/15 * * * * *", "invalid value: 5/15"},
        {"++5 * * * * *", "invalid value: ++5"},
        {"+ * * * * *", "invalid value: +"},
        {"4294967296 * * * * *", "invalid value: 4294967296"},
        {"4294967295 * * * * *", "value 4294967295 out of range [0, 59]"},
        {"? * * * * *", "invalid value: ?"},
        {"0 0 0 L * *", "invalid value: L"},
        {"0 0 0 * * 5#3", "invalid value: 5#3"},
        // The first failing field decides.
        {"60 99 * * * *", "value 60 out of range [0, 59]"},
        {"* 99 x * * *", "value 99 out of range [0, 59]"},
    };
    for (const auto& c : cases) {
        auto cron = CronExpression::parse(c.text);
        // Stops here on an unexpected success, since error() below needs a failed result.
        ASSERT_FALSE(cron) << c.text;
        EXPECT_EQ(cron.error(), SchedulerError::invalid_cron(c.message)) << c.text;
        EXPECT_EQ(cron.error().to_string(), std::string("invalid cron expression: ") + c.message);
    }
}

// Arguments follow the field order: second, minute, hour, day of month, month, day of week. No
// year is passed, so the weekday comes from the caller.
TEST(CronExpression, Matches) {
    const auto every5 = parsed("0 */5 * * * *");
    EXPECT_TRUE(every5.matches(0, 5, 12, 15, 6, 3));
    EXPECT_FALSE(every5.matches(1, 5, 12, 15, 6, 3));
    EXPECT_FALSE(every5.matches(0, 5, 12, 15, 13, 3));  // month 13
    EXPECT_FALSE(every5.matches(0, 5, 12, 0, 6, 3));    // day 0
    EXPECT_FALSE(every5.matches(0, 60, 12, 15, 6, 3));

    // Day of month and day of week combine with AND.
    const auto friday13 = parsed("0 0 0 13 * fri");
    EXPECT_TRUE(friday13.matches(0, 0, 0, 13, 9, 5));
    EXPECT_FALSE(friday13.matches(0, 0, 0, 13, 9, 4));
    EXPECT_FALSE(friday13.matches(0, 0, 0, 14, 9, 5));

    // An empty set never matches.
    const auto reversed = parsed("5-3 * * * * *");
    for (std::uint32_t s = 0; s < 60; ++s) EXPECT_FALSE(reversed.matches(s, 0, 0, 1, 1, 0));
    const auto partly = parsed("5-3,7 * * * * *");
    // The empty part 5-3 does not void the rest of the list, so 7 still matches.
    EXPECT_TRUE(partly.matches(7, 0, 0, 1, 1, 0));
    EXPECT_FALSE(partly.matches(5, 0, 0, 1, 1, 0));
}

// On a parse failure the test is marked failed but carries on with 0, the Unix epoch.
std::int64_t secs(const char* text) {
    auto t = base::DateTime::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t ? t->secs : 0;
}

// Some rows need a long search: 29 February next falls on a Monday in 2044, twenty years after the
// start. The 1969 rows start from negative seconds, where date and weekday must still come out
// right.
TEST(CronExpression, NextAfterCrossesMonthYearAndLeapDays) {
    struct Case {
        const char* cron;
        const char* after;
        const char* next;
    } cases[] = {
        {"* * * * * *", "2024-05-05T10:20:30Z", "2024-05-05T10:20:31Z"},  // strictly after
        {"30 * * * * *", "2024-05-05T10:20:30Z", "2024-05-05T10:21:30Z"},
        {"0 0 10 * * *", "2024-05-05T11:00:00Z", "2024-05-06T10:00:00Z"},  // earlier hour: next day
        {"15 45 10 * * *", "2024-05-05T10:44:59Z", "2024-05-05T10:45:15Z"},
        {"0 0 0 1 * *", "2024-01-31T12:00:00Z", "2024-02-01T00:00:00Z"},
        {"0 0 0 31 * *", "2024-04-15T00:00:00Z", "2024-05-31T00:00:00Z"},  // skips 30-day months
        {"0 0 0 * * *", "2023-12-31T23:59:59Z", "2024-01-01T00:00:00Z"},
        {"59 59 23 31 12 *", "2024-12-31T23:59:59Z", "2025-12-31T23:59:59Z"},
        {"0 0 12 29 2 *", "2023-03-01T00:00:00Z", "2024-02-29T12:00:00Z"},
        {"0 0 12 29 2 *", "2024-02-29T12:00:00Z", "2028-02-29T12:00:00Z"},
        {"0 0 12 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T12:00:00Z"},  // 2100 is no leap year
        {"0 0 0 * 2 *", "2023-02-28T00:00:00Z", "2024-02-01T00:00:00Z"},
        {"0 0 0 29 2 mon", "2024-03-01T00:00:00Z", "2044-02-29T00:00:00Z"},
        {"0 0 0 13 * fri", "2024-01-01T00:00:00Z", "2024-09-13T00:00:00Z"},
        {"0 0 0 13 * fri", "2024-09-13T00:00:00Z", "2024-12-13T00:00:00Z"},
        {"0 0 0 1 1 *", "1969-06-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"0 0 0 * * sun", "1969-12-31T00:00:00Z", "1970-01-04T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto next = parsed(c.cron).next_after(secs(c.after));
        ASSERT_TRUE(next) << c.cron << " after " << c.after;
        EXPECT_EQ(base::format_utc_iso8601_seconds(*next), c.next) << c.cron << " after " << c.after;
    }
}

// These expressions parse without error, yet no date can satisfy them: the day is missing from the
// chosen months, or a reversed range left a field empty. The search has to end and return nullopt.
TEST(CronExpression, NextAfterNeverForImpossibleExpressions) {
    const std::int64_t now = secs("2024-05-05T10:20:30Z");
    for (const char* text : {"0 0 0 30 2 *", "0 0 0 31 4,6,9,11 *", "5-3 * * * * *", "0 0 0 * * 6-5"}) {
        EXPECT_EQ(parsed(text).next_after(now), std::nullopt) << text;
    }
    // Nothing beyond the last representable second.
    const auto every = parsed("* * * * * *");
    // A strictly later second would be max + 1, which does not fit in 64 bits. Starting one second
    // earlier, the maximum itself is still a valid answer.
    EXPECT_EQ(every.next_after(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(every.next_after(std::numeric_limits<std::int64_t>::max() - 1),
              std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vantiro::core
