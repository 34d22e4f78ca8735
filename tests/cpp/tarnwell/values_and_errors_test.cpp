// Value binding, the JSON fallback's rows, the monitor's sampling rule, the
// leak detector (with an injected clock) and the errors' texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/diag/capture.hpp"
#include "base/metrics/registry.hpp"
#include "base/sql/row.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/leak_detector.hpp"
#include "tarnwell/metrics.hpp"
#include "tarnwell/pool_monitor.hpp"
#include "tarnwell/value_binding.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;

namespace {

TEST(Binding, FloatsFollowTheCastHint) {
    using H = std::optional<CastHint>;
    struct Case {
        double in;
        H hint;
        sql::SqlValue out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Conversion to an integer drops the fraction towards zero, so -3.9 gives -3. Values outside
    // the hinted width stop at its limit: 1e12 becomes 2147483647 for Int4 and -1e6 becomes -32768
    // for Int2. NaN becomes 0. The result is held as a 64-bit integer whatever the width. Float4
    // rounds to single precision and widens again, so 0.1 no longer equals the double 0.1.
    const std::vector<Case> cases = {
        {3.9, CastHint::Int4, std::int64_t{3}},
        {-3.9, CastHint::Int4, std::int64_t{-3}},
        {1e12, CastHint::Int4, std::int64_t{2147483647}},
        {nan, CastHint::Int4, std::int64_t{0}},
        {-1e6, CastHint::Int2, std::int64_t{-32768}},
        {1e6, CastHint::Int2, std::int64_t{32767}},
        {1e30, CastHint::Int8, std::numeric_limits<std::int64_t>::max()},
        {0.1, CastHint::Float4, static_cast<double>(0.1f)},
        {0.1, CastHint::Float8, 0.1},
        {0.1, H(), 0.1},
    };
    for (const auto& c : cases) EXPECT_EQ(bind_typed_value(core::Value(c.in), c.hint), c.out) << c.in;
    // The hint reshapes floats; an integer stays an integer even under Float8, and null and text
    // likewise pass through unchanged.
    EXPECT_EQ(bind_typed_value(core::Value(5), CastHint::Float8), sql::SqlValue(std::int64_t{5}));
    EXPECT_EQ(bind_typed_value(core::Value(), CastHint::Int4), sql::SqlValue(sql::Null{}));
    EXPECT_EQ(bind_typed_value(core::Value("x"), CastHint::Uuid), sql::SqlValue(std::string("x")));
    // Three values, a hint only for $1: the others bind without one.
    auto binds = bind_with_cast_hints("SELECT $1::int4, $2, $3", {core::Value(1.7), core::Value(2.5), core::Value(3.5)});
    // The first value is truncated from 1.7 to 1 by its int4 cast, while 2.5 and 3.5 stay as
    // given. Hints go by placeholder number, and a shorter hint list must not drop the remaining
    // values.
    EXPECT_EQ(binds, (std::vector<sql::SqlValue>{std::int64_t{1}, 2.5, 3.5}));
}

// Builds the shape that the wrapper query selects: a single text column with the whole row as
// JSON.
sql::Row json_row(std::string text) {
    auto cols = std::make_shared<sql::Columns>();
    cols->names = {std::string(kRowJsonColumn)};
    return sql::Row(cols, {sql::SqlValue(std::move(text))});
}

TEST(JsonFallback, RowsAndErrors) {
    // The number for "a" is 2^64 - 1, beyond the largest signed 64-bit integer, so it is decoded
    // as a float, while -5 stays an integer. "1 day" remains plain text.
    auto ok = decode_row_json_fallback({json_row(R"({"a": 18446744073709551615, "b": -5, "c": "1 day", "d": [1]})")});
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE((*ok)[0].find("a")->is_float());
    EXPECT_EQ((*ok)[0].find("b")->as_int(), -5);
    EXPECT_EQ((*ok)[0].find("c")->as_string(), "1 day");
    EXPECT_TRUE((*ok)[0].find("d")->is_array());
    // Valid JSON is not enough: a row must be an object, because its keys become the column names.
    auto array = decode_row_json_fallback({json_row("[1]")});
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().to_string(), "query build error: issue #869 fallback: expected JSON object, got array");
    auto broken = decode_row_json_fallback({json_row("{")});
    ASSERT_FALSE(broken);
    // Comparing rfind at position 0 with 0 tests for a prefix. The parser's own detail follows it
    // and is left unchecked.
    EXPECT_EQ(broken.error().to_string().rfind("query build error: issue #869 fallback: failed to parse row JSON: ", 0), 0u);
    // The caller's statement becomes a subquery, so its alias can be passed to row_to_json as a
    // whole row.
    EXPECT_EQ(row_json_wrapper("SELECT 1"),
              "SELECT row_to_json(_869_sub)::text AS _tarnwell_869_row_json FROM (SELECT 1) _869_sub");
}

TEST(PoolMonitor, SamplingAndEventLevels) {
    struct Case {
        std::uint64_t open, idle;
        std::uint32_t max;
        double pct;
        const char* message;
    };
    // Utilization is (open - idle) / max in percent, and both thresholds are inclusive: 19 of 20
    // is exactly 95 and 16 of 20 exactly 80. With 4 open and 1 idle of 10 it is 30. Six open of 4
    // is capped at 100, and a maximum of 0 gives 0 instead of a division by zero.
    const std::vector<Case> cases = {
        {19, 0, 20, 95.0, "Pool utilization CRITICAL (>= 95%): near exhaustion"},
        {16, 0, 20, 80.0, "Pool utilization HIGH (>= 80%): consider increasing pool size"},
        {15, 0, 20, 75.0, "Pool metrics snapshot"},
        {4, 1, 10, 30.0, "Pool metrics snapshot"},
        {6, 0, 4, 100.0, "Pool utilization CRITICAL (>= 95%): near exhaustion"},
        {1, 3, 10, 0.0, "Pool metrics snapshot"},
        {3, 0, 0, 0.0, "Pool metrics snapshot"},
    };
    for (const auto& c : cases) {
        const PoolMetrics m = sample_pool_metrics(c.open, c.idle, c.max, 1);
        EXPECT_DOUBLE_EQ(m.utilization_pct, c.pct);
        // A new capture for each row makes the single event checked below the one this sample
        // logged.
        diag::ScopedCapture capture;
        log_pool_metrics(m);
        ASSERT_EQ(capture.size(), 1u);
        EXPECT_EQ(capture.events()[0].message, c.message);
        EXPECT_EQ(capture.events()[0].value("utilization_pct"), std::optional<std::string>(fmt::format("{:.1f}", c.pct)));
    }
    // The counts are unsigned, so 1 - 3 would wrap to a huge number; active stops at 0 instead.
    EXPECT_EQ(sample_pool_metrics(1, 3, 10, 1).active, 0u);
}

TEST(PoolMonitor, GaugesHoldTheRatioWithinZeroAndOne) {
    // The gauges are read back from the global registry, so it has to be installed before anything
    // is recorded.
    metrics::observability_init_global();
    auto registry = metrics::global_registry();
    // The percentage is divided by 100 and then held within bounds: 37.5 gives 0.375, 150 gives 1
    // and -5 gives 0. NaN becomes 0 too.
    for (const auto& [pct, ratio] : std::vector<std::pair<double, double>>{
             {37.5, 0.375}, {100.0, 1.0}, {150.0, 1.0}, {-5.0, 0.0}, {std::nan(""), 0.0}, {0.0, 0.0}}) {
        record_pool_gauges(3, 5, pct);
        EXPECT_EQ(registry->gauge_value("vantiro_pool_utilization_ratio", {}), ratio) << pct;
        EXPECT_EQ(registry->gauge_value("vantiro_pool_connections", {{"state", "active"}}), 3.0);
        EXPECT_EQ(registry->gauge_value("vantiro_pool_connections", {{"state", "idle"}}), 5.0);
    }
    // A wait measured across a clock step counts as none.
    const double before = registry->histogram_sum("vantiro_pool_acquire_wait_seconds", {});
    // Adding -3 seconds would lower the sum. The test compares it with the earlier reading, since
    // the shared registry may already hold waits.
    record_pool_acquire(-std::chrono::seconds(3), true);
    EXPECT_EQ(registry->histogram_sum("vantiro_pool_acquire_wait_seconds", {}), before);
}

TEST(LeakDetector, ThresholdWithAnInjectedClock) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    // The lambda holds its own shared pointer to the time, so the test moves the detector's clock
    // by changing the value, without sleeping.
    LeakDetector detector(std::chrono::seconds(30), [now] { return *now; });
    EXPECT_EQ(detector.checkout("a.py:1"), 1u);
    *now += std::chrono::milliseconds(100);
    EXPECT_EQ(detector.checkout("b.py:2"), 2u);
    *now += std::chrono::milliseconds(29'800);  // a: 29.9 s
    EXPECT_TRUE(detector.check_leaks().empty());
    *now += std::chrono::milliseconds(100);  // a: exactly 30 s
    // The threshold is inclusive: the first checkout is exactly 30 s old and is listed, while the
    // second, made 100 ms later, is at 29.9 s and is not.
    auto leaks = detector.check_leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].checkout_id, 1u);
    EXPECT_EQ(leaks[0].location, "a.py:1");
    {
        diag::ScopedCapture capture;
        *now += std::chrono::seconds(31);
        // Listing leaks does not remove them, so the first is reported again, now at 61 s,
        // together with the second at 60.9 s. One event for each leak and a closing total make
        // three.
        EXPECT_EQ(detector.report_leaks(), 2u);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].message, "Potential connection leak detected: connection held for 61s (threshold: 30s) at 'a.py:1'");
        EXPECT_EQ(events[2].message, "Total potential connection leaks detected");
        EXPECT_EQ(events[2].value("leak_count"), std::optional<std::string>("2"));
    }
    // Returning a checkout twice, or an id that was never issued, changes nothing: the second
    // checkout is still counted.
    detector.checkin(1);
    detector.checkin(1);
    detector.checkin(99);
    EXPECT_EQ(detector.active_count(), 1u);
    // A zero threshold reports every open checkout; ids stay unique across threads.
    LeakDetector zero(std::chrono::seconds(0));
    std::vector<std::thread> threads;
    // Four threads make 100 checkouts each. An id handed out twice could make one entry replace
    // another and leave fewer than 400.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { for (int k = 0; k < 100; ++k) zero.checkout("t"); });
    // The threads use the detector by reference, so they must finish before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(zero.check_leaks().size(), 400u);
    diag::ScopedCapture quiet;
    LeakDetector none(std::chrono::seconds(30));
    // With nothing to report, even the closing total is left out.
    EXPECT_EQ(none.report_leaks(), 0u);
    EXPECT_EQ(quiet.size(), 0u);
}

TEST(Errors, TextsOfTheVariants) {
    using K = TarnWellErrorKind;
    // The first field names the product and the rest are the missing parameters. With none given,
    // a placeholder takes the place of the list.
    EXPECT_EQ(TarnWellError::with_fields(K::ParameterizedProduct, {"p"}).to_string(),
              "product 'p' is Parameterized; missing required parameters: <no parameters supplied>");
    EXPECT_EQ(TarnWellError::with_fields(K::ParameterizedProduct, {"p", "a", "b"}).to_string(),
              "product 'p' is Parameterized; missing required parameters: a, b");
    // The four fields fill the text in order: the two parts of m.f, then the classification before
    // and after. Fragments are compared, so the wording around them may change.
    const auto lowered =
        TarnWellError::with_fields(K::DeploymentClassificationLowered, {"m", "f", "Sensitive", "Public"}).to_string();
    EXPECT_NE(lowered.find("policy entry for m.f would lower its effective classification from Sensitive to Public"),
              std::string::npos);
    EXPECT_NE(lowered.find("in which case Sensitive is the #481"), std::string::npos);
    EXPECT_EQ(TarnWellError::make(K::TransactionFinished).to_string(), "transaction already committed or rolled back");
    EXPECT_EQ(TarnWellError::make(K::ReservoirDenied).to_string(), "access denied");
    EXPECT_EQ(TarnWellError::make(K::DdlFailed, "boom").to_string(), "DDL failed: boom");
    // Driver errors appear redacted: the duplicate key's value is gone.
    sql::DatabaseErrorFields f;
    f.code = "23000";
    f.message = "Duplicate entry 'alice@example.com' for key 'email'";
    // The value must be gone from both texts, since debug output can reach logs as easily as the
    // message itself.
    const auto db = TarnWellError::database(sql::SqlError::database(f));
    EXPECT_EQ(db.to_string().rfind("database error: ", 0), 0u);
    EXPECT_EQ(db.to_string().find("alice@example.com"), std::string::npos) << db.to_string();
    EXPECT_EQ(db.debug().find("alice@example.com"), std::string::npos) << db.debug();
}

}  // namespace
