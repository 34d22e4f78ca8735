#pragma once
// Conversions between the values of node inputs and outputs and the plain
// lists that store-backed node families hand to their stores.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace vantiro::nodes {

// Copies of the maps of the elements that are Objects, in order; other
// elements (nested Arrays included) are skipped.
std::vector<core::ValueMap> collect_object_maps(std::span<const core::Value> elements);

// One Array of Floats per vector, in order; numbers are kept as they are.
std::vector<core::Value> float_vectors_to_values(std::span<const std::vector<double>> vectors);

// One stored graph node as the Object {id, labels, properties}: copies of its
// identifier, its labels in stored order (duplicates kept) and its property
// map, sharing nothing mutable with the store.
core::Value graph_node_to_value(std::string_view id, std::span<const std::string> labels,
                                const core::ValueMap& properties);

// Copies of the items whose member `field` equals `expected` (an item that is
// not an Object, or lacks the member, counts as holding Null).
std::vector<core::Value> select_by_field(std::span<const core::Value> items, std::string_view field,
                                         const core::Value& expected);

}  // namespace vantiro::nodes
