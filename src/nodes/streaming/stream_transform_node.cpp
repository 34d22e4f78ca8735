// StreamTransformNode: one list operation (map_field, filter_field, take,
// skip, reverse, unique, sort) applied to a copy of an array.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/streaming/stream_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "StreamTransformNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"field", "expression", "value", "count", "ascending"};

// Only the array and the operation name arrive per run; the operation's settings come from the
// configuration, so one node can run different operations with the same settings.
std::vector<core::ParamDef> inputs() {
    return {port("items", ParamType::array_of(ParamKind::Any), true, {}, "Array of values to transform"),
            port("operation", ParamType::of(ParamKind::String), true, {}, "Transform operation")};
}
std::vector<core::ParamDef> outputs() {
    return {port("items", ParamType::array_of(ParamKind::Any), false, {}, "Transformed items")};
}

// The node's settings, read once from its configuration; a value of another
// kind counts as absent.
struct TransformConfig {
    std::optional<std::string> field;       // map_field, filter_field, sort
    std::optional<std::string> expression;  // map_field when field is absent
    std::optional<Value> value;             // filter_field
    std::optional<std::uint64_t> count;     // take, skip; a negative Integer counts as absent
    bool ascending = true;                  // sort
};

// The member `name` of an Object item, or Null.
const Value& member_or_null(const Value& item, std::string_view name) {
    if (item.is_object()) {
        if (const Value* v = item.as_object().find(name)) return *v;
    }
    return Value::shared_null();
}

// Sort keys rank: null-like (Null, Bytes, Array, Object) < Bool < number < String.
int rank_of(const Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Bool: return 1;
    case core::ValueKind::Integer:
    case core::ValueKind::Float: return 2;
    case core::ValueKind::String: return 3;
    default: return 0;
    }
}

// -1, 0 or 1. NaN sorts after every other number and equal to NaN, so the
// order stays a strict weak ordering whatever the data.
int compare_keys(const Value& a, const Value& b) {
    const int ra = rank_of(a);
    const int rb = rank_of(b);
    // Differing ranks are settled here, so the typed accessors below run only on values of a
    // matching kind.
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
    case 1: return a.as_bool() == b.as_bool() ? 0 : (a.as_bool() ? 1 : -1);
    case 2: {
        // Both numbers are compared as doubles, so 1 and 1.0 tie. Beyond 2^53 neighbouring
        // Integers can round to the same double and tie as well.
        const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
        const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
        const bool xn = std::isnan(x);
        const bool yn = std::isnan(y);
        // Without this step NaN would tie with every number, since both `<` tests are false. Then
        // 1 ties with NaN and NaN with 2 while 1 < 2, which breaks the ordering std::stable_sort
        // requires.
        if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    case 3: {
        const int c = a.as_string().compare(b.as_string());  // bytewise, prefix first
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return 0;
    }
}

NodeError missing_field() { return NodeError::invalid_input("field", "field name in config", "none"); }

// Each branch builds a new array and leaves `items` untouched. Settings are checked only in the
// branch that needs them, so a missing `count` does not disturb a sort, and a missing one surfaces
// at run time, not at creation.
NodeOutcome<ValueArray> transform(const ValueArray& items, std::string_view op, const TransformConfig& config) {
    if (op == "take" || op == "skip") {
        if (!config.count) return base::unexpected(NodeError::invalid_input("count", "count in config", "none"));
        // Clamped to the array's size, which keeps the iterators in range and the cast lossless.
        // With a count of 10 and 3 items, take returns all three and skip returns none.
        const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*config.count, items.size()));
        if (op == "take") return ValueArray(items.begin(), items.begin() + n);
        return ValueArray(items.begin() + n, items.end());
    }
    if (op == "reverse") return ValueArray(items.rbegin(), items.rend());
    if (op == "map_field") {
        // `field` wins when both are set. `expression` is not evaluated; it serves as a member
        // name in the same lookup.
        const std::optional<std::string>& name = config.field ? config.field : config.expression;
        if (!name) return base::unexpected(missing_field());
        ValueArray out;
        out.reserve(items.size());
        // Gives one output per item, so positions line up with the input: for the field `a`, [{a:
        // 1}, 5] maps to [1, Null].
        for (const Value& item : items) out.push_back(member_or_null(item, *name));
        return out;
    }
    if (op == "filter_field") {
        if (!config.field) return base::unexpected(missing_field());
        if (!config.value) return base::unexpected(NodeError::invalid_input("value", "filter value in config", "none"));
        ValueArray out;
        for (const Value& item : items) {
            // Keeps the whole item, not just the member. An item without the field is compared as
            // Null and not skipped outright.
            if (member_or_null(item, *config.field) == *config.value) out.push_back(item);
        }
        return out;
    }
    if (op == "unique") {
        // Items are the same when their debug forms are: same kind, so the
        // Integer 1 and the Float 1.0 differ, and every NaN is one item.
        std::unordered_set<std::string> seen;
        ValueArray out;
        for (const Value& item : items) {
            // insert reports true only for a form not seen before, so the first occurrence stays
            // and order is kept: [3, 1, 3, 2, 1] becomes [3, 1, 2].
            if (seen.insert(value_debug_text(item)).second) out.push_back(item);
        }
        return out;
    }
    if (op == "sort") {
        ValueArray out = items;
        const std::optional<std::string>& field = config.field;
        const bool ascending = config.ascending;
        // The sort is stable, so items with equal keys keep their input order. Without a field the
        // items themselves are the keys; with one, items lacking it get a Null key and come first
        // when ascending, last when descending.
        std::stable_sort(out.begin(), out.end(), [&](const Value& a, const Value& b) {
            const Value& ka = field ? member_or_null(a, *field) : a;
            const Value& kb = field ? member_or_null(b, *field) : b;
            const int c = compare_keys(ka, kb);
            // Descending flips the test instead of reversing the result, so ties keep their input
            // order there too. Equal keys yield false both ways, as a strict ordering demands.
            return ascending ? c < 0 : c > 0;
        });
        return out;
    }
    return base::unexpected(NodeError::invalid_input(
        "operation", "one of: map_field, filter_field, take, skip, reverse, unique, sort", std::string(op)));
}

class StreamTransformNode final : public core::nodes::PortedNode {
public:
    explicit StreamTransformNode(TransformConfig config) : PortedNode(inputs(), outputs(), kConfigurationKeys), config_(std::move(config)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Looks up and checks both inputs, then hands them to transform with the fixed settings. The
    // pointers refer into `in`, which the coroutine keeps alive.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* items = in.find("items");
        if (items == nullptr || !items->is_array()) co_return base::unexpected(NodeError::missing_input("items"));
        const Value* op = in.find("operation");
        if (op == nullptr || !op->is_string()) co_return base::unexpected(NodeError::missing_input("operation"));
        auto result = transform(items->as_array(), op->as_string(), config_);
        if (!result) co_return base::unexpected(std::move(result.error()));
        ValueMap out;
        out.insert_or_assign(std::string_view("items"), Value(std::move(*result)));
        co_return out;
    }

private:
    TransformConfig config_;
};

class StreamTransformFactory final : public core::nodes::MetadataFactory {
public:
    StreamTransformFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Transform stream items with map, filter, and reordering operations", "streaming",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"streaming", "transform", "filter", "map"})) {}
    // Does not reject incomplete settings, since the operation that would need them is not known
    // until a run.
    core::CreateResult create(ValueMap config) const override {
        TransformConfig c;
        c.field = get_optional_string(config, "field");
        c.expression = get_optional_string(config, "expression");
        // A value of whatever kind is accepted, Null included; the optional keeps a configured
        // Null distinct from no filter value.
        if (const Value* v = config.find("value")) c.value = *v;
        // The sign is tested before the cast, because -1 would become 2^64 - 1 and make take
        // return everything.
        if (auto n = get_optional_integer(config, "count"); n && *n >= 0) c.count = static_cast<std::uint64_t>(*n);
        if (const Value* v = config.find("ascending"); v != nullptr && v->is_bool()) c.ascending = v->as_bool();
        return core::NodePtr(std::make_unique<StreamTransformNode>(std::move(c)));
    }
};

}  // namespace

// The factory class is local to this file, so other code obtains it through this function.
std::unique_ptr<core::NodeFactory> make_stream_transform_factory() {
    return std::make_unique<StreamTransformFactory>();
}
void register_stream_transform(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_stream_transform_factory());
}

}  // namespace vantiro::nodes
