/*
 * Tests the Redis command, pub/sub and stream nodes as a workflow would see them: a factory builds
 * a node from a configuration, and an execution with inputs yields a result or an error shown as
 * text. run_table executes rows in order, often over several nodes from one factory; these share
 * that factory's store, so a write through one node shows up in a later row through another. The
 * row order is therefore part of each test. The last test extends this sharing to factories of
 * different kinds that are given the same store.
 */
#include <gtest/gtest.h>

#include "nodes/redis/redis_nodes.hpp"
#include "support/node_runner.hpp"
#include "support/node_type_cases.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using vantiro::testing::inputs_of;
using vantiro::testing::make_node;
using vantiro::testing::result_text;
using namespace vantiro::testing;

// One execution of one of several nodes, and the text it should show.
struct Run {
    // Borrowed: the test's NodePtr must stay alive until run_table returns.
    const core::Node* node;
    const char* inputs;
    // An owning string, because the stream rows join their expected text from parts at run time.
    std::string expected;
};
void run_table(const std::vector<Run>& runs) {
    for (const Run& r : runs) EXPECT_EQ(result_text(*r.node, inputs_of(r.inputs)), r.expected) << r.inputs;
}

// Each call creates an empty store. Nodes see one another's data only if their factories were
// given the same pointer, so tests cannot affect each other.
std::shared_ptr<redis::RedisBackend> new_store() { return std::make_shared<redis::InMemoryRedisBackend>(); }

TEST(RedisNodes, MetadataAndPorts) {
    // The factories come as callables, each creating a fresh store when it is called. Only the
    // count port lists a default value, 10, matching its description.
    const std::vector<NodeTypeCase> cases = {
        {[] { return make_redis_command_factory(new_store()); }, "RedisCommandNode", "Execute arbitrary Redis commands",
         "redis", {"redis", "command", "cache"},
         {{"command", kStringPort, false, "Redis command (overrides config)"},
          {"args", kArrayPort, false, "Command arguments (overrides config)"}},
         {{"result", kAnyPort, false, "The command response"}}},
        {[] { return make_redis_pubsub_factory(new_store()); }, "RedisPubSubNode",
         "Publish and subscribe to Redis channels", "redis", {"redis", "pubsub", "publish", "subscribe"},
         {{"message", kAnyPort, false, "Message to publish (required for publish mode)"},
          {"channel", kStringPort, false, "Channel name (overrides config)"}},
         {{"result", kAnyPort, false, "Subscriber count (publish) or messages array (subscribe)"}}},
        {[] { return make_redis_stream_factory(new_store()); }, "RedisStreamNode",
         "Read and write Redis Streams with consumer group support", "redis", {"redis", "stream", "xadd", "xread"},
         {{"entries", kAnyPort, false, "Entries to add (Object of field-value pairs)"},
          {"group", kStringPort, false, "Consumer group name"},
          {"consumer", kStringPort, false, "Consumer name for read_group"},
          {"count", kIntegerPort, false, "Max entries to read (default: 10)", std::nullopt, Value(std::int64_t{10})},
          {"stream", kStringPort, false, "Stream name (overrides config)"}},
         {{"result", kAnyPort, false, "Stream entries, entry ID, or acknowledgment"}}},
    };
    for (const auto& c : cases) expect_node_type(c);
}

TEST(RedisCommandNode, InputsOverrideTheConfiguredCommandAndArguments) {
    const auto factory = make_redis_command_factory(new_store());
    const core::NodePtr configured = make_node(*factory, inputs_of(R"({"command": "GET", "args": ["k"]})"));
    // Both settings have the wrong kind. The node is still created but behaves as if neither were
    // set, so it reports the missing command only when it runs.
    const core::NodePtr bare = make_node(*factory, inputs_of(R"({"command": 5, "args": "k"})"));
    // The rows dereference these pointers, so a node that failed to build has to end the test
    // here.
    ASSERT_TRUE(configured && bare);
    // Command and arguments are overridden separately. "get" alone keeps the configured ["k"],
    // while "args": [] replaces it with no arguments and GET then complains. The SET row goes
    // through the node configured for GET, and its value is what the later GET rows return. The
    // last row finds "k" through the other node because both came from one factory.
    run_table({
        {configured.get(), "{}", "null"},
        {configured.get(), R"({"command": "SET", "args": ["k", {"v": 1}]})", R"("OK")"},
        {configured.get(), "{}", R"({"v": 1})"},
        {configured.get(), R"({"command": 7, "args": "x"})", R"({"v": 1})"},  // other kinds are ignored
        {configured.get(), R"({"args": []})", "node execution failed: GET requires 1 argument: key"},
        {configured.get(), R"({"command": "get"})", R"({"v": 1})"},
        {configured.get(), R"({"command": "getx"})", "node execution failed: unsupported Redis command: GETX"},
        {configured.get(), R"({"command": "GET", "args": [null]})",
         "invalid input 'GET key': expected string or scalar, got Null"},
        {bare.get(), "{}", "missing required input: command"},
        {bare.get(), R"({"command": 7})", "missing required input: command"},
        {bare.get(), R"({"command": "MGET"})", "node execution failed: MGET requires at least 1 argument: key"},
        {bare.get(), R"({"command": "EXISTS", "args": ["k"]})", "1"},
    });
}

TEST(RedisPubSubNode, PublishesAndCollectsOnTheConfiguredOrGivenChannel) {
    const auto factory = make_redis_pubsub_factory(new_store());
    const core::NodePtr pub = make_node(*factory, inputs_of(R"({"channel": "news"})"));
    // An unknown mode is not an error: this node publishes, just as the one without a mode does.
    const core::NodePtr other_mode = make_node(*factory, inputs_of(R"({"mode": "broadcast", "channel": "news"})"));
    const core::NodePtr sub = make_node(*factory, inputs_of(R"({"mode": "SUBSCRIBE", "channel": "news"})"));
    // The short form "Sub" works in any letter case. The channel 3 is not a String, so this node
    // has no configured channel and needs one from its inputs.
    const core::NodePtr sub_short = make_node(*factory, inputs_of(R"({"mode": "Sub", "channel": 3})"));
    ASSERT_TRUE(pub && other_mode && sub && sub_short);
    // A null message is a message and gets delivered; only an absent one is reported missing. The
    // collecting node gets three messages in publishing order, without "elsewhere", which went to
    // "sports" and waits there for the last node.
    run_table({
        {sub.get(), "{}", "[]"},
        {pub.get(), R"({"message": {"a": [1]}})", "1"},
        {other_mode.get(), R"({"message": null})", "1"},
        {pub.get(), R"({"message": "elsewhere", "channel": "sports"})", "1"},
        {pub.get(), R"({"message": 2, "channel": 9})", "1"},  // an Integer channel is ignored
        {pub.get(), "{}", "missing required input: message"},
        {sub.get(), R"({"message": "ignored"})", R"([{"a": [1]}, null, 2])"},
        {sub.get(), "{}", "[]"},
        {sub_short.get(), R"({"channel": "sports"})", R"(["elsewhere"])"},
        {sub_short.get(), "{}", "missing required input: channel"},
        {sub_short.get(), R"({"channel": 1})", "missing required input: channel"},
    });
}

TEST(RedisStreamNode, OperationsFromTheConfiguration) {
    const auto factory = make_redis_stream_factory(new_store());
    const auto node = [&](const char* config) { return make_node(*factory, inputs_of(config)); };
    // Operations have aliases, and letter case does not matter. Without an operation, or with an
    // unknown one such as "write", the node reads, so the "write" node below adds nothing.
    const core::NodePtr add = node(R"({"operation": "XADD", "stream": "s"})");
    const core::NodePtr read = node(R"({"stream": "s"})");
    const core::NodePtr write = node(R"({"operation": "write", "stream": "s"})");
    const core::NodePtr create = node(R"({"operation": "create_group", "stream": "s"})");
    const core::NodePtr read_group = node(R"({"operation": "XReadGroup"})");
    ASSERT_TRUE(add && read && write && create && read_group);
    // Expected entries as text. Fields appear in name order, so "a" precedes "b" although the
    // input gives "b" first.
    const std::string e1 = R"({"fields": {"a": 1, "b": {"x": null}}, "id": "1-0"})";
    const std::string e2 = R"({"fields": {"n": 2}, "id": "2-0"})";
    // The "operation" input in the first XADD row has no effect: the node still adds. IDs come
    // from one sequence for the whole store, as the first entry of the stream named "" gets 3-0;
    // the refused adds before it used up no ID. A count that is not an Integer, such as "1" or
    // 1.5, is ignored and both entries come back. Group reads share one position: "c" takes the
    // first entry, "other" the second, and "c" then gets nothing until the group is created again.
    run_table({
        {create.get(), R"({"group": "g"})",
         "node execution failed: ERR The XGROUP subcommand requires the key ('s') to exist"},
        {add.get(), R"({"entries": {"b": {"x": null}, "a": 1}, "operation": "read"})", R"("1-0")"},
        {add.get(), R"({"entries": {"n": 2}})", R"("2-0")"},
        {add.get(), R"({"entries": [1]})",
         "invalid input 'entries': expected Object (field-value pairs), got Array([Integer(1)])"},
        {add.get(), R"({"entries": {}})", "node execution failed: entries must contain at least one field-value pair"},
        {add.get(), "{}", "missing required input: entries"},
        {add.get(), R"({"entries": {"n": 3}, "stream": ""})", R"("3-0")"},  // the empty name is a name
        {read.get(), "{}", "[" + e1 + ", " + e2 + "]"},
        {read.get(), "{}", "[" + e1 + ", " + e2 + "]"},  // reading moves nothing
        {write.get(), R"({"count": 1})", "[" + e1 + "]"},
        {write.get(), R"({"count": 0})", "[]"},
        {write.get(), R"({"count": "1"})", "[" + e1 + ", " + e2 + "]"},
        {write.get(), R"({"count": 1.5})", "[" + e1 + ", " + e2 + "]"},
        {write.get(), R"({"stream": 4})", "[" + e1 + ", " + e2 + "]"},
        {write.get(), R"({"stream": ""})", R"([{"fields": {"n": 3}, "id": "3-0"}])"},
        {create.get(), "{}", "missing required input: group"},
        {create.get(), R"({"group": "g"})", R"("OK")"},
        {read_group.get(), R"({"group": "g", "consumer": "c"})", "missing required input: stream"},
        {read_group.get(), R"({"stream": "s", "consumer": "c"})", "missing required input: group"},
        {read_group.get(), R"({"stream": "s", "group": "g"})", "missing required input: consumer"},
        {read_group.get(), R"({"stream": "s", "group": "g", "consumer": "c", "count": 1})", "[" + e1 + "]"},
        {read_group.get(), R"({"stream": "s", "group": "g", "consumer": "other"})", "[" + e2 + "]"},
        {read_group.get(), R"({"stream": "s", "group": "g", "consumer": "c"})", "[]"},
        {read_group.get(), R"({"stream": "s", "group": "h", "consumer": "c"})",
         "node execution failed: NOGROUP No such consumer group 'h' for stream 's'"},
        {create.get(), R"({"group": "g"})", R"("OK")"},  // again: the stream is delivered anew
        {read_group.get(), R"({"stream": "s", "group": "g", "consumer": "c"})", "[" + e1 + ", " + e2 + "]"},
    });
}

TEST(RedisNodes, TheFamilySharesOneStoreFromItsFactory) {
    // The three factories hold the same store, so what one kind of node writes another can read.
    const auto store = new_store();
    const auto command = make_redis_command_factory(store);
    const auto pubsub = make_redis_pubsub_factory(store);
    const auto stream = make_redis_stream_factory(store);
    const core::NodePtr cmd = make_node(*command);
    const core::NodePtr publisher = make_node(*pubsub, inputs_of(R"({"channel": "c"})"));
    const core::NodePtr reader = make_node(*stream, inputs_of(R"({"stream": "s"})"));
    ASSERT_TRUE(cmd && publisher && reader);
    EXPECT_EQ(result_text(*publisher, inputs_of(R"({"message": "hi"})")), "1");
    // The pub/sub node published this message, and the plain command collects it.
    EXPECT_EQ(result_text(*cmd, inputs_of(R"({"command": "SUBSCRIBE", "args": ["c"]})")), R"(["hi"])");
    // The "*" asks the store to choose the ID. It is 1-0 here because the sequence starts anew
    // with a new store.
    EXPECT_EQ(result_text(*cmd, inputs_of(R"({"command": "XADD", "args": ["s", "*", "k", "v"]})")), R"("1-0")");
    // The command's flat list "k", "v" comes back from the stream node as an object of fields.
    EXPECT_EQ(result_text(*reader, {}), R"([{"fields": {"k": "v"}, "id": "1-0"}])");
}

}  // namespace
}  // namespace vantiro::nodes
