// The Kafka nodes: produce one message, consume a group's next messages, and
// copy a group's pending messages from one topic to another, transformed.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/shared_backend.hpp"
#include "nodes/kafka/kafka_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using kafka::KafkaBackend;

// Connects workflow nodes to a shared message log. Each execution reads its inputs, awaits one or
// more operations of the store, and turns the result into an output map; a store error is returned
// as it came. The nodes keep no message state of their own: read positions live in the store, so
// what a consumer or stream node gets depends on earlier reads by the same group. Registration
// creates one store and gives it to all three factories, which is how a message from the producer
// reaches the other two.
constexpr std::int64_t kDefaultMaxMessages = 10;

// A node holding its ports and the registry's message log.
class KafkaNode : public core::nodes::PortedNode {
protected:
    KafkaNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
              std::shared_ptr<KafkaBackend> store)
        : PortedNode(std::move(inputs), std::move(outputs)), store_(std::move(store)) {}
    // Shared with the other nodes made for the same registry, so changes made through one node are
    // visible to the rest.
    std::shared_ptr<KafkaBackend> store_;
};

// The message as the consumer shows it; `headers` only when there are some.
Value message_object(const kafka::KafkaMessage& m) {
    ValueMap out;
    // A message without a key shows a null `key`, so the field is present either way, unlike
    // `headers`.
    out.insert_or_assign(std::string_view("key"), m.key ? Value(*m.key) : Value());
    // The stored payload is raw bytes and need not be valid UTF-8, so it is converted to text for
    // the output. The log keeps the original bytes.
    out.insert_or_assign(std::string_view("value"), Value(base::utf8_lossy(m.value)));
    out.insert_or_assign(std::string_view("topic"), Value(m.topic));
    out.insert_or_assign(std::string_view("partition"), Value(m.partition));
    // Offsets are unsigned in the log but integers are signed in a Value. An offset is a log
    // index, far below the signed limit.
    out.insert_or_assign(std::string_view("offset"), Value(static_cast<std::int64_t>(m.offset)));
    out.insert_or_assign(std::string_view("timestamp"), Value(m.timestamp));
    if (!m.headers.empty()) out.insert_or_assign(std::string_view("headers"), Value(m.headers));
    return Value(std::move(out));
}

// ---- KafkaProducerNode ----

std::vector<core::ParamDef> producer_inputs() {
    // Used for the node's own ports and again for the factory's metadata, so a change here reaches
    // both.
    return {port("topic", ParamType::of(ParamKind::String), true, {}, "Target Kafka topic"),
            port("key", ParamType::of(ParamKind::String), false, {}, "Message key for partitioning"),
            port("value", ParamType::of(ParamKind::String), true, {}, "Message payload"),
            port("headers", ParamType::of(ParamKind::Object), false, {}, "Message headers as key-value pairs")};
}
std::vector<core::ParamDef> producer_outputs() {
    return {port("sent", ParamType::of(ParamKind::Bool), false, {}, "Whether the message was produced successfully"),
            port("topic", ParamType::of(ParamKind::String), false, {}, "Topic the message was sent to"),
            port("partition", ParamType::of(ParamKind::Integer), false, {}, "Partition the message was written to"),
            port("offset", ParamType::of(ParamKind::Integer), false, {}, "Offset assigned to the message")};
}

class KafkaProducerNode final : public KafkaNode {
public:
    explicit KafkaProducerNode(std::shared_ptr<KafkaBackend> store)
        : KafkaNode(producer_inputs(), producer_outputs(), std::move(store)) {}
    std::string_view type_name() const override { return "KafkaProducerNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // Inputs are checked in order and the first failure is returned: with both `topic` and
        // `value` missing, the error is about `topic`. Nothing has been stored at that point.
        auto topic = get_required_string(in, "topic");
        if (!topic) co_return base::unexpected(std::move(topic.error()));
        auto value = get_required_string(in, "value");
        if (!value) co_return base::unexpected(std::move(value.error()));
        std::optional<std::string> key = get_optional_string(in, "key");
        const Value* headers = in.find("headers");
        // Headers that are missing or not an object become an empty map; they do not fail the
        // execution.
        ValueMap header_map = headers != nullptr && headers->is_object() ? headers->as_object() : ValueMap{};
        // Topic, key and value are moved into the call and must not be read afterwards. The
        // `topic` output is therefore taken from the result.
        auto call = store_->produce(std::move(*topic), std::move(key), std::move(*value), std::move(header_map));
        auto produced = co_await std::move(call);
        if (!produced) co_return base::unexpected(std::move(produced.error()));
        ValueMap out;
        // Never false: a message that could not be stored ends in an error above, with no outputs
        // at all.
        out.insert_or_assign(std::string_view("sent"), Value(true));
        out.insert_or_assign(std::string_view("topic"), Value(produced->topic));
        out.insert_or_assign(std::string_view("partition"), Value(produced->partition));
        out.insert_or_assign(std::string_view("offset"), Value(static_cast<std::int64_t>(produced->offset)));
        co_return out;
    }
};

// ---- KafkaConsumerNode ----

std::vector<core::ParamDef> consumer_inputs() {
    return {port("topic", ParamType::of(ParamKind::String), true, {}, "Kafka topic to consume from"),
            port("group_id", ParamType::of(ParamKind::String), true, {}, "Consumer group identifier"),
            port("max_messages", ParamType::of(ParamKind::Integer), false, {},
                 "Maximum messages to consume (default: 10)"),
            port("timeout_ms", ParamType::of(ParamKind::Integer), false, {}, "Timeout in milliseconds (default: 5000)")};
}
std::vector<core::ParamDef> consumer_outputs() {
    return {port("messages", ParamType::array_of(ParamKind::Object), false, {}, "Array of consumed message objects"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of messages consumed"),
            port("topic", ParamType::of(ParamKind::String), false, {}, "Topic messages were consumed from")};
}

class KafkaConsumerNode final : public KafkaNode {
public:
    explicit KafkaConsumerNode(std::shared_ptr<KafkaBackend> store)
        : KafkaNode(consumer_inputs(), consumer_outputs(), std::move(store)) {}
    std::string_view type_name() const override { return "KafkaConsumerNode"; }

    // Each execution continues where the group's last one stopped. With 25 messages waiting and
    // the default maximum, four executions in a row return 10, 10, 5 and 0 messages, provided
    // nobody else produces to the topic or reads for the group in between.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto topic = get_required_string(in, "topic");
        if (!topic) co_return base::unexpected(std::move(topic.error()));
        auto group = get_required_string(in, "group_id");
        if (!group) co_return base::unexpected(std::move(group.error()));
        // The in-memory log never waits for messages, so `timeout_ms` has
        // nothing to bound.
        const std::int64_t max_messages = get_optional_integer(in, "max_messages").value_or(kDefaultMaxMessages);
        // Must come before the cast below: -1 would turn into 2^64-1 and drain everything the
        // group has left. Zero is allowed and gives an empty list.
        if (max_messages < 0) {
            co_return base::unexpected(NodeError::invalid_input("max_messages", "a non-negative integer",
                                                                std::to_string(max_messages)));
        }
        // The topic is copied because it is needed again for the output, while the group is not
        // used after this call. Once the call succeeds, the group's position is already past these
        // messages, and another execution for the group will not get them again.
        auto call = store_->consume(*topic, std::move(*group), static_cast<std::uint64_t>(max_messages));
        auto consumed = co_await std::move(call);
        if (!consumed) co_return base::unexpected(std::move(consumed.error()));
        ValueArray messages;
        messages.reserve(consumed->size());
        for (const kafka::KafkaMessage& m : *consumed) messages.push_back(message_object(m));
        // Taken before the array is moved into the output. It is the number actually received,
        // which may be below the maximum, and it is 0 for a topic that does not exist.
        const auto count = static_cast<std::int64_t>(messages.size());
        ValueMap out;
        out.insert_or_assign(std::string_view("messages"), Value(std::move(messages)));
        out.insert_or_assign(std::string_view("count"), Value(count));
        out.insert_or_assign(std::string_view("topic"), Value(std::move(*topic)));
        co_return out;
    }
};

// ---- KafkaStreamNode ----

std::vector<core::ParamDef> stream_inputs() {
    return {port("source_topic", ParamType::of(ParamKind::String), true, {}, "Topic to consume messages from"),
            port("target_topic", ParamType::of(ParamKind::String), true, {}, "Topic to produce transformed messages to"),
            port("group_id", ParamType::of(ParamKind::String), true, {}, "Consumer group identifier"),
            port("transform_expression", ParamType::of(ParamKind::String), false, {},
                 "Optional transform: uppercase, lowercase, or pass-through")};
}
std::vector<core::ParamDef> stream_outputs() {
    return {port("processed_count", ParamType::of(ParamKind::Integer), false, {}, "Number of messages processed"),
            port("source_topic", ParamType::of(ParamKind::String), false, {}, "Source topic name"),
            port("target_topic", ParamType::of(ParamKind::String), false, {}, "Target topic name")};
}

// The payload after the transform: "uppercase" and "lowercase" (exactly)
// map the text by full Unicode case mapping; anything else passes it through.
std::string transformed(std::string payload, const std::optional<std::string>& expression) {
    // A missing expression compares unequal to both words and so passes the payload through, as
    // does `Uppercase` with a capital letter. Only the two case mappings go through the UTF-8
    // conversion; a payload passed through keeps its exact bytes.
    if (expression == "uppercase") return unicode_upper(base::utf8_lossy(payload));
    if (expression == "lowercase") return unicode_lower(base::utf8_lossy(payload));
    return payload;
}

class KafkaStreamNode final : public KafkaNode {
public:
    explicit KafkaStreamNode(std::shared_ptr<KafkaBackend> store)
        : KafkaNode(stream_inputs(), stream_outputs(), std::move(store)) {}
    std::string_view type_name() const override { return "KafkaStreamNode"; }

    // Drains the group's pending messages in one read, then produces them one at a time. The
    // amount of work is fixed by that read: messages that arrive in the source while the loop runs
    // are left for the next execution.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto source = get_required_string(in, "source_topic");
        if (!source) co_return base::unexpected(std::move(source.error()));
        auto target = get_required_string(in, "target_topic");
        if (!target) co_return base::unexpected(std::move(target.error()));
        auto group = get_required_string(in, "group_id");
        if (!group) co_return base::unexpected(std::move(group.error()));
        const std::optional<std::string> expression = get_optional_string(in, "transform_expression");

        // Moves the group's position to the end of the source before anything is written to the
        // target. If source and target are the same topic, the copies are appended behind that
        // position: 3 messages give a log of 6 with the position at 3, and the next execution
        // picks up the 3 copies.
        auto take = store_->consume_all(*source, std::move(*group));
        auto consumed = co_await std::move(take);
        if (!consumed) co_return base::unexpected(std::move(consumed.error()));
        for (kafka::KafkaMessage& m : *consumed) {
            // Key and headers travel with the payload, while partition, offset and timestamp are
            // assigned anew by the target topic. Each produce is awaited before the next one
            // starts, so this execution writes its messages in source order.
            auto put = store_->produce(*target, std::move(m.key), transformed(std::move(m.value), expression),
                                       std::move(m.headers));
            auto produced = co_await std::move(put);
            // Ends the execution at the first failure. Messages already written stay in the
            // target, and those not yet copied are not handed to this group again, because its
            // position has moved past them.
            if (!produced) co_return base::unexpected(std::move(produced.error()));
        }
        ValueMap out;
        // The loop moved the contents out of the messages but left the vector's length alone, so
        // the size is still the number consumed.
        out.insert_or_assign(std::string_view("processed_count"), Value(static_cast<std::int64_t>(consumed->size())));
        out.insert_or_assign(std::string_view("source_topic"), Value(std::move(*source)));
        out.insert_or_assign(std::string_view("target_topic"), Value(std::move(*target)));
        co_return out;
    }
};

// Fills in the category the three nodes share and strips the port descriptions, which stay on the
// ports of the nodes themselves.
core::NodeMetadata metadata_of(std::string_view type, std::string_view description,
                               std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                               std::vector<std::string> tags) {
    return core::nodes::make_metadata(type, description, "kafka", core::nodes::without_descriptions(std::move(inputs)),
                                      core::nodes::without_descriptions(std::move(outputs)), std::move(tags));
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_kafka_producer_factory(std::shared_ptr<KafkaBackend> store) {
    return make_shared_backend_factory<KafkaProducerNode>(
        metadata_of("KafkaProducerNode", "Produce messages to a Kafka topic", producer_inputs(), producer_outputs(),
                    {"kafka", "producer", "messaging"}),
        std::move(store));
}

std::unique_ptr<core::NodeFactory> make_kafka_consumer_factory(std::shared_ptr<KafkaBackend> store) {
    return make_shared_backend_factory<KafkaConsumerNode>(
        metadata_of("KafkaConsumerNode", "Consume messages from a Kafka topic", consumer_inputs(),
                    consumer_outputs(), {"kafka", "consumer", "messaging"}),
        std::move(store));
}

std::unique_ptr<core::NodeFactory> make_kafka_stream_factory(std::shared_ptr<KafkaBackend> store) {
    return make_shared_backend_factory<KafkaStreamNode>(
        metadata_of("KafkaStreamNode", "Stream-process messages from source to target Kafka topic", stream_inputs(),
                    stream_outputs(), {"kafka", "stream", "messaging", "etl"}),
        std::move(store));
}

void register_kafka_family(core::NodeRegistry& registry) {
    // Created once per call, so two registries do not see each other's topics. The factories must
    // all receive this same store; with one each, a consumer would never find what a producer
    // wrote. Its limits are the defaults of KafkaLimits.
    const std::shared_ptr<KafkaBackend> store = std::make_shared<kafka::InMemoryKafkaBackend>();
    (void)registry.register_factory(make_kafka_producer_factory(store));
    (void)registry.register_factory(make_kafka_consumer_factory(store));
    (void)registry.register_factory(make_kafka_stream_factory(store));
}

}  // namespace vantiro::nodes
