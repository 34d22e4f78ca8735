/*
 * Runs the node built by make_log_factory and checks both the diagnostic event it emits and the
 * map it returns. Most tests go through run_and_capture, which runs the node with fixed context
 * ids while a capture is open and hands back the event, with the node's result on request. Two
 * tables pair inputs with the expected level, message and data summary. The other tests cover the
 * event's fields, what is forwarded, and a run with no capture open.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/diag/capture.hpp"
#include "core/nodes/system/system_nodes.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

NodePtr make_node(ValueMap config = {}) {
    return testing::make_node(*make_log_factory(), std::move(config));
}

// Puts the key in even for a null value, which matters because null data and absent data are
// reported differently.
ValueMap with_data(Value data) {
    ValueMap in;
    in.insert_or_assign(std::string_view("data"), std::move(data));
    return in;
}

// Runs the node once and returns its single event.
diag::CapturedEvent run_and_capture(const Node& node, ValueMap inputs, NodeResult* result = nullptr) {
    // Must be open before the node runs, or the event would not be collected; it stays open until
    // the function returns.
    diag::ScopedCapture capture;
    ExecutionContext ctx;
    ctx.run_id = "run-1";
    ctx.node_id = "log-a";
    NodeResult r = testing::run_node(node, std::move(inputs), ctx);
    EXPECT_TRUE(r);
    // Moved out only after the success check above, since `r` is not to be read afterwards.
    if (result != nullptr) *result = std::move(r);
    auto events = capture.events();
    EXPECT_EQ(events.size(), 1u);
    // The size check above does not stop the test, so an empty list can get this far, and front()
    // on an empty vector is undefined. The blank event then makes the caller's comparisons fail
    // instead.
    return events.empty() ? diag::CapturedEvent{} : events.front();
}

TEST(LogNode, EmitsOneEventWithTheContextIds) {
    const NodePtr node = make_node();
    NodeResult r;
    const auto event = run_and_capture(*node, {}, &r);
    EXPECT_EQ(event.level, diag::Level::Info);
    EXPECT_EQ(event.target, "vantiro_core::nodes::system");
    EXPECT_EQ(event.message, "LogNode");
    // Compared as a vector, so the order of the fields counts as well as their names.
    EXPECT_EQ(event.field_names(), (std::vector<std::string>{"node_id", "run_id", "data_summary"}));
    EXPECT_EQ(event.value("node_id"), "log-a");
    EXPECT_EQ(event.value("run_id"), "run-1");
    // Absent data gives this marker, while data that is present but null gives "null".
    EXPECT_EQ(event.value("data_summary"), "<none>");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

TEST(LogNode, ChoosesLevelAndMessage) {
    // A level is matched without regard to case. A word outside the five, or a value that is not a
    // string, falls back to Info and does not fail the node. An empty message is a given message
    // and is kept, while a non-string one is replaced by "LogNode". The row with braces shows that
    // the text is not treated as a format string.
    struct Case {
        const char* inputs;
        diag::Level level;
        const char* message;
    } cases[] = {
        {R"({"level":"trace"})", diag::Level::Trace, "LogNode"},
        {R"({"level":"debug"})", diag::Level::Debug, "LogNode"},
        {R"({"level":"info"})", diag::Level::Info, "LogNode"},
        {R"({"level":"warn"})", diag::Level::Warn, "LogNode"},
        {R"({"level":"WARN"})", diag::Level::Warn, "LogNode"},
        {R"({"level":"Error"})", diag::Level::Error, "LogNode"},
        {R"({"level":"warning"})", diag::Level::Info, "LogNode"},
        {R"({"level":"fatal"})", diag::Level::Info, "LogNode"},
        {R"({"level":" warn"})", diag::Level::Info, "LogNode"},  // not trimmed
        {R"({"level":""})", diag::Level::Info, "LogNode"},
        {R"({"level":3})", diag::Level::Info, "LogNode"},
        {"{\"level\":\"\xc3\x89RROR\"}", diag::Level::Info, "LogNode"},  // no level word once lower-cased
        {R"({"message":"step done","level":"debug"})", diag::Level::Debug, "step done"},
        {R"({"message":""})", diag::Level::Info, ""},
        {R"({"message":true})", diag::Level::Info, "LogNode"},
        {R"({"message":"{} braces {0}"})", diag::Level::Info, "{} braces {0}"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        auto in = base::json::from_json<ValueMap>(c.inputs);
        // Fatal, because the parsed map is moved out of `in` just below.
        ASSERT_TRUE(in) << c.inputs;
        const auto event = run_and_capture(*node, std::move(*in));
        EXPECT_EQ(event.level, c.level) << c.inputs;
        EXPECT_EQ(event.message, c.message) << c.inputs;
    }
}

TEST(LogNode, SummarisesData) {
    const std::uint8_t raw[] = {1, 2, 3, 4};
    const double inf = std::numeric_limits<double>::infinity();
    const std::string ascii64(64, 'a');
    const std::string ascii100(100, 'b');
    // 63 ASCII bytes, one two-byte character across bytes 63 and 64, then 5 more: 70 bytes.
    const std::string straddling = std::string(63, 'c') + "\xc3\xa9" + std::string(5, 'd');
    // Strings up to 64 bytes appear whole; longer ones are cut and followed by their full length.
    // The cut does not split a character: in the straddling string byte 64 falls inside the
    // two-byte character, so 63 bytes are kept. The number called "chars" counts bytes: 63 + 2 + 5
    // = 70, although there are 69 characters.
    struct Case {
        Value data;
        std::string summary;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(1.0), "1"},
        {Value(-0.0), "-0"},
        {Value(2.5), "2.5"},
        {Value(0.1), "0.1"},
        {Value(1e21), "1000000000000000000000"},
        {Value(-1.5e-7), "-0.00000015"},
        {Value(std::nan("")), "NaN"},
        {Value(inf), "inf"},
        {Value(-inf), "-inf"},
        {Value(""), "\"\""},
        {Value("say \"hi\"\n"), "\"say \"hi\"\n\""},  // nothing is escaped
        {Value(ascii64), "\"" + ascii64 + "\""},
        {Value(ascii64 + "z"), "\"" + ascii64 + "...\" (65 chars)"},
        {Value(ascii100), "\"" + std::string(64, 'b') + "...\" (100 chars)"},
        {Value(straddling), "\"" + std::string(63, 'c') + "...\" (70 chars)"},
        {Value::from_bytes(raw), "<bytes: 4 bytes>"},
        {Value(ValueArray{Value(1), Value(2), Value(3)}), "<array: 3 items>"},
        {Value(ValueMap{{"a", Value(1)}, {"b", Value()}}), "<object: 2 keys>"},
        {Value(ValueMap{}), "<object: 0 keys>"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        const auto event = run_and_capture(*node, with_data(c.data));
        EXPECT_EQ(event.value("data_summary"), c.summary) << c.summary;
    }
}

TEST(LogNode, ForwardsOnlyData) {
    const NodePtr node = make_node(ValueMap{{"level", Value("error")}});  // configuration is not read
    NodeResult r;
    auto in = base::json::from_json<ValueMap>(R"({"data":[1,{"x":2.5}],"message":"m","level":"trace","extra":1})");
    ASSERT_TRUE(in);
    // The level in the input is trace and the configured one is error, so the captured level shows
    // which of the two was used.
    const auto event = run_and_capture(*node, std::move(*in), &r);
    EXPECT_EQ(event.level, diag::Level::Trace);
    EXPECT_EQ(event.value("data_summary"), "<array: 2 items>");
    ASSERT_TRUE(r);
    // `message`, `level` and `extra` must not reach the output, even though the first two shaped
    // the event.
    EXPECT_EQ(base::json::to_json(*r), R"({"data":[1,{"x":2.5}]})");

    // Null data is forwarded as an entry, unlike absent data, for which the output map is empty.
    // The event itself is of no interest here.
    run_and_capture(*node, with_data(Value()), &r);
    ASSERT_TRUE(r);
    EXPECT_EQ(base::json::to_json(*r), R"({"data":null})");
}

TEST(LogNode, NeverFailsWithoutAConsumer) {
    const NodePtr node = make_node();
    // Calls the runner directly so that no capture is open; forwarding must not depend on somebody
    // receiving the event.
    auto r = testing::run_node(*node, with_data(Value("quiet")));
    ASSERT_TRUE(r);
    EXPECT_EQ(base::json::to_json(*r), R"({"data":"quiet"})");
}

}  // namespace
}  // namespace vantiro::core
