#pragma once
// The vector family of the node library: input parsing and registration.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/vector/vector_store.hpp"

namespace vantiro::nodes {

namespace vector {
// Integers and Floats as the nearest 32-bit floats; any other item is
// InvalidInput named by `name_format` with the item's position, expected
// "float", got its debug form.
NodeOutcome<std::vector<float>> parse_float_array(const core::ValueArray& items, std::string_view name_format);

// One item of the upsert node's `vectors`, checked against the configured
// dimension when there is one.
NodeOutcome<VectorRecord> parse_vector_record(const core::Value& item, std::optional<std::int64_t> dimension);
}  // namespace vector

// VectorUpsertNode, VectorQueryNode and VectorDeleteNode with one new store
// shared by the three.
void register_vector_family(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
