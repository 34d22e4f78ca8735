/*
 * Checks the producer, consumer and transform streaming nodes through their factories, mostly by
 * running a node on JSON text and comparing the whole outcome as text. Each table row carries a
 * config, an input map and the expected output or error message, and run_table turns it into a
 * fresh node and a single run. Because the match is on exact text, the tables also pin the wording
 * of errors, the order of output keys and the difference between 1 and 1.0. NaN cannot be written
 * in JSON, so that case builds its values directly, and a last test compares factory metadata with
 * what the built nodes report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/streaming/stream_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::inputs_of;
using testing::outcome_json;

// Holds bare pointers and owns nothing, so the text behind them must outlive the run_table call.
// Literals do, and strings built at run time are kept in a local vector for that reason.
struct Case {
    const char* config;
    const char* inputs;
    const char* expected;  // the output map as JSON, or the error text
};

// Builds a new node for each row, so no row can depend on state left by an earlier one. A mismatch
// is recorded and the loop goes on.
void run_table(const core::NodeFactory& factory, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const core::NodePtr node = testing::make_node(factory, inputs_of(c.config));
        // A null node ends run_table here, because the next line dereferences it. ASSERT leaves
        // only this function, so the rows after it are not run.
        ASSERT_NE(node, nullptr) << c.config;
        // Success and failure share this one comparison, since an error comes back as its text.
        // Object keys are expected in sorted order: an input of {"k": 2, "i": 1} is expected back
        // as {"i":1,"k":2}.
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected)
            << c.config << " " << c.inputs;
    }
}

// With an effective size of 1 the items stay flat, not wrapped in one-element arrays, and
// batch_count equals the item count. Above 1 they are grouped and the last batch may be short: 5
// items at size 2 give 2, 2 and 1, so batch_count is 3 while total_count stays 5. Empty data gives
// zero batches.
TEST(StreamProducerNode, Batches) {
    const char* five = R"("data": ["a", "b", "c", "d", "e"])";
    // Doubled braces are literal braces to fmt, so the outer pair becomes the JSON object. The
    // extra text must bring its own leading comma.
    const auto with = [&](const char* more) { return fmt::format("{{{}{}}}", five, more); };
    const std::vector<std::string> inputs = {with(""), with(R"(, "batch_size": 2)"), with(R"(, "batch_size": 9)"),
                                             with(R"(, "batch_size": 2.0)")};
    // An integer batch_size in the input wins over the config, and only the size in effect is
    // validated: a config of 0 fails alone but passes when the input says 1. The check applies
    // even to empty data, as the -3 row shows. Data that is not an array is reported as missing,
    // not as a wrong type.
    run_table(*make_stream_producer_factory(),
              {
                  {"{}", inputs[0].c_str(), R"({"batch_count":5,"items":["a","b","c","d","e"],"total_count":5})"},
                  {"{}", inputs[1].c_str(),
                   R"({"batch_count":3,"items":[["a","b"],["c","d"],["e"]],"total_count":5})"},
                  {"{}", inputs[2].c_str(), R"({"batch_count":1,"items":[["a","b","c","d","e"]],"total_count":5})"},
                  // A batch size of another kind is ignored: the configured one applies.
                  {R"({"batch_size": 3})", inputs[3].c_str(),
                   R"({"batch_count":2,"items":[["a","b","c"],["d","e"]],"total_count":5})"},
                  {R"({"batch_size": 3})", R"({"data": []})", R"({"batch_count":0,"items":[],"total_count":0})"},
                  {"{}", R"({"data": [[1], [2]]})", R"({"batch_count":2,"items":[[1],[2]],"total_count":2})"},
                  {"{}", R"({"data": [1], "batch_size": 0})",
                   "invalid input 'batch_size': expected positive integer, got 0"},
                  {"{}", R"({"data": [], "batch_size": -3})",
                   "invalid input 'batch_size': expected positive integer, got -3"},
                  {R"({"batch_size": 0})", R"({"data": [1]})",
                   "invalid input 'batch_size': expected positive integer, got 0"},
                  {R"({"batch_size": 0})", R"({"data": [1], "batch_size": 1})",
                   R"({"batch_count":1,"items":[1],"total_count":1})"},
                  {"{}", R"({"data": {"a": 1}})", "missing required input: data"},
                  {"{}", R"({})", "missing required input: data"},
              });
}

// A sum of integers stays an integer and wraps on overflow, so 9223372036854775807 + 1 gives
// -9223372036854775808, while one float makes the result a float. On empty input sum gives 0,
// first and last give null, and flatten gives an empty array. Flatten removes one level only:
// [[4]] becomes [4].
TEST(StreamConsumerNode, Aggregations) {
    // The items text is spliced in as raw JSON, while the operation is put in quotes. A non-string
    // operation therefore has to be written out by hand in the table.
    const auto op = [](const char* items, const char* operation) {
        return fmt::format(R"({{"items": {}, "operation": "{}"}})", items, operation);
    };
    // The rows below refer to these by position, so a new entry belongs at the end; one added in
    // the middle would shift the later rows onto the wrong input.
    const std::vector<std::string> in = {
        op("[1, 2.5, 3]", "sum"),        op("[1, 2]", "sum"),          op(R"([1, "x"])", "sum"),
        op("[]", "sum"),                 op("[0.5, 0.25]", "sum"),     op("[9223372036854775807, 1]", "sum"),
        op("[]", "first"),               op("[]", "last"),             op("[4, 5, 6]", "first"),
        op("[4, 5, 6]", "last"),         op("[[1, 2], 3, [[4]]]", "flatten"), op("[]", "flatten"),
        op("[1, [2]]", "collect"),       op("[1, [2]]", "count"),      op("[1]", "SUM"),
        op(R"([1, {"k": "q\"x"}])", "sum"),
    };
    // Indexes in error text count from zero, so the second item is items[1], and quotes inside a
    // reported string are escaped. Operation names are case-sensitive: SUM is rejected with the
    // list of valid names, whereas a non-string operation counts as missing.
    run_table(*make_stream_consumer_factory(),
              {
                  {"{}", in[0].c_str(), R"({"result":6.5})"},
                  {"{}", in[1].c_str(), R"({"result":3})"},
                  {"{}", in[2].c_str(),
                   R"(invalid input 'items[1]': expected numeric (Integer or Float), got String("x"))"},
                  {"{}", in[3].c_str(), R"({"result":0})"},
                  {"{}", in[4].c_str(), R"({"result":0.75})"},
                  {"{}", in[5].c_str(), R"({"result":-9223372036854775808})"},
                  {"{}", in[6].c_str(), R"({"result":null})"},
                  {"{}", in[7].c_str(), R"({"result":null})"},
                  {"{}", in[8].c_str(), R"({"result":4})"},
                  {"{}", in[9].c_str(), R"({"result":6})"},
                  {"{}", in[10].c_str(), R"({"result":[1,2,3,[4]]})"},
                  {"{}", in[11].c_str(), R"({"result":[]})"},
                  {"{}", in[12].c_str(), R"({"result":[1,[2]]})"},
                  {"{}", in[13].c_str(), R"({"result":2})"},
                  {"{}", in[14].c_str(),
                   "invalid input 'operation': expected one of: collect, count, first, last, sum, flatten, got SUM"},
                  {"{}", in[15].c_str(),
                   R"(invalid input 'items[1]': expected numeric (Integer or Float), got Object({"k": String("q\"x")}))"},
                  {"{}", R"({"items": "x", "operation": "count"})", "missing required input: items"},
                  {"{}", R"({"items": [], "operation": 3})", "missing required input: operation"},
              });
}

// A count beyond the end is clamped: 10 over three items takes all or skips all. A negative or
// float count is treated as absent. Field lookups on a non-object or an object without the field
// yield null, which is why a filter value of null keeps {"b": 2} and 5. A configured null differs
// from no value at all, which is an error. map_field also accepts its field name under
// "expression", but filter_field does not, and both check their config even when items is empty.
TEST(StreamTransformNode, Operations) {
    // Filter and unique tell 1 from 1.0, yet sort treats 2 and 2.0 as ties. Sort ranks null,
    // false, true, numbers, then strings, with "B" before "a"; arrays and objects rank with null.
    // Descending is not the ascending result reversed, since ties keep their input order both
    // ways: 2.0 stays ahead of 2. Items lacking the sort field rank as null, so they come first
    // ascending and last descending. A non-boolean "ascending" leaves the default order.
    run_table(*make_stream_transform_factory(),
              {
                  {R"({"count": 10})", R"({"items": [1, 2, 3], "operation": "take"})", R"({"items":[1,2,3]})"},
                  {R"({"count": 2})", R"({"items": [1, 2, 3], "operation": "take"})", R"({"items":[1,2]})"},
                  {R"({"count": 0})", R"({"items": [1, 2, 3], "operation": "take"})", R"({"items":[]})"},
                  {R"({"count": 10})", R"({"items": [1, 2, 3], "operation": "skip"})", R"({"items":[]})"},
                  {R"({"count": 1})", R"({"items": [1, 2, 3], "operation": "skip"})", R"({"items":[2,3]})"},
                  {R"({"count": -1})", R"({"items": [1], "operation": "take"})",
                   "invalid input 'count': expected count in config, got none"},
                  {R"({"count": 1.0})", R"({"items": [1], "operation": "skip"})",
                   "invalid input 'count': expected count in config, got none"},
                  {"{}", R"({"items": [1, "a", null], "operation": "reverse"})", R"({"items":[null,"a",1]})"},
                  {R"({"field": "a"})", R"({"items": [{"a": 1}, {"b": 2}, 5], "operation": "map_field"})",
                   R"({"items":[1,null,null]})"},
                  {R"({"expression": "b"})", R"({"items": [{"a": 1}, {"b": 2}], "operation": "map_field"})",
                   R"({"items":[null,2]})"},
                  {"{}", R"({"items": [], "operation": "map_field"})",
                   "invalid input 'field': expected field name in config, got none"},
                  {R"({"field": "a", "value": 1})",
                   R"({"items": [{"a": 1}, {"a": 1.0}, {"b": 2}, 5], "operation": "filter_field"})",
                   R"({"items":[{"a":1}]})"},
                  {R"({"field": "a", "value": null})",
                   R"({"items": [{"a": 1}, {"a": 1.0}, {"b": 2}, 5], "operation": "filter_field"})",
                   R"({"items":[{"b":2},5]})"},
                  {R"({"expression": "a", "value": 1})", R"({"items": [], "operation": "filter_field"})",
                   "invalid input 'field': expected field name in config, got none"},
                  {R"({"field": "a"})", R"({"items": [], "operation": "filter_field"})",
                   "invalid input 'value': expected filter value in config, got none"},
                  {"{}", R"({"items": [1, 1.0, 1, "1", null, null], "operation": "unique"})",
                   R"({"items":[1,1.0,"1",null]})"},
                  {"{}", R"({"items": [[1, {"a": 2}], [1, {"a": 2}], [1, {"a": 3}]], "operation": "unique"})",
                   R"({"items":[[1,{"a":2}],[1,{"a":3}]]})"},
                  {"{}", R"({"items": [3, "b", true, 1.5, null, "a", false], "operation": "sort"})",
                   R"({"items":[null,false,true,1.5,3,"a","b"]})"},
                  {R"({"ascending": false})", R"({"items": [3, "b", true, 1.5, null, "a", false], "operation": "sort"})",
                   R"({"items":["b","a",3,1.5,true,false,null]})"},
                  {R"({"ascending": "no"})", R"({"items": ["b", "ab", "a", "B"], "operation": "sort"})",
                   R"({"items":["B","a","ab","b"]})"},
                  // Null-like keys are equal and keep their order; 2 and 2.0 too.
                  {"{}", R"({"items": [2.0, [1], {"z": 1}, 2, null, [0]], "operation": "sort"})",
                   R"({"items":[[1],{"z":1},null,[0],2.0,2]})"},
                  {R"({"ascending": false})", R"({"items": [2.0, [1], 2, null], "operation": "sort"})",
                   R"({"items":[2.0,2,[1],null]})"},
                  {R"({"field": "k"})",
                   R"({"items": [{"k": 2, "i": 1}, {"i": 2}, {"k": 1, "i": 3}, 7, {"i": 5}], "operation": "sort"})",
                   R"({"items":[{"i":2},7,{"i":5},{"i":3,"k":1},{"i":1,"k":2}]})"},
                  {R"({"field": "k", "ascending": false})",
                   R"({"items": [{"k": 2, "i": 1}, {"i": 2}, {"k": 1, "i": 3}, 7, {"i": 5}], "operation": "sort"})",
                   R"({"items":[{"i":1,"k":2},{"i":3,"k":1},{"i":2},7,{"i":5}]})"},
                  {"{}", R"({"items": {"a": 1}, "operation": "sort"})", "missing required input: items"},
                  {"{}", R"({"items": "abc", "operation": "sort"})", "missing required input: items"},
                  {"{}", R"({"items": [], "operation": 3})", "missing required input: operation"},
                  {"{}", R"({"items": [], "operation": "Sort"})",
                   "invalid input 'operation': expected one of: map_field, filter_field, take, skip, reverse, unique, "
                   "sort, got Sort"},
              });
}

// With a plain less-than, NaN compares false against every number, which breaks the strict weak
// ordering that standard sorts require. The comparison must therefore give NaN a fixed place, here
// after the other numbers and before strings.
TEST(StreamTransformNode, NanAmongNumbersSortsWithoutFault) {
    const core::NodePtr node = testing::make_node(*make_stream_transform_factory());
    ValueArray items;
    // Two NaNs of opposite sign are mixed in, so neither sorting nor equality may depend on the
    // sign bit.
    for (double v : {3.0, std::nan(""), 1.0, -std::nan(""), 2.0}) items.emplace_back(v);
    items.emplace_back("s");
    items.emplace_back(Value());
    ValueMap in;
    in.insert_or_assign(std::string_view("items"), Value(items));
    in.insert_or_assign(std::string_view("operation"), Value("sort"));
    const core::NodeResult r = testing::run_node(*node, in);
    ASSERT_TRUE(r);
    const ValueArray& out = r->find("items")->as_array();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_TRUE(out[0].is_null());
    EXPECT_EQ(out[1].as_float(), 1.0);
    EXPECT_EQ(out[2].as_float(), 2.0);
    EXPECT_EQ(out[3].as_float(), 3.0);
    // NaN is not equal even to itself, so EXPECT_EQ could not match it. The two slots are checked
    // without saying which NaN lands first.
    EXPECT_TRUE(std::isnan(out[4].as_float()) && std::isnan(out[5].as_float()));
    EXPECT_TRUE(out[6].is_string());
    // Every NaN is the same item for unique.
    in.insert_or_assign(std::string_view("operation"), Value("unique"));
    // The same map is reused with only the operation replaced. Seven items drop to six because the
    // two NaNs collapse into one.
    EXPECT_EQ(testing::run_node(*node, in)->find("items")->as_array().size(), 6u);
}

TEST(StreamNodes, Metadata) {
    // The unique_ptr member makes this type movable but not copyable. That is why the list is
    // filled with push_back, as an initializer list would have to copy its elements, and why the
    // loop binds by reference.
    struct Expect {
        std::unique_ptr<core::NodeFactory> factory;
        const char* name;
        const char* description;
        std::vector<std::string> tags;
    };
    std::vector<Expect> all;
    all.push_back({make_stream_producer_factory(), "StreamProducerNode", "Produce batched output from an input array",
                   {"streaming", "producer", "batch"}});
    all.push_back({make_stream_consumer_factory(), "StreamConsumerNode",
                   "Consume a stream of items with aggregation operations", {"streaming", "consumer", "aggregate"}});
    all.push_back({make_stream_transform_factory(), "StreamTransformNode",
                   "Transform stream items with map, filter, and reordering operations",
                   {"streaming", "transform", "filter", "map"}});
    for (const Expect& e : all) {
        const core::NodeMetadata& m = e.factory->metadata();
        EXPECT_EQ(m.type_name, e.name);
        EXPECT_EQ(m.description, e.description);
        EXPECT_EQ(m.category, "streaming");
        EXPECT_EQ(m.version, "0.1.0");
        EXPECT_EQ(m.tags, e.tags);
        // Parameter descriptions are left out of the factory's metadata but present on the node's
        // own input_params, so the two lists are not interchangeable.
        for (const auto& p : m.inputs) EXPECT_FALSE(p.description) << e.name;
        // Built without a config, which all three node kinds must accept.
        const core::NodePtr node = testing::make_node(*e.factory);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type_name(), e.name);
        // Only the first input is checked, so the order of the parameters matters: a required one
        // with a description has to lead.
        EXPECT_TRUE(node->input_params().front().description) << e.name;
        EXPECT_TRUE(node->input_params().front().required) << e.name;
    }
}

}  // namespace
}  // namespace vantiro::nodes
