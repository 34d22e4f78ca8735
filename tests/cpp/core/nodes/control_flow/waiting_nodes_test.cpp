// WaitNode and RetryNode: delay arithmetic, configuration, and executions
// with small real waits. No timing is asserted; whether an execution sets a
// timer at all is seen by running it with its cancellation already requested.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_flow_test_support.hpp"

namespace vantiro::core {
namespace {

using nodes::clamp_delay_ms;
using nodes::kMaxDelayMs;
using nodes::plan_retry;
using nodes::read_retry_settings;
using nodes::read_wait_delay;
using nodes::retry_attempt;
using nodes::retry_backoff_ms;
using nodes::RetrySettings;
using nodes::saturate_delay_ms;
using nodes::wait_delay_ms;
using vantiro::testing::make_node;
using vantiro::testing::run_node;
using vantiro::testing::run_node_cancelled;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A signed copy of the limit, because the `duration_ms` values and the argument of clamp_delay_ms
// are signed. The tests also add 1 to it to step just past the limit.
const auto kMaxDelayInteger = static_cast<std::int64_t>(kMaxDelayMs);

// A node that waits on an already expired timer: the cancelled runner must
// abandon it, or the no-timer checks below would prove nothing.
class ExpiredTimerNode final : public Node {
public:
    std::string_view type_name() const override { return "ExpiredTimerNode"; }
    // Both port lists are the same empty vector; the runner calls execute directly and needs no
    // declared ports.
    const std::vector<ParamDef>& input_params() const override { return ports_; }
    const std::vector<ParamDef>& output_params() const override { return ports_; }
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        // A zero duration has expired by the time it is awaited, which is the hardest case for the
        // runner: the node must be abandoned even though there is nothing left to wait for.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(0));
        // The pending cancellation ends the coroutine at this await with an exception, so the
        // return below is not reached in the cancelled runner.
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return inputs;
    }

private:
    std::vector<ParamDef> ports_;
};

TEST(WaitingNodes, CancelledRunnerAbandonsAnyTimer) {
    // Establishes what the later checks rest on: an empty optional means the node awaited a timer,
    // and a filled one means it did not.
    EXPECT_FALSE(run_node_cancelled(ExpiredTimerNode{}, {}).has_value());
}

// ---- Delay arithmetic ------------------------------------------------------

TEST(Delays, ClampCountsIntoTheTimersRange) {
    // Signed counts go in and unsigned delays come out. A negative count must become 0 rather than
    // convert to a huge unsigned number, and the limit is tested at its exact value and one above
    // it.
    const struct {
        std::int64_t ms;
        std::uint64_t delay;
    } rows[] = {
        {0, 0},
        {5, 5},
        {-1, 0},
        {kInt64Min, 0},
        {kMaxDelayInteger, kMaxDelayMs},
        {kMaxDelayInteger + 1, kMaxDelayMs},
        {kInt64Max, kMaxDelayMs},
    };
    for (const auto& row : rows) EXPECT_EQ(clamp_delay_ms(row.ms), row.delay) << row.ms;
    // The longest delay still fits the timer's clock.
    EXPECT_LE(std::chrono::milliseconds(kMaxDelayInteger), std::chrono::steady_clock::duration::max());
}

TEST(Delays, SaturateComputedDelays) {
    // Converting a NaN, an infinity or an out-of-range double to an integer is undefined in C++,
    // so these values have to be settled before any cast. 2^64 is the first whole number that no
    // longer fits 64 unsigned bits. The last row covers the limit itself, which may be rounded
    // when it becomes a double.
    const struct {
        double ms;
        std::uint64_t delay;
    } rows[] = {
        {0.0, 0},
        {0.5, 0},
        {1.0, 1},
        {199.9, 199},  // truncated toward zero
        {-5.0, 0},
        {-kInf, 0},
        {kNaN, 0},
        {kInf, kMaxDelayMs},
        {1e300, kMaxDelayMs},
        {18446744073709551616.0, kMaxDelayMs},  // 2^64
        {static_cast<double>(kMaxDelayMs), kMaxDelayMs},
    };
    for (const auto& row : rows) EXPECT_EQ(saturate_delay_ms(row.ms), row.delay) << row.ms;
}

// ---- WaitNode --------------------------------------------------------------

TEST(WaitNode, ConfiguredAndGivenDelays) {
    // Configuration: an Integer duration_ms, else the factory's default.
    EXPECT_EQ(read_wait_delay({}, 1000), 1000u);
    // A configured Integer wins over the default passed as second argument: 50, not 1000.
    EXPECT_EQ(read_wait_delay({{"duration_ms", 50}}, 1000), 50u);
    // A Float is ignored even when it is a whole number, so the default stays.
    EXPECT_EQ(read_wait_delay({{"duration_ms", 50.0}}, 1000), 1000u);
    // A negative Integer is still a valid setting. It is clamped to 0 and does not bring the
    // default of 1000 back.
    EXPECT_EQ(read_wait_delay({{"duration_ms", -5}}, 1000), 0u);
    EXPECT_EQ(read_wait_delay({{"duration_ms", kInt64Max}}, 1000), kMaxDelayMs);

    // Input: an Integer duration_ms overrides the configured delay.
    EXPECT_EQ(wait_delay_ms({}, 50), 50u);
    EXPECT_EQ(wait_delay_ms({{"duration_ms", 10}}, 50), 10u);
    // An input of the wrong kind is not an error; the node keeps its configured 50 ms.
    EXPECT_EQ(wait_delay_ms({{"duration_ms", 10.0}}, 50), 50u);
    EXPECT_EQ(wait_delay_ms({{"duration_ms", "10"}}, 50), 50u);
    // Zero is a real override, not a sign for "unset": it turns the configured wait off.
    EXPECT_EQ(wait_delay_ms({{"duration_ms", 0}}, 50), 0u);
    EXPECT_EQ(wait_delay_ms({{"duration_ms", -10}}, 50), 0u);
}

TEST(WaitNode, ForwardsDataAfterTheDelay) {
    // The wait is real, so the configured delay is kept at 2 ms; the second row replaces it with 1
    // ms through its input.
    const auto node = make_node(*make_wait_node_factory(), {{"duration_ms", 2}});
    const struct {
        ValueMap inputs;
        Value data;
    } rows[] = {
        {{{"data", "x"}}, "x"},
        {{{"data", Value(ValueMap{{"k", 1}})}, {"duration_ms", 1}}, Value(ValueMap{{"k", 1}})},
        {{}, Value()},
        {{{"data", Value()}}, Value()},
    };
    for (const auto& row : rows) {
        auto out = run_node(*node, row.inputs);
        ASSERT_TRUE(out) << row.inputs.to_text();
        // `duration_ms` steers the wait and is not forwarded. Absent data still yields the `data`
        // port, holding null.
        EXPECT_EQ(*out, ValueMap({{"data", row.data}})) << row.inputs.to_text();
    }
}

TEST(WaitNode, ZeroOrNegativeDelaySetsNoTimer) {
    const auto factory = make_wait_node_factory();
    // An hour makes a lost override obvious: if the input did not replace the configured delay,
    // the node would await its timer and be abandoned.
    const auto hour = make_node(*factory, {{"duration_ms", 3'600'000}});
    const auto registered_default = make_node(*factory);

    // Waiting nodes are abandoned when the runtime stops awaiting them.
    EXPECT_FALSE(run_node_cancelled(*hour, {{"data", 1}}).has_value());
    EXPECT_FALSE(run_node_cancelled(*registered_default, {}).has_value());

    const struct {
        // The pointers are borrowed from `hour`, which outlives the table.
        const Node* node;
        ValueMap inputs;
    } rows[] = {
        {hour.get(), {{"data", 1}, {"duration_ms", 0}}},
        {hour.get(), {{"data", 1}, {"duration_ms", -1}}},
        {hour.get(), {{"data", 1}, {"duration_ms", kInt64Min}}},
    };
    for (const auto& row : rows) {
        auto out = run_node_cancelled(*row.node, row.inputs);
        ASSERT_TRUE(out.has_value()) << row.inputs.to_text();
        // There are two layers to open: the optional tells whether the run finished, and the
        // NodeResult inside tells whether it succeeded. Both must hold before the map is read
        // through the double dereference.
        ASSERT_TRUE(*out);
        EXPECT_EQ(**out, ValueMap({{"data", 1}}));
    }
    // Here the delay comes from the configuration and the input is silent, so the clamping to 0
    // has to happen when the configuration is read.
    for (std::int64_t configured : {0, -1, -5000}) {
        const auto node = make_node(*factory, {{"duration_ms", configured}});
        auto out = run_node_cancelled(*node, {{"data", 1}});
        ASSERT_TRUE(out.has_value()) << configured;
        EXPECT_EQ(**out, ValueMap({{"data", 1}}));
    }
}

// ---- RetryNode -------------------------------------------------------------

TEST(RetryNodeConfig, ReadsSettingsWithDefaults) {
    // Each setting falls back on its own: a row with one unusable value expects the defaults 3,
    // 100 and 2.0 there and leaves the other two untouched. Negative Integers are usable and
    // become 0.
    const struct {
        ValueMap config;
        std::uint64_t max_retries;
        std::uint64_t initial_delay_ms;
        double backoff_multiplier;
    } rows[] = {
        {{}, 3, 100, 2.0},
        {{{"max_retries", 5}, {"initial_delay_ms", 7}, {"backoff_multiplier", 0.5}}, 5, 7, 0.5},
        {{{"max_retries", 5.0}}, 3, 100, 2.0},          // a Float is not an Integer
        {{{"initial_delay_ms", "7"}}, 3, 100, 2.0},
        {{{"backoff_multiplier", 3}}, 3, 100, 2.0},     // an Integer is not a Float
        {{{"max_retries", 0}}, 0, 100, 2.0},
        {{{"max_retries", -1}}, 0, 100, 2.0},           // negative: no retries, not unlimited
        {{{"initial_delay_ms", -100}}, 3, 0, 2.0},      // negative: no wait
        {{{"initial_delay_ms", kInt64Max}}, 3, kMaxDelayMs, 2.0},
    };
    for (const auto& row : rows) {
        const RetrySettings s = read_retry_settings(row.config);
        EXPECT_EQ(s.max_retries, row.max_retries) << row.config.to_text();
        EXPECT_EQ(s.initial_delay_ms, row.initial_delay_ms) << row.config.to_text();
        // Exact comparison of doubles is fine here, since the multiplier is carried over and not
        // computed.
        EXPECT_EQ(s.backoff_multiplier, row.backoff_multiplier) << row.config.to_text();
    }
}

TEST(RetryNode, AttemptNumber) {
    const struct {
        ValueMap inputs;
        // Attempts are held in 32 bits while inputs have 64. Keeping just the low bits would turn
        // 2^32 into 0 and 2^32 + 1 into 1, which would look like a fresh start; both must become
        // the largest 32-bit number.
        std::uint32_t attempt;
    } rows[] = {
        {{}, 0},
        {{{"attempt", 2}}, 2},
        {{{"attempt", -5}}, 0},
        {{{"attempt", 2.0}}, 0},
        {{{"attempt", "2"}}, 0},
        {{{"attempt", Value()}}, 0},
        {{{"attempt", std::int64_t{kUint32Max}}}, kUint32Max},
        // Beyond 32 bits the number saturates instead of wrapping to a small one.
        {{{"attempt", std::int64_t{1} << 32}}, kUint32Max},
        {{{"attempt", (std::int64_t{1} << 32) + 1}}, kUint32Max},
        {{{"attempt", kInt64Max}}, kUint32Max},
    };
    for (const auto& row : rows) EXPECT_EQ(retry_attempt(row.inputs), row.attempt) << row.inputs.to_text();
}

TEST(RetryNode, BackoffGrowsAndSaturates) {
    const RetrySettings defaults;
    // The delay is initial_delay_ms * backoff_multiplier ^ (attempt - 1), then saturated. With the
    // defaults, attempt 3 gives 100 * 2^2 = 400. Attempt 0 waits nothing, so the exponent never
    // becomes negative. The settings are listed as maximum retries, initial delay and multiplier;
    // the maximum plays no part here, which is why attempt 1000 still gets a delay.
    const struct {
        RetrySettings settings;
        std::uint32_t attempt;
        std::uint64_t delay;
    } rows[] = {
        {defaults, 0, 0},
        {defaults, 1, 100},
        {defaults, 2, 200},
        {defaults, 3, 400},
        {defaults, 4, 800},
        {{3, 1, 0.5}, 2, 0},                 // 0.5 ms truncates to 0
        {{3, 100, 0.5}, 3, 25},
        {{3, 100, 0.0}, 1, 100},             // 0^0 = 1
        {{3, 100, 0.0}, 2, 0},
        {{3, 100, -2.0}, 2, 0},              // negative products wait nothing
        {{3, 100, -2.0}, 3, 400},
        {{3, 100, kNaN}, 2, 0},
        {{3, 0, kInf}, 2, 0},                // 0 * inf is NaN
        {{3, 100, kInf}, 2, kMaxDelayMs},
        {{3, 100, 10.0}, 1000, kMaxDelayMs}, // the power overflows to inf
        {{3, 100, 2.0}, kUint32Max, kMaxDelayMs},
        {{3, kMaxDelayMs, 1.0}, 5, kMaxDelayMs},
        {{3, 1, 2.0}, 63, kMaxDelayMs},      // 2^62 ms is beyond the timer's range
    };
    for (const auto& row : rows) {
        EXPECT_EQ(retry_backoff_ms(row.settings, row.attempt), row.delay)
            << row.settings.initial_delay_ms << " x " << row.settings.backoff_multiplier << " ^ (" << row.attempt
            << " - 1)";
    }
}

TEST(RetryNode, PlansOutcomeFromAttemptAndError) {
    const RetrySettings defaults;
    // A delay is planned only when an error is present, and only null counts as no error: false is
    // an error and gives 100 * 2 = 200 at attempt 2. An error at attempt 0 waits nothing. Without
    // an error the maximum is not applied either, so the saturated attempt number in the last row
    // is accepted.
    const struct {
        ValueMap inputs;
        std::uint32_t attempt;
        std::uint64_t delay;
    } rows[] = {
        {{{"data", "d"}}, 0, 0},                                      // no error: success, no wait
        {{{"data", "d"}, {"attempt", 2}}, 2, 0},
        {{{"data", "d"}, {"attempt", 2}, {"error", Value()}}, 2, 0},  // Null error: no error
        {{{"data", "d"}, {"error", "boom"}}, 0, 0},
        {{{"data", "d"}, {"attempt", 1}, {"error", "boom"}}, 1, 100},
        {{{"data", "d"}, {"attempt", 2}, {"error", Value(false)}}, 2, 200},
        {{{"data", "d"}, {"attempt", -5}, {"error", "boom"}}, 0, 0},
        {{{"data", "d"}, {"attempt", std::int64_t{1} << 32}}, kUint32Max, 0},
    };
    for (const auto& row : rows) {
        auto plan = plan_retry(defaults, row.inputs);
        // Fatal, because the lines below read through the plan, which holds a value only on
        // success.
        ASSERT_TRUE(plan) << row.inputs.to_text();
        EXPECT_EQ(plan->attempt, row.attempt) << row.inputs.to_text();
        EXPECT_EQ(plan->delay_ms, row.delay) << row.inputs.to_text();
        EXPECT_EQ(plan->data, Value("d"));
    }
}

TEST(RetryNode, RefusesExhaustedRetriesAndMissingData) {
    // With an error present, a retry is refused once the attempt number reaches the maximum: 3 is
    // refused under a maximum of 3, and 0 under a maximum of 0. The text names the maximum and not
    // the attempt, so attempt 9 under a maximum of 5 reports 5. An empty settings entry stands for
    // the defaults.
    const struct {
        RetrySettings settings;
        ValueMap inputs;
        std::string text;
    } rows[] = {
        {{}, {{"data", 1}, {"attempt", 3}, {"error", "boom"}}, "max retries exceeded (3 attempts)"},
        {{5, 100, 2.0}, {{"data", 1}, {"attempt", 9}, {"error", "boom"}}, "max retries exceeded (5 attempts)"},
        // A negative maximum allows no retries at all.
        {read_retry_settings({{"max_retries", -1}}), {{"data", 1}, {"error", "boom"}},
         "max retries exceeded (0 attempts)"},
        // A huge attempt number does not wrap around to an allowed one.
        {{}, {{"data", 1}, {"attempt", std::int64_t{1} << 32}, {"error", "boom"}},
         "max retries exceeded (3 attempts)"},
    };
    for (const auto& row : rows) {
        auto plan = plan_retry(row.settings, row.inputs);
        ASSERT_FALSE(plan) << row.inputs.to_text();
        EXPECT_EQ(plan.error(), NodeError::execution_failed(row.text));
    }

    const auto node = make_node(*make_retry_node_factory());
    // The same refusal seen from outside: running the node must return the planning error as its
    // result.
    auto exhausted = run_node(*node, {{"data", 1}, {"attempt", 3}, {"error", "boom"}});
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().to_string(), "node execution failed: max retries exceeded (3 attempts)");
    // Attempt 1 is below the default maximum of 3, so the missing data is the only reason to fail.
    auto missing = run_node(*node, {{"attempt", 1}, {"error", "boom"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NodeError::missing_input("data"));
}

TEST(RetryNode, ExecutesWithSmallBackoff) {
    // The waits are real, so the initial delay is 2 ms; with the default multiplier, attempt 2
    // waits 2 * 2 = 4 ms. The maximum is raised to 5 to keep attempt 2 well inside it.
    const auto node = make_node(*make_retry_node_factory(), {{"initial_delay_ms", 2}, {"max_retries", 5}});
    const struct {
        ValueMap inputs;
        // `attempts` is the zero-based attempt plus one. In the last row the saturated attempt
        // gives 4294967295 + 1 = 4294967296, so the addition must be done in 64 bits; in 32 bits
        // it would wrap to 0.
        std::int64_t attempts;
        // True from attempt 1 on, whether or not there is an error: a success at attempt 2 reports
        // true, and an error at attempt 0 reports false.
        bool retry;
        std::int64_t delay;
    } rows[] = {
        {{{"data", "d"}}, 1, false, 0},
        {{{"data", "d"}, {"attempt", 2}}, 3, true, 0},
        {{{"data", "d"}, {"error", "boom"}}, 1, false, 0},
        {{{"data", "d"}, {"attempt", 1}, {"error", "boom"}}, 2, true, 2},
        {{{"data", "d"}, {"attempt", 2}, {"error", "boom"}}, 3, true, 4},
        {{{"data", "d"}, {"attempt", kInt64Max}}, std::int64_t{kUint32Max} + 1, true, 0},
    };
    for (const auto& row : rows) {
        auto out = run_node(*node, row.inputs);
        ASSERT_TRUE(out) << row.inputs.to_text();
        EXPECT_EQ(*out, ValueMap({{"attempts", row.attempts},
                                  {"delay_ms", row.delay},
                                  {"result", "d"},
                                  {"retry", row.retry}}))
            << row.inputs.to_text();
    }
}

TEST(RetryNode, ZeroBackoffSetsNoTimer) {
    const auto factory = make_retry_node_factory();
    const auto defaults = make_node(*factory);
    // At attempt 2 the back-off is 1 * 0.5 = 0.5 ms, which truncates to 0. The decision to skip
    // the timer must therefore use the truncated delay, not the product.
    const auto halving = make_node(*factory, {{"initial_delay_ms", 1}, {"backoff_multiplier", 0.5}});
    // The negative initial delay is read as 0, and doubling 0 leaves it at 0.
    const auto negative = make_node(*factory, {{"initial_delay_ms", -1}});

    // A back-off that is due is waited on the timer.
    EXPECT_FALSE(run_node_cancelled(*defaults, {{"data", 1}, {"attempt", 2}, {"error", "boom"}}).has_value());

    const struct {
        const Node* node;
        ValueMap inputs;
        std::int64_t attempts;
    } rows[] = {
        {defaults.get(), {{"data", 1}, {"attempt", 2}}, 3},
        {defaults.get(), {{"data", 1}, {"error", "boom"}}, 1},
        {halving.get(), {{"data", 1}, {"attempt", 2}, {"error", "boom"}}, 3},
        {negative.get(), {{"data", 1}, {"attempt", 2}, {"error", "boom"}}, 3},
    };
    for (const auto& row : rows) {
        auto out = run_node_cancelled(*row.node, row.inputs);
        ASSERT_TRUE(out.has_value()) << row.inputs.to_text();
        ASSERT_TRUE(*out);
        EXPECT_EQ(*(*out)->find("attempts"), Value(row.attempts));
        // The reported delay has to agree with what the run showed: it finished under
        // cancellation, so nothing was waited for.
        EXPECT_EQ(*(*out)->find("delay_ms"), Value(0));
    }
}

}  // namespace
}  // namespace vantiro::core
