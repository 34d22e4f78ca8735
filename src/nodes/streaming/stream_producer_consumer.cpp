// StreamProducerNode and StreamConsumerNode: an array cut into batches, and
// an array reduced by one aggregation.
#include <string>
#include <string_view>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/streaming/stream_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// --- producer ------------------------------------------------------------

constexpr std::string_view kProducer = "StreamProducerNode";
// The keys the producer's factory reads from the configuration.
constexpr std::string_view kProducerConfigurationKeys[] = {"batch_size"};

// One port list feeds both the node's constructor and, stripped of descriptions, the factory's
// metadata, so an edit here reaches both.
std::vector<core::ParamDef> producer_inputs() {
    return {port("data", ParamType::array_of(ParamKind::Any), true, {}, "Array of values to produce"),
            port("batch_size", ParamType::of(ParamKind::Integer), false, {},
                 "Items per batch (overrides config default)")};
}
// The elements of `items` are Any because their shape depends on the batch size: bare values at
// size 1, arrays at larger sizes.
std::vector<core::ParamDef> producer_outputs() {
    return {port("items", ParamType::array_of(ParamKind::Any), false, {}, "Batched output items"),
            port("total_count", ParamType::of(ParamKind::Integer), false, {}, "Total number of input items"),
            port("batch_count", ParamType::of(ParamKind::Integer), false, {}, "Number of batches produced")};
}

// Cuts `data` into consecutive batches, with the `batch_size` input taking precedence over the
// configured size. Five values at size 2 give batches of 2, 2 and 1, with total_count 5 and
// batch_count 3.
NodeOutcome<ValueMap> produce(const ValueMap& in, std::int64_t configured_size) {
    const Value* data = in.find("data");
    if (data == nullptr || !data->is_array()) return base::unexpected(NodeError::missing_input("data"));
    // A batch_size input of another kind is ignored, not refused.
    const std::int64_t size = get_optional_integer(in, "batch_size").value_or(configured_size);
    // Tested after the fallback, so one check covers both sources of the size. The code below
    // relies on it: a size of 0 would divide by zero, and a negative one would turn into a huge
    // unsigned number.
    if (size <= 0) return base::unexpected(NodeError::invalid_input("batch_size", "positive integer", std::to_string(size)));

    const ValueArray& all = data->as_array();
    ValueArray items;
    // At size 1 the values pass through bare, not wrapped in one-element arrays: [7, 8] stays [7,
    // 8] with batch_count 2. An empty array also takes this path, whatever the valid size, and
    // yields no batches and two zero counts.
    if (size == 1 || all.empty()) {
        items = all;
    } else {
        const auto n = static_cast<std::uint64_t>(size);
        // Division rounded up, so a short last batch is counted: 5 values at size 2 give (5 + 2 -
        // 1) / 2 = 3.
        items.reserve((all.size() + n - 1) / n);
        // The step is clamped to what is left, so `at` lands exactly on the array's size and
        // cannot overflow even with a batch size near the Integer maximum. For 5 values at size 2,
        // `at` runs 0, 2, 4 and `end` runs 2, 4, 5.
        for (std::size_t at = 0; at < all.size(); at += std::min<std::uint64_t>(n, all.size() - at)) {
            const std::size_t end = at + std::min<std::uint64_t>(n, all.size() - at);
            items.emplace_back(ValueArray(all.begin() + static_cast<std::ptrdiff_t>(at),
                                          all.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("total_count"), Value(static_cast<std::int64_t>(all.size())));
    // Must come before `items` is moved into the output below, since a moved-from array no longer
    // has a dependable size.
    out.insert_or_assign(std::string_view("batch_count"), Value(static_cast<std::int64_t>(items.size())));
    out.insert_or_assign(std::string_view("items"), Value(std::move(items)));
    return out;
}

class StreamProducerNode final : public core::nodes::PortedNode {
public:
    explicit StreamProducerNode(std::int64_t batch_size)
        : PortedNode(producer_inputs(), producer_outputs(), kProducerConfigurationKeys), batch_size_(batch_size) {}
    std::string_view type_name() const override { return kProducer; }
    // `in` is taken by value, so it lives in the coroutine frame while produce reads it by
    // reference. An error from produce becomes the node's result unchanged.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        co_return produce(in, batch_size_);
    }

private:
    std::int64_t batch_size_;  // unchecked at creation: a size below 1 fails each run that relies on it
};

class StreamProducerFactory final : public core::nodes::MetadataFactory {
public:
    StreamProducerFactory()
        : MetadataFactory(core::nodes::make_metadata(kProducer, "Produce batched output from an input array", "streaming",
                                                     core::nodes::without_descriptions(producer_inputs()),
                                                     core::nodes::without_descriptions(producer_outputs()),
                                                     {"streaming", "producer", "batch"})) {}
    // With no usable `batch_size` the node gets 1, which passes values through unbatched. The size
    // is a default only: a node configured with 0 still works in a run whose input supplies 3.
    core::CreateResult create(ValueMap config) const override {
        const std::int64_t size = get_optional_integer(config, "batch_size").value_or(1);
        return core::NodePtr(std::make_unique<StreamProducerNode>(size));
    }
};

// --- consumer ------------------------------------------------------------

constexpr std::string_view kConsumer = "StreamConsumerNode";

// `operation` is a plain String port, so the names in its description have to be kept in step with
// the branches and the error text in consume.
std::vector<core::ParamDef> consumer_inputs() {
    return {port("items", ParamType::array_of(ParamKind::Any), true, {}, "Array of values to consume"),
            port("operation", ParamType::of(ParamKind::String), true, {},
                 "Aggregation operation: collect, count, first, last, sum, flatten")};
}
std::vector<core::ParamDef> consumer_outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Aggregated result")};
}

// Adds Integers and Floats in separate totals, so a list of Integers alone never goes through
// floating point. [1, 2.5, 3] gives 4 and 2.5, hence the Float 6.5; an empty list gives the
// Integer 0. One element of another kind fails the whole sum, and the error names its index.
NodeOutcome<Value> sum(const ValueArray& items) {
    std::uint64_t integers = 0;  // two's-complement wrap-around on overflow
    double floats = 0.0;
    bool any_float = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& v = items[i];
        if (v.is_int()) {
            // Unsigned addition is used because signed overflow is undefined. Negative values
            // still come out right: -1 becomes 2^64 - 1, and adding 3 wraps to 2.
            integers += static_cast<std::uint64_t>(v.as_int());
        } else if (v.is_float()) {
            floats += v.as_float();
            any_float = true;
        } else {
            return base::unexpected(NodeError::invalid_input(fmt::format("items[{}]", i), "numeric (Integer or Float)",
                                                             value_debug_text(v)));
        }
    }
    const auto total = static_cast<std::int64_t>(integers);
    // The kind of the result follows from whether a Float was seen, not from the Float total, so
    // [1, 0.0] gives the Float 1.0.
    if (any_float) return Value(static_cast<double>(total) + floats);
    return Value(total);
}

// Picks the aggregation by exact, case-sensitive name. `first` and `last` on an empty list succeed
// with a default-constructed Value instead of failing, because front() and back() are undefined
// there.
NodeOutcome<Value> consume(const ValueArray& items, std::string_view op) {
    if (op == "collect") return Value(items);
    if (op == "count") return Value(static_cast<std::int64_t>(items.size()));
    if (op == "first") return items.empty() ? Value() : items.front();
    if (op == "last") return items.empty() ? Value() : items.back();
    if (op == "sum") return sum(items);
    // Opens one level only: [1, [2, [3]], []] becomes [1, 2, [3]]. Elements that are not arrays
    // are kept in place, and an empty array adds nothing.
    if (op == "flatten") {
        ValueArray flat;
        for (const Value& v : items) {
            if (v.is_array()) {
                flat.insert(flat.end(), v.as_array().begin(), v.as_array().end());
            } else {
                flat.push_back(v);
            }
        }
        return Value(std::move(flat));
    }
    return base::unexpected(NodeError::invalid_input(
        "operation", "one of: collect, count, first, last, sum, flatten", std::string(op)));
}

class StreamConsumerNode final : public core::nodes::PortedNode {
public:
    StreamConsumerNode() : PortedNode(consumer_inputs(), consumer_outputs()) {}
    std::string_view type_name() const override { return kConsumer; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* items = in.find("items");
        // An input of the wrong kind is reported just like an absent one.
        if (items == nullptr || !items->is_array()) co_return base::unexpected(NodeError::missing_input("items"));
        const Value* op = in.find("operation");
        if (op == nullptr || !op->is_string()) co_return base::unexpected(NodeError::missing_input("operation"));
        auto result = consume(items->as_array(), op->as_string());
        // Has to leave before `*result` is read below, as a failed outcome holds no value.
        if (!result) co_return base::unexpected(std::move(result.error()));
        ValueMap out;
        out.insert_or_assign(std::string_view("result"), std::move(*result));
        co_return out;
    }
};

class StreamConsumerFactory final : public core::nodes::MetadataFactory {
public:
    StreamConsumerFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kConsumer, "Consume a stream of items with aggregation operations", "streaming",
              core::nodes::without_descriptions(consumer_inputs()), core::nodes::without_descriptions(consumer_outputs()),
              {"streaming", "consumer", "aggregate"})) {}
    // The configuration is ignored, because the operation arrives as an input on each run.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<StreamConsumerNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_stream_producer_factory() { return std::make_unique<StreamProducerFactory>(); }
std::unique_ptr<core::NodeFactory> make_stream_consumer_factory() { return std::make_unique<StreamConsumerFactory>(); }
// Builds a new factory on each call and hands its ownership to the registry.
void register_stream_producer(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_stream_producer_factory());
}
void register_stream_consumer(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_stream_consumer_factory());
}

}  // namespace vantiro::nodes
