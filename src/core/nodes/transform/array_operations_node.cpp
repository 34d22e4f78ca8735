// ArrayOperationsNode: reorders, filters, slices and summarises arrays of
// any values.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"

namespace vantiro::core {
namespace {

constexpr std::string_view kTypeName = "ArrayOperationsNode";

// Each enumerator's position is also its index in kOperations, because array_operation casts the
// index of the matched name straight to Op. "slice" is entry 8 and Slice is 8. A new operation
// needs the same position in both lists.
enum class Op : std::size_t { Length, Reverse, Flatten, First, Last, Unique, Sort, FilterNull, Slice };
constexpr std::array<std::string_view, 9> kOperations = {"length", "reverse", "flatten", "first",      "last",
                                                         "unique", "sort",    "filter_null", "slice"};

// `start` and `end` are declared optional since only slice reads them; array_operation itself
// insists on `start` in that case.
std::vector<ParamDef> input_ports() {
    using nodes::port;
    const auto integer = ParamType::of(ParamKind::Integer);
    return {
        port("array", ParamType::array_of(ParamKind::Any), true, {}, "The array to operate on"),
        port("operation", ParamType::of(ParamKind::String), true, {}, "The operation to perform"),
        port("start", integer, false, {}, "Start index (for slice)"),
        port("end", integer, false, {}, "End index (for slice, exclusive)"),
    };
}

std::vector<ParamDef> output_ports() {
    return {nodes::port("result", ParamType::of(ParamKind::Any), false, {},
                        "Array or single value depending on operation")};
}

// The result depends on the order of the calls, so arrays holding the same elements in another
// order will normally hash differently. The arithmetic is unsigned, so overflow simply wraps.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A hash consistent with Value equality: equal values hash alike (0.0 and
// -0.0 included). Values of different kinds are never equal.
std::size_t value_hash(const Value& v) {
    // Starting from the kind separates values that mix in nothing more, such as null, an empty
    // array and an empty object.
    std::size_t h = static_cast<std::size_t>(v.kind());
    switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Bool: mix(h, v.as_bool() ? 1 : 0); break;
    case ValueKind::Integer: mix(h, std::hash<std::int64_t>{}(v.as_int())); break;
    case ValueKind::Float: {
        const double f = v.as_float();
        mix(h, std::hash<double>{}(f == 0.0 ? 0.0 : f));
        break;
    }
    case ValueKind::String: mix(h, std::hash<std::string_view>{}(v.as_string())); break;
    case ValueKind::Bytes: {
        const auto b = v.as_bytes();
        // Viewed by pointer and length, so zero bytes inside the content count like any others.
        mix(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
        break;
    }
    case ValueKind::Array:
        for (const Value& e : v.as_array()) mix(h, value_hash(e));
        break;
    case ValueKind::Object:
        // Since mix depends on order, equal objects hash alike only because entries are visited in
        // key order.
        for (const auto& [key, e] : v.as_object()) {
            mix(h, std::hash<std::string_view>{}(key.view()));
            mix(h, value_hash(e));
        }
        break;
    }
    return h;
}

// First occurrences in order, equality being Value equality: 1 and 1.0
// differ, so do Bytes of equal length but other content; NaN equals nothing,
// so every NaN is kept.
ValueArray unique(const ValueArray& items) {
    ValueArray out;
    // Indexes are kept instead of pointers because `out` may move its elements when it grows.
    std::unordered_multimap<std::size_t, std::size_t> seen;  // hash -> index into out
    seen.reserve(items.size());
    for (const Value& item : items) {
        const std::size_t h = value_hash(item);
        const auto [lo, hi] = seen.equal_range(h);
        bool duplicate = false;
        // An equal hash only nominates candidates; the comparison decides. Two different values
        // that collide are therefore both kept, each with its own entry under that hash.
        for (auto it = lo; it != hi && !duplicate; ++it) duplicate = out[it->second] == item;
        if (duplicate) continue;
        seen.emplace(h, out.size());
        out.push_back(item);
    }
    return out;
}

// Opens one level only: [1, [2, [3]], []] becomes [1, 2, [3]]. Inner arrays deeper down stay
// whole, and an empty one adds nothing.
ValueArray flatten(const ValueArray& items) {
    ValueArray out;
    for (const Value& item : items) {
        if (item.is_array()) out.insert(out.end(), item.as_array().begin(), item.as_array().end());
        else out.push_back(item);
    }
    return out;
}

// Elements from `start` up to, not including, `end` (the end of the array
// when `end` is not given or out of range).
ValueArray slice(const ValueArray& items, std::int64_t start, std::optional<std::int64_t> end) {
    const std::size_t n = items.size();
    // The sign is tested before the cast to unsigned, which would turn a negative end into a huge
    // number. With 5 items, an end of 3 gives 3, while -1 and 9 both give 5.
    const std::size_t e = end && *end >= 0 && static_cast<std::uint64_t>(*end) <= n ? static_cast<std::size_t>(*end) : n;
    // Past this check 0 <= start < e <= n holds, which keeps the iterator arithmetic below within
    // the array. For 5 items, start 1 and end 3 yield the items at 1 and 2; start 3 and end 3
    // yield none.
    if (start < 0 || static_cast<std::uint64_t>(start) >= e) return {};
    return ValueArray(items.begin() + start, items.begin() + static_cast<std::ptrdiff_t>(e));
}

// `array` is checked before `operation`, so when both are bad the error is about the array.
NodeResult array_operation(const ValueMap& inputs) {
    auto array = nodes::require_array(inputs, "array");
    if (!array) return base::unexpected(std::move(array.error()));
    auto op = nodes::require_operation(inputs, kOperations);
    if (!op) return base::unexpected(std::move(op.error()));
    const ValueArray& items = **array;

    switch (static_cast<Op>(*op)) {
    case Op::Length: return nodes::result_map(Value(static_cast<std::int64_t>(items.size())));
    case Op::Reverse: return nodes::result_map(Value(ValueArray(items.rbegin(), items.rend())));
    case Op::Flatten: return nodes::result_map(Value(flatten(items)));
    // An empty array is not an error for first and last; both then give a default-constructed
    // Value.
    case Op::First: return nodes::result_map(items.empty() ? Value() : items.front());
    case Op::Last: return nodes::result_map(items.empty() ? Value() : items.back());
    case Op::Unique: return nodes::result_map(Value(unique(items)));
    case Op::Sort: {
        // Sorting works in place and `items` is const, so a copy is sorted.
        ValueArray sorted = items;
        stable_sort_values(sorted);
        return nodes::result_map(Value(std::move(sorted)));
    }
    case Op::FilterNull: {
        ValueArray out;
        for (const Value& item : items) {
            // Looks at the top level only: [null, 0, [null]] becomes [0, [null]].
            if (!item.is_null()) out.push_back(item);
        }
        return nodes::result_map(Value(std::move(out)));
    }
    case Op::Slice: {
        auto start = nodes::require_integer(inputs, "start");
        if (!start) return base::unexpected(std::move(start.error()));
        return nodes::result_map(Value(slice(items, *start, nodes::optional_integer(inputs, "end"))));
    }
    }
    // Reached only if the index matches no enumerator. With no default in the switch, a compiler
    // can warn about an operation left out.
    return base::unexpected(NodeError::internal("unhandled array operation"));
}

// Taking the map by value puts it in the coroutine frame, where it outlives the references
// array_operation works with.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { co_return array_operation(inputs); }

}  // namespace

std::unique_ptr<NodeFactory> make_array_operations_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Array manipulation operations",
        .category = "transform",
        .tags = {"transform", "array", "collection"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
