/*
 * Builds new values and lists from the data that nodes and stores exchange. The functions are
 * independent of each other, keep input order and leave their inputs unchanged.
 */
#include "nodes/common/value_conversions.hpp"

namespace vantiro::nodes {

std::vector<core::ValueMap> collect_object_maps(std::span<const core::Value> elements) {
    std::vector<core::ValueMap> out;
    for (const core::Value& v : elements) {
        if (v.is_object()) out.push_back(v.as_object());
    }
    return out;
}

std::vector<core::Value> float_vectors_to_values(std::span<const std::vector<double>> vectors) {
    std::vector<core::Value> out;
    out.reserve(vectors.size());
    for (const auto& vector : vectors) {
        // An empty vector still yields an empty Array, so result positions match the input: {1.0,
        // 2.5} and {} give a two-element Array and an empty one.
        core::ValueArray items;
        items.reserve(vector.size());
        for (double x : vector) items.emplace_back(x);
        out.emplace_back(std::move(items));
    }
    return out;
}

core::Value graph_node_to_value(std::string_view id, std::span<const std::string> labels,
                                const core::ValueMap& properties) {
    core::ValueArray label_values;
    label_values.reserve(labels.size());
    for (const std::string& label : labels) label_values.emplace_back(label);
    core::ValueMap out;
    out.insert_or_assign(std::string_view("id"), core::Value(id));
    out.insert_or_assign(std::string_view("labels"), core::Value(std::move(label_values)));
    out.insert_or_assign(std::string_view("properties"), core::Value(properties));
    return core::Value(std::move(out));
}

std::vector<core::Value> select_by_field(std::span<const core::Value> items, std::string_view field,
                                         const core::Value& expected) {
    std::vector<core::Value> out;
    for (const core::Value& item : items) {
        const core::Value* member = item.is_object() ? item.as_object().find(field) : nullptr;
        // With `field` "a" and `expected` Null, the items {a: 1}, {b: 2} and 7 give {b: 2} and 7:
        // the last two have no "a" and so count as Null.
        if ((member != nullptr ? *member : core::Value::shared_null()) == expected) out.push_back(item);
    }
    return out;
}

}  // namespace vantiro::nodes
