// RedisCommandNode, RedisPubSubNode and RedisStreamNode: each execution sends
// one command to the registry's shared Redis store and returns its reply as
// "result". The nodes keep no state of their own; everything lives in the
// store, so nodes of one registry see each other's keys, channels and streams.
#include "nodes/redis/redis_nodes.hpp"

#include <utility>

#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/shared_backend.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using redis::RedisBackend;

using Backend = std::shared_ptr<RedisBackend>;

// The key must stay equal to the name of the output port that all three node classes declare.
ValueMap result_of(Value reply) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), std::move(reply));
    return out;
}

// One command on the store; its reply as "result", its error unchanged.
NodeOutcome<ValueMap> run_command(RedisBackend& backend, std::string_view command, ValueArray args) {
    auto reply = backend.execute(command, std::move(args));
    if (!reply) return base::unexpected(std::move(reply.error()));
    return result_of(std::move(*reply));
}

// The text of input `key` when it is a String, else the configured text, else
// MissingInput naming `key` (an input of another kind counts as absent).
NodeOutcome<std::string> input_or_configured(const ValueMap& in, std::string_view key,
                                             const std::optional<std::string>& configured) {
    // An empty String is still a String, so it overrides the configured text and does not fall
    // back to it.
    if (const Value* v = in.find(key); v && v->is_string()) return std::string(v->as_string());
    if (configured) return *configured;
    return base::unexpected(NodeError::missing_input(std::string(key)));
}

core::NodeMetadata redis_metadata(std::string_view name, std::string_view description,
                                  std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                                  std::vector<std::string> tags) {
    // Only the metadata's ports go through without_descriptions; the node constructors pass the
    // same port lists on unchanged.
    return core::nodes::make_metadata(name, description, "redis", core::nodes::without_descriptions(std::move(inputs)),
                                      core::nodes::without_descriptions(std::move(outputs)), std::move(tags));
}

// ---- RedisCommandNode ------------------------------------------------------

std::vector<core::ParamDef> command_inputs() {
    return {port("command", ParamType::of(ParamKind::String), false, {}, "Redis command (overrides config)"),
            port("args", ParamType::array_of(ParamKind::Any), false, {}, "Command arguments (overrides config)")};
}
std::vector<core::ParamDef> command_outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "The command response")};
}
// The config keys that make_command_node reads, handed to PortedNode as well. Keep the two in step
// when adding one.
constexpr std::string_view kCommandKeys[] = {"command", "args"};

// Sends whatever command it is given. The command and the arguments are chosen separately, each
// from its input first and from the config second, so an input command can run with configured
// arguments. Nothing is checked here beyond the command's presence; the store judges its name and
// its argument count.
class RedisCommandNode final : public core::nodes::PortedNode {
public:
    RedisCommandNode(ValueArray args, std::optional<std::string> command, Backend backend)
        : PortedNode(command_inputs(), command_outputs(), kCommandKeys), args_(std::move(args)),
          command_(std::move(command)), backend_(std::move(backend)) {}
    std::string_view type_name() const override { return "RedisCommandNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // Inputs of another kind than their port's are ignored, not errors.
        auto command = input_or_configured(in, "command", command_);
        if (!command) co_return base::unexpected(std::move(command.error()));
        const Value* a = in.find("args");
        // A copy is needed: run_command consumes the array, while args_ must survive for the next
        // execution of this const method. An empty array input still counts as an array and
        // replaces the configured arguments.
        ValueArray args = a && a->is_array() ? a->as_array() : args_;
        // There is no co_await in this coroutine, so the store call runs to completion within the
        // task's own step.
        co_return run_command(*backend_, *command, std::move(args));
    }

private:
    ValueArray args_;
    // When empty, each execution must bring the command as an input, or it ends with MissingInput.
    std::optional<std::string> command_;
    Backend backend_;
};

core::NodeMetadata command_metadata() {
    return redis_metadata("RedisCommandNode", "Execute arbitrary Redis commands", command_inputs(), command_outputs(),
                          {"redis", "command", "cache"});
}

core::CreateResult make_command_node(ValueMap config, Backend backend) {
    const Value* args = config.find("args");
    // A config without a command is accepted here; the lack of one shows only on execution, where
    // an input may still supply it. An "args" entry that is not an array is treated as no
    // arguments.
    return core::NodePtr(std::make_unique<RedisCommandNode>(args && args->is_array() ? args->as_array() : ValueArray(),
                                                            get_optional_string(config, "command"),
                                                            std::move(backend)));
}

// ---- RedisPubSubNode -------------------------------------------------------

std::vector<core::ParamDef> pubsub_inputs() {
    return {port("message", ParamType::of(ParamKind::Any), false, {}, "Message to publish (required for publish mode)"),
            port("channel", ParamType::of(ParamKind::String), false, {}, "Channel name (overrides config)")};
}
std::vector<core::ParamDef> pubsub_outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {},
                 "Subscriber count (publish) or messages array (subscribe)")};
}
// The config keys read by make_pubsub_node. The mode has no input port, so it is fixed when the
// node is created.
constexpr std::string_view kPubSubKeys[] = {"mode", "channel"};

enum class PubSubMode : std::uint8_t { Publish, Subscribe };

// Publishing and subscribing meet only in the shared store: a publish execution queues one
// message, and a subscribe execution takes all that wait on the channel at that moment. It does
// not wait for new ones, so an empty array is a normal result, and two subscribing nodes on one
// channel divide the messages between them.
class RedisPubSubNode final : public core::nodes::PortedNode {
public:
    RedisPubSubNode(std::optional<std::string> channel, Backend backend, PubSubMode mode)
        : PortedNode(pubsub_inputs(), pubsub_outputs(), kPubSubKeys), channel_(std::move(channel)),
          backend_(std::move(backend)), mode_(mode) {}
    std::string_view type_name() const override { return "RedisPubSubNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto channel = input_or_configured(in, "channel", channel_);
        if (!channel) co_return base::unexpected(std::move(channel.error()));
        // Subscribe mode returns before the message is looked up, so a message input is ignored
        // here and its absence is no error.
        if (mode_ == PubSubMode::Subscribe) co_return run_command(*backend_, "SUBSCRIBE", {Value(*channel)});
        // The pointer is not const, because the message is moved out of the inputs into the
        // command. Any kind of Value may be published.
        Value* message = in.find("message");
        if (!message) co_return base::unexpected(NodeError::missing_input("message"));
        co_return run_command(*backend_, "PUBLISH", {Value(*channel), std::move(*message)});
    }

private:
    std::optional<std::string> channel_;
    Backend backend_;
    PubSubMode mode_;
};

core::NodeMetadata pubsub_metadata() {
    return redis_metadata("RedisPubSubNode", "Publish and subscribe to Redis channels", pubsub_inputs(),
                          pubsub_outputs(), {"redis", "pubsub", "publish", "subscribe"});
}

core::CreateResult make_pubsub_node(ValueMap config, Backend backend) {
    // Anything but "sub" or "subscribe" (any case) publishes.
    PubSubMode mode = PubSubMode::Publish;
    // An absent mode leaves Publish in place.
    if (auto text = get_optional_string(config, "mode")) {
        const std::string lower = unicode_lower(*text);
        if (lower == "sub" || lower == "subscribe") mode = PubSubMode::Subscribe;
    }
    return core::NodePtr(
        std::make_unique<RedisPubSubNode>(get_optional_string(config, "channel"), std::move(backend), mode));
}

// ---- RedisStreamNode -------------------------------------------------------

std::vector<core::ParamDef> stream_inputs(bool with_default) {
    std::optional<Value> count_default;
    // The node's own ports are built with the default of 10, while stream_metadata asks for the
    // ports without it. The same 10 is written again in RedisStreamNode::execute as its fallback,
    // so a change must reach both places.
    if (with_default) count_default = Value(std::int64_t{10});
    return {port("entries", ParamType::of(ParamKind::Any), false, {}, "Entries to add (Object of field-value pairs)"),
            port("group", ParamType::of(ParamKind::String), false, {}, "Consumer group name"),
            port("consumer", ParamType::of(ParamKind::String), false, {}, "Consumer name for read_group"),
            port("count", ParamType::of(ParamKind::Integer), false, std::move(count_default),
                 "Max entries to read (default: 10)"),
            port("stream", ParamType::of(ParamKind::String), false, {}, "Stream name (overrides config)")};
}
std::vector<core::ParamDef> stream_outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Stream entries, entry ID, or acknowledgment")};
}
// The config keys read by make_stream_node. The count, group and consumer are not among them and
// come from the inputs alone.
constexpr std::string_view kStreamKeys[] = {"operation", "stream"};

enum class StreamOperation : std::uint8_t { Add, Read, CreateGroup, ReadGroup };

StreamOperation stream_operation(const ValueMap& config) {
    // Each operation has a plain name and one modelled on the Redis command. The choice cannot
    // fail: without the setting, or with an unknown one, the node reads.
    const auto text = get_optional_string(config, "operation");
    if (!text) return StreamOperation::Read;
    const std::string op = unicode_lower(*text);
    if (op == "add" || op == "xadd") return StreamOperation::Add;
    if (op == "create_group" || op == "xgroup_create") return StreamOperation::CreateGroup;
    if (op == "read_group" || op == "xreadgroup") return StreamOperation::ReadGroup;
    return StreamOperation::Read;  // "read", "xread" and anything unknown
}

// Turns one configured operation into the argument list of one store command. The lists follow the
// order that the store's command table describes, and their lengths meet its minimums exactly for
// XREAD, XGROUP and XREADGROUP, so dropping an element makes the store refuse the command.
class RedisStreamNode final : public core::nodes::PortedNode {
public:
    RedisStreamNode(std::optional<std::string> stream, StreamOperation operation, Backend backend)
        : PortedNode(stream_inputs(true), stream_outputs(), kStreamKeys), stream_(std::move(stream)),
          operation_(operation), backend_(std::move(backend)) {}
    std::string_view type_name() const override { return "RedisStreamNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto resolved = input_or_configured(in, "stream", stream_);
        if (!resolved) co_return base::unexpected(std::move(resolved.error()));
        const std::string stream = std::move(*resolved);
        const Value* c = in.find("count");
        // A count that is missing or not an Integer becomes 10. An Integer goes to the store as it
        // is, zero and negative ones included. Only the two reading operations use it.
        const Value count(c && c->is_int() ? c->as_int() : std::int64_t{10});
        switch (operation_) {
            case StreamOperation::Add: {
                Value* entries = in.find("entries");
                if (!entries) co_return base::unexpected(NodeError::missing_input("entries"));
                // The kind is checked before as_object is called, and the error carries a text
                // form of the offending value.
                if (!entries->is_object()) {
                    co_return base::unexpected(NodeError::invalid_input("entries", "Object (field-value pairs)",
                                                                        value_debug_text(*entries)));
                }
                // Without this test an empty object would send only the stream and "*", and the
                // store would refuse XADD for having fewer than 4 arguments, a message that says
                // nothing about the entries input.
                if (entries->as_object().empty()) {
                    co_return base::unexpected(
                        NodeError::execution_failed("entries must contain at least one field-value pair"));
                }
                // The fields follow the stream name and the "*" id as flat pairs: {"a": 1, "b": 2}
                // on stream "s" becomes s * a 1 b 2. One pair gives 4 arguments, the minimum for
                // XADD.
                ValueArray args{Value(stream), Value("*")};
                // The names are copied and the values moved out, which leaves the entries input
                // hollow. That is fine because in belongs to this execution and is not read again.
                for (auto&& [field, value] : entries->as_object()) {
                    args.emplace_back(field);
                    args.push_back(std::move(value));
                }
                co_return run_command(*backend_, "XADD", std::move(args));
            }
            case StreamOperation::Read:
                // The start id is fixed at "0" and the node remembers no position, so every
                // execution asks from the beginning of the stream again. Reading onward needs the
                // group operations, whose position is kept in the store.
                co_return run_command(*backend_, "XREAD", {Value("COUNT"), count, Value("STREAMS"), Value(stream),
                                                           Value("0")});
            case StreamOperation::CreateGroup: {
                // The group has no configured fallback, unlike the stream name.
                auto group = get_required_string(in, "group");
                if (!group) co_return base::unexpected(std::move(group.error()));
                // The id "0" is the group's starting point; in Redis terms the group begins before
                // the first entry, so entries added before its creation are delivered too.
                co_return run_command(*backend_, "XGROUP", {Value("CREATE"), Value(stream), Value(*group), Value("0")});
            }
            case StreamOperation::ReadGroup: {
                auto group = get_required_string(in, "group");
                if (!group) co_return base::unexpected(std::move(group.error()));
                // Checked after the group, so when both are missing the error names the group.
                auto consumer = get_required_string(in, "consumer");
                if (!consumer) co_return base::unexpected(std::move(consumer.error()));
                // In Redis, the id ">" asks for entries not yet delivered to the group. The
                // position belongs to the group in the shared store, so nodes of one registry that
                // read with the same group name advance it together.
                co_return run_command(*backend_, "XREADGROUP",
                                      {Value("GROUP"), Value(*group), Value(*consumer), Value("COUNT"), count,
                                       Value("STREAMS"), Value(stream), Value(">")});
            }
        }
        // Reached only if operation_ holds none of the four enumerators, as after adding one
        // without a case. It also keeps the coroutine from running off its end without a result.
        co_return base::unexpected(NodeError::internal("unknown stream operation"));
    }

private:
    std::optional<std::string> stream_;
    StreamOperation operation_;
    Backend backend_;
};

core::NodeMetadata stream_metadata() {
    return redis_metadata("RedisStreamNode", "Read and write Redis Streams with consumer group support",
                          stream_inputs(false), stream_outputs(), {"redis", "stream", "xadd", "xread"});
}

core::CreateResult make_stream_node(ValueMap config, Backend backend) {
    return core::NodePtr(std::make_unique<RedisStreamNode>(get_optional_string(config, "stream"),
                                                           stream_operation(config), std::move(backend)));
}

}  // namespace

// Nodes share keys, channels and streams exactly when their factories were given the same backend,
// so pass one pointer to all three factories to join them.
std::unique_ptr<core::NodeFactory> make_redis_command_factory(Backend backend) {
    return std::make_unique<SharedBackendFactory<RedisBackend>>(command_metadata(), std::move(backend),
                                                                make_command_node);
}
std::unique_ptr<core::NodeFactory> make_redis_pubsub_factory(Backend backend) {
    return std::make_unique<SharedBackendFactory<RedisBackend>>(pubsub_metadata(), std::move(backend),
                                                                make_pubsub_node);
}
std::unique_ptr<core::NodeFactory> make_redis_stream_factory(Backend backend) {
    return std::make_unique<SharedBackendFactory<RedisBackend>>(stream_metadata(), std::move(backend),
                                                                make_stream_node);
}

// Each call makes a new store with default limits and the steady clock, and the three node types
// registered by that call share it. Registries filled by separate calls therefore do not see each
// other's data.
void register_redis_family(core::NodeRegistry& registry) {
    register_shared_backend_family<RedisBackend>(registry, std::make_shared<redis::InMemoryRedisBackend>(),
                                                 {{command_metadata, make_command_node},
                                                  {pubsub_metadata, make_pubsub_node},
                                                  {stream_metadata, make_stream_node}});
}

}  // namespace vantiro::nodes
