/*
 * Checks conversions between plain C++ containers and Value trees: picking objects out of an
 * array, wrapping float vectors, selecting items by a field and building a graph node. Results are
 * mostly compared as text, which also shows element order and whether a number is an Integer or a
 * Float.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/common/value_conversions.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::inputs_of;

TEST(ValueConversions, ObjectMapsVectorsAndSelection) {
    const ValueMap in = inputs_of(R"({"e": [{"a": 1}, 2, "s", null, {}, [{"b": 1}]]})");
    std::vector<ValueMap> maps = collect_object_maps(in.find("e")->as_array());
    // Only top-level objects are collected: {"a": 1} and {} qualify, while the object inside the
    // nested array does not.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].to_text(), R"({"a": 1})");
    EXPECT_TRUE(maps[1].empty());
    // Changing a collected map must leave the source array as it was.
    maps[0].insert_or_assign(std::string_view("a"), Value(9));
    EXPECT_EQ(in.find("e")->as_array()[0].to_text(), R"({"a": 1})");

    const std::vector<std::vector<double>> vectors = {{0.5, -1.0}, {}, {2.0}};
    std::vector<Value> values = float_vectors_to_values(vectors);
    EXPECT_EQ(Value(ValueArray(values.begin(), values.end())).to_text(), "[[0.5, -1.0], [], [2.0]]");
    EXPECT_TRUE(values[2].as_array()[0].is_float());

    const ValueMap items = inputs_of(R"({"i": [{"k": 1}, {"k": null}, {"j": 1}, 5, {"k": 1.0}]})");
    const auto as_text = [](const std::vector<Value>& selected) {
        return Value(ValueArray(selected.begin(), selected.end())).to_text();
    };
    // A Null target matches an explicit null, an object without the field, and even the non-object
    // 5.
    EXPECT_EQ(as_text(select_by_field(items.find("i")->as_array(), "k", Value())), R"([{"k": null}, {"j": 1}, 5])");
    // Matching respects the number type: Integer 1 does not select the item holding 1.0.
    EXPECT_EQ(as_text(select_by_field(items.find("i")->as_array(), "k", Value(1))), R"([{"k": 1}])");
}

TEST(ValueConversions, GraphNodes) {
    const std::vector<std::string> labels = {"B", "A", "B"};
    ValueMap props = inputs_of(R"({"age": 3})");
    const Value node = graph_node_to_value("n1", labels, props);
    EXPECT_EQ(node.to_text(), R"({"id": "n1", "labels": ["B", "A", "B"], "properties": {"age": 3}})");
    // The node keeps its own properties, so a later change to props must not show in it.
    props.insert_or_assign(std::string_view("age"), Value(4));
    EXPECT_EQ(node.as_object().find("properties")->to_text(), R"({"age": 3})");
    EXPECT_EQ(graph_node_to_value("", {}, {}).to_text(), R"({"id": "", "labels": [], "properties": {}})");
}

}  // namespace
}  // namespace vantiro::nodes
