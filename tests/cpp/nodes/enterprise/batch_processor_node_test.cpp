// The batch processor node: its factory's refusals, the error strategies,
// what "stop" leaves uncollected, retry pauses, the permit pool's bound, and
// a large run on a multi-threaded runtime.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/value_json.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using vantiro::testing::inputs_of;
using vantiro::testing::make_node;
using vantiro::testing::run_node;

// Compact JSON without spaces, the form used by the expected strings below.
std::string json(const Value& v) {
    std::string out;
    core::write_value_json(out, v);
    return out;
}

// processed, failed, results and errors of one execution, or the error.
std::string summary(const core::NodeResult& r) {
    // Failures and successes share one string type, so a single table can cover both. For example,
    // "2 1 [...] [...]" means two processed and one failed, then the results, then the errors.
    if (!r) return r.error().to_string();
    return fmt::format("{} {} {} {}", r->find("processed")->as_int(), r->find("failed")->as_int(),
                       json(*r->find("results")), json(*r->find("errors")));
}

TEST(BatchProcessorNode, FactoryRefusesNonPositiveSizes) {
    const auto factory = make_batch_processor_factory();
    // The second row has two bad values and pins the order of checks: batch_size is reported
    // before concurrency.
    struct Case {
        const char* config;
        const char* error;
    } cases[] = {
        {R"({"batch_size": 0})", "invalid input 'batch_size': expected positive integer, got 0"},
        {R"({"batch_size": -5, "concurrency": 0})", "invalid input 'batch_size': expected positive integer, got -5"},
        {R"({"concurrency": -5})", "invalid input 'concurrency': expected positive integer, got -5"},
    };
    for (const auto& c : cases) {
        auto created = factory->create(inputs_of(c.config));
        // ASSERT, because the error can only be read when creation failed.
        ASSERT_FALSE(created) << c.config;
        EXPECT_EQ(created.error().to_string(), c.error);
    }
    // Keys of another kind keep their defaults; any strategy text is taken.
    EXPECT_TRUE(factory->create(inputs_of(R"({"batch_size": 0.0, "concurrency": "x", "on_error": ""})")));
}

TEST(BatchProcessorNode, StrategiesAndInputs) {
    // One node with default settings serves all rows; the options in each input apply to that run
    // only.
    const auto node = make_node(*make_batch_processor_factory());
    const std::string wrapped13 = R"([{"item":1,"status":"processed"},{"item":3,"status":"processed"}])";
    const std::string null_error = R"([{"error":"cannot process null item"}])";
    // Strategy names are case-sensitive: "STOP" is not "stop", so all three items are collected.
    // Zero or negative sizes are tolerated as run inputs, although the factory refuses them as
    // configuration, and a negative retry_attempts still tries the item once and reports a single
    // error.
    struct Case {
        const char* inputs;
        std::string expected;
    } cases[] = {
        {R"({"items": []})", "0 0 [] []"},
        {R"({"items": [1, null, 3]})", "2 1 " + wrapped13 + " " + null_error},
        {R"({"items": [1, null, 3], "on_error": "STOP"})", "2 1 " + wrapped13 + " " + null_error},
        // The third item ran, but "stop" collects nothing after a failure.
        {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 10})",
         R"(1 1 [{"item":1,"status":"processed"}] )" + null_error},
        {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 1})",
         R"(1 1 [{"item":1,"status":"processed"}] )" + null_error},
        {R"({"items": [1, null, 3], "on_error": "stop", "batch_size": 0, "concurrency": 2.0})",
         R"(1 1 [{"item":1,"status":"processed"}] )" + null_error},
        {R"({"items": [null], "on_error": "retry", "retry_attempts": -3})", "0 1 [] " + null_error},
        {R"({"items": [{"a": [1.5]}, "x"], "batch_size": -1, "concurrency": -1})",
         R"(2 0 [{"item":{"a":[1.5]},"status":"processed"},{"item":"x","status":"processed"}] [])"},
        {R"({})", "missing required input: items"},
        {R"({"items": 5})", "invalid input 'items': expected Array, got 5"},
        {R"({"items": {"a": 1}})", R"(invalid input 'items': expected Array, got {"a": 1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;

    auto empty = run_node(*node, inputs_of(R"({"items": []})"));
    ASSERT_TRUE(empty);
    // A run without items reports exactly 0.0, so the rate must not come from dividing zero by
    // zero.
    EXPECT_EQ(empty->find("throughput_ops_per_sec")->as_float(), 0.0);
    EXPECT_TRUE(empty->find("duration_ms")->is_int());
}

TEST(BatchProcessorNode, RetryPausesHoldThePermit) {
    // Three attempts per item pause 1 + 2 ms; with one permit the four items
    // take their turns, so the run lasts at least four times that.
    const auto node = make_node(*make_batch_processor_factory(), inputs_of(R"({"concurrency": 1, "on_error": "retry"})"));
    // Two retry_attempts come on top of the first try, which makes the three attempts per item.
    auto r = run_node(*node, inputs_of(R"({"items": [null, null, null, null], "retry_attempts": 2})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(summary(r), fmt::format("0 4 [] [{0},{0},{0},{0}]", R"({"error":"cannot process null item"})"));
    // 4 items times 3 ms is 12 ms. If an item gave up its permit while pausing, the pauses would
    // overlap and the run could end sooner. Only a lower bound is checked, since a busy machine
    // may take longer.
    EXPECT_GE(r->find("duration_ms")->as_int(), 12);
}

TEST(BatchProcessorNode, LargeRunOnAMultiThreadedRuntime) {
    auto rt = *async::Runtime::create(async::RuntimeOptions{.worker_threads = 4});
    const auto node = make_node(*make_batch_processor_factory(), inputs_of(R"({"concurrency": 16, "batch_size": 64})"));
    ValueArray items;
    constexpr std::int64_t kItems = 20'000;
    // Nulls sit at 7, 1007 and so on up to 19007, one in each thousand, which makes 20 failures
    // among 20,000 items.
    for (std::int64_t i = 0; i < kItems; ++i) items.emplace_back(i % 1000 == 7 ? Value() : Value(i));
    ValueMap in;
    in.insert_or_assign("items", Value(std::move(items)));
    auto r = async::block_on(*rt, node->execute(std::move(in), core::ExecutionContext{}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("processed")->as_int(), kItems - 20);
    EXPECT_EQ(r->find("failed")->as_int(), 20);
    // Failed items leave no gap in the results: the null at index 7 goes to the errors, so
    // position 7 holds item 8.
    const auto& results = r->find("results")->as_array();
    // Collected in item order.
    EXPECT_EQ(json(results.at(7)), R"({"item":8,"status":"processed"})");
    // The last item, 19999, is not null, so it must close the list if order was kept.
    EXPECT_EQ(json(results.back()), fmt::format(R"({{"item":{},"status":"processed"}})", kItems - 1));
    EXPECT_GT(r->find("throughput_ops_per_sec")->as_float(), 0.0);

    // Retried items become tasks that sleep and finish out of order; their
    // outcomes are still collected in item order.
    ValueArray mixed;
    // Nulls at 3, 43 and so on up to 1963 give 50 failures in 2000 items, spread out so that
    // retried and immediate items mix.
    for (std::int64_t i = 0; i < 2000; ++i) mixed.emplace_back(i % 40 == 3 ? Value() : Value(i));
    ValueMap retrying;
    retrying.insert_or_assign("items", Value(std::move(mixed)));
    retrying.insert_or_assign("on_error", Value("retry"));
    // One retry is enough to make each null item pause while its neighbours finish.
    retrying.insert_or_assign("retry_attempts", Value(1));
    auto retried = async::block_on(*rt, node->execute(std::move(retrying), core::ExecutionContext{}));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->find("processed")->as_int(), 1950);
    EXPECT_EQ(retried->find("failed")->as_int(), 50);
    // The null at index 3 is absent from the results, so item 4 moves up into its place; any other
    // value here would mean that completion order had leaked in.
    EXPECT_EQ(json(retried->find("results")->as_array().at(3)), R"({"item":4,"status":"processed"})");
}

}  // namespace
}  // namespace vantiro::nodes::enterprise
