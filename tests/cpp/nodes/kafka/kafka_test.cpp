/*
 * Exercises an in-memory message log and the three nodes that write to it, read from it and copy
 * between its topics. Producing appends to a topic and returns the next offset; consuming returns
 * what lies past the position of a group and moves that position on. Reads therefore have effects,
 * and the order of steps within a test matters: a check that wants a whole topic reads it with a
 * group not used before. The nodes reach the log through a shared backend, which is how one node
 * sees what another has written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/kafka/kafka_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueMap;
using kafka::InMemoryKafkaBackend;
using kafka::KafkaLimits;
using kafka::Messages;
using testing::inputs_of;
using testing::outcome_json;

// The offsets of consumed messages, joined by spaces.
std::string offsets(const NodeOutcome<Messages>& got) {
    // A failed read gives its error text in place of the offsets, so the callers can compare both
    // outcomes with one string.
    if (!got) return got.error().to_string();
    std::string out;
    for (const auto& m : *got) out += (out.empty() ? "" : " ") + std::to_string(m.offset);
    return out;
}

TEST(KafkaStore, OffsetsGroupsAndBatches) {
    InMemoryKafkaBackend log;
    for (std::uint64_t i = 0; i < 5; ++i) {
        const auto r = log.produce_now("t", std::nullopt, "m" + std::to_string(i), {});
        ASSERT_TRUE(r);
        // Offsets start at 0 and rise by one with each message, and all of them land in partition
        // 0.
        EXPECT_EQ(r->offset, i);
        EXPECT_EQ(r->partition, 0);
        EXPECT_EQ(r->topic, "t");
    }
    // One read: the group, the most messages it may get and the offsets expected.
    struct Step {
        const char* group;
        std::uint64_t max;
        const char* offsets;
    };
    // Group c stands at 2 when it asks for this many. Adding the maximum to the position would
    // wrap round, so the read has to be bounded by what is left.
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    // The steps run in order and build on each other. Group b gets all five messages although a
    // has read three, because positions belong to the group. A maximum of 0 returns nothing and
    // leaves a at 3, so its next read gives 3 and 4.
    const std::vector<Step> steps = {
        {"a", 3, "0 1 2"}, {"b", 10, "0 1 2 3 4"}, {"a", 0, ""}, {"a", 3, "3 4"}, {"a", 3, ""},
        {"c", 2, "0 1"},   {"c", all, "2 3 4"},     {"c", all, ""},
    };
    for (const Step& s : steps) EXPECT_EQ(offsets(log.consume_now("t", s.group, s.max)), s.offsets) << s.group;
    // Messages produced after a group drained the topic come next.
    ASSERT_TRUE(log.produce_now("t", std::string("k"), "late", {}));
    const auto late = log.consume_now("t", "c", all);
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ((*late)[0].offset, 5u);
    EXPECT_EQ((*late)[0].key, std::optional<std::string>("k"));
    EXPECT_EQ((*late)[0].value, "late");
}

TEST(KafkaStore, MissingTopicsAreEmptyAndNotCreated) {
    InMemoryKafkaBackend log;
    // Reading a topic that does not exist is an empty success, not an error.
    EXPECT_EQ(offsets(log.consume_now("ghost", "g", 10)), "");
    EXPECT_TRUE(log.list_topics_now().empty());
    ASSERT_TRUE(log.create_topic_now("ghost"));
    // Creating a topic again succeeds and leaves a single one.
    ASSERT_TRUE(log.create_topic_now("ghost"));
    EXPECT_EQ(log.list_topics_now(), std::vector<std::string>{"ghost"});
    EXPECT_EQ(offsets(log.consume_now("ghost", "g", 10)), "");
    // Topic names differ by case, so this makes a second topic.
    ASSERT_TRUE(log.produce_now("Ghost", std::nullopt, "x", {}));
    auto names = log.list_topics_now();
    // Sorted first, so that the test does not depend on the order in which topics are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ghost", "ghost"}));
}

TEST(KafkaStore, RefusesGrowthPastItsLimits) {
    // The limits are given in the order topics, messages, payload bytes, group positions. In each
    // case two produces fit and the third breaks exactly one limit: with 5 payload bytes, two
    // values of 2 bytes make 4 and the third would make 6.
    struct Case {
        KafkaLimits limits;
        const char* error;  // of the third produce (two topics "a", "b", then "c")
    };
    const std::vector<Case> cases = {
        {{2, 100, 1000, 10}, "resource limit exceeded: kafka message store (limit: 2 topics)"},
        {{10, 2, 1000, 10}, "resource limit exceeded: kafka message store (limit: 2 messages)"},
        {{10, 100, 5, 10}, "resource limit exceeded: kafka message store (limit: 5 payload bytes)"},
    };
    for (const Case& c : cases) {
        InMemoryKafkaBackend log(c.limits);
        ASSERT_TRUE(log.produce_now("a", std::nullopt, "12", {}));
        ASSERT_TRUE(log.produce_now("b", std::nullopt, "34", {}));
        const auto third = log.produce_now("c", std::nullopt, "56", {});
        // The append is refused as a whole and must leave no trace, neither a new topic nor a
        // changed count of readable messages.
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error().to_string(), c.error);
        // Nothing stored changed: no topic "c", and both messages readable.
        auto names = log.list_topics_now();
        EXPECT_EQ(std::count(names.begin(), names.end(), "c"), 0);
        EXPECT_EQ(offsets(log.consume_now("a", "g", 10)), "0");
    }
    // Here the last limit is 1, so a single group can hold a position. The first group takes it,
    // the second is refused with an error, and the first can still read afterwards.
    InMemoryKafkaBackend log(KafkaLimits{10, 100, 1000, 1});
    ASSERT_TRUE(log.produce_now("a", std::nullopt, "x", {}));
    EXPECT_EQ(offsets(log.consume_now("a", "g1", 10)), "0");
    EXPECT_EQ(offsets(log.consume_now("a", "g2", 10)),
              "resource limit exceeded: kafka message store (limit: 1 consumer group positions)");
    EXPECT_EQ(offsets(log.consume_now("a", "g1", 10)), "");
}

// Consumers of one group on several threads, while producers append: every
// message is delivered to the group exactly once.
TEST(KafkaStore, ConcurrentConsumersOfOneGroupNeverShareAMessage) {
    InMemoryKafkaBackend log;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    // Counts the producers still at work; consumers use it to tell a pause from the end.
    std::atomic<int> producing{kProducers};
    // One list per consumer, all made before the threads start, so no two threads write to the
    // same vector and none of the lists moves.
    std::vector<std::vector<std::uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(log.produce_now("t", std::nullopt, "m", {}));
            producing.fetch_sub(1);
        });
    }
    for (auto& mine : seen) {
        threads.emplace_back([&log, &producing, &mine] {
            while (true) {
                // Must be read before the consume. If it is already 0, all messages were in the
                // log when the read began, so an empty read is final. Read afterwards, the last
                // messages could slip in between and be left behind.
                const bool last_round = producing.load() == 0;
                // Small batches make the consumers take turns, which gives them many chances to
                // collide on one position.
                auto got = log.consume_now("t", "g", 7);
                for (const auto& m : *got) mine.push_back(m.offset);
                // An empty read alone proves nothing, since a producer may be about to append.
                if (last_round && got->empty()) break;
            }
        });
    }
    // After the joins, seen is no longer shared and can be read without locks.
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    // Four producers with 500 messages each make 2000. With that size, a sorted list equal to 0 to
    // 1999 has neither a gap nor a message delivered twice.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

// The producer, the consumer and the stream node all work on one log, so a test can write through
// one node and check through another or through the log itself.
class KafkaNodes : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, so the store has to stay above the
    // nodes that are made from it.
    std::shared_ptr<kafka::KafkaBackend> store = std::make_shared<InMemoryKafkaBackend>();
    core::NodePtr producer = testing::make_node(*make_kafka_producer_factory(store));
    // The setting x means nothing to the consumer, and creation must succeed in spite of it.
    core::NodePtr consumer = testing::make_node(*make_kafka_consumer_factory(store), inputs_of(R"({"x": 1})"));
    core::NodePtr stream = testing::make_node(*make_kafka_stream_factory(store));

    // A failed ASSERT in here returns from this helper and not from the test that called it.
    void produce(const std::string& inputs) { ASSERT_TRUE(testing::run_node(*producer, inputs_of(inputs))); }
    std::string consume(const std::string& inputs) {
        return outcome_json(testing::run_node(*consumer, inputs_of(inputs)));
    }
    // The consumed messages' values, or the error text.
    std::string values(const std::string& inputs) {
        // This read moves the group like any other, so a second call with the same group returns
        // only what came later.
        const auto r = testing::run_node(*consumer, inputs_of(inputs));
        if (!r) return r.error().to_string();
        std::string out;
        for (const Value& m : r->find("messages")->as_array()) {
            out += (out.empty() ? "" : "|") + std::string(m.as_object().find("value")->as_string());
        }
        return out;
    }
};

TEST_F(KafkaNodes, ProducerAndConsumerMessageForms) {
    EXPECT_EQ(outcome_json(testing::run_node(*producer, inputs_of(R"({"topic": "t", "value": "hello"})"))),
              R"({"offset":0,"partition":0,"sent":true,"topic":"t"})");
    // An empty string is a valid value. The key 7 is not a string and is dropped, so the message
    // later shows a Null key.
    EXPECT_EQ(outcome_json(testing::run_node(
                  *producer, inputs_of(R"({"topic": "t", "value": "", "key": 7, "headers": {"n": 5, "s": "x"}})"))),
              R"({"offset":1,"partition":0,"sent":true,"topic":"t"})");
    // Headers that are not an object are ignored, and the message then has no headers member.
    produce(R"({"topic": "t", "value": "v", "key": "k", "headers": []})");
    const auto r = testing::run_node(*consumer, inputs_of(R"({"topic": "t", "group_id": "g"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("count")->as_int(), 3);
    EXPECT_EQ(r->find("topic")->as_string(), "t");
    const auto& messages = r->find("messages")->as_array();
    ASSERT_EQ(messages.size(), 3u);
    // Without a key: Null; without headers: no headers member; header values
    // keep their kind.
    ValueMap first = messages[0].as_object();
    // The bound shows that the timestamp is in milliseconds, since a count of seconds would be
    // about a thousand times smaller. The member is then erased because it differs on each run,
    // and the rest can be compared as text.
    EXPECT_GT(first.find("timestamp")->as_int(), 1'600'000'000'000);
    first.erase("timestamp");
    EXPECT_EQ(base::json::to_json(first), R"({"key":null,"offset":0,"partition":0,"topic":"t","value":"hello"})");
    EXPECT_EQ(base::json::to_json(*messages[1].as_object().find("headers")), R"({"n":5,"s":"x"})");
    EXPECT_TRUE(messages[1].as_object().find("key")->is_null());
    EXPECT_EQ(messages[2].as_object().find("key")->as_string(), "k");
    EXPECT_FALSE(messages[2].as_object().contains("headers"));
}

TEST_F(KafkaNodes, ConsumerBatchesAndErrors) {
    for (int i = 0; i < 25; ++i) produce(R"({"topic": "t", "value": "m"})");
    struct Case {
        const char* inputs;
        const char* expected;
    };
    // The rows share the log and run in order. Group a reads the default of 10, then 10 again
    // because 3.5 is no integer and falls back to the default, then 0, then the 5 left of 25, then
    // nothing. A negative maximum is an error and not a fallback, and a group_id that is not a
    // string counts as missing.
    const std::vector<Case> cases = {
        {R"({"topic": "t", "group_id": "a"})", "10"},
        {R"({"topic": "t", "group_id": "a", "max_messages": 3.5})", "10"},
        {R"({"topic": "t", "group_id": "a", "max_messages": 0})", "0"},
        {R"({"topic": "t", "group_id": "a", "timeout_ms": 1})", "5"},
        {R"({"topic": "t", "group_id": "a"})", "0"},
        {R"({"topic": "t", "group_id": "b", "max_messages": 30})", "25"},
        {R"({"topic": "none", "group_id": "a"})", "0"},
        {R"({"topic": "t", "group_id": "c", "max_messages": -1})",
         "invalid input 'max_messages': expected a non-negative integer, got -1"},
        {R"({"group_id": "a"})", "missing required input: topic"},
        {R"({"topic": "t", "group_id": 1})", "missing required input: group_id"},
    };
    for (const Case& c : cases) {
        const auto r = testing::run_node(*consumer, inputs_of(c.inputs));
        EXPECT_EQ(r ? std::to_string(r->find("count")->as_int()) : r.error().to_string(), c.expected) << c.inputs;
    }
    // The consumer of a missing topic did not create it.
    auto* log = dynamic_cast<InMemoryKafkaBackend*>(store.get());
    EXPECT_EQ(log->list_topics_now(), std::vector<std::string>{"t"});
    EXPECT_EQ(outcome_json(testing::run_node(*producer, inputs_of(R"({"value": "x"})"))),
              "missing required input: topic");
    // The producer takes strings as values and does not turn a number into text.
    EXPECT_EQ(outcome_json(testing::run_node(*producer, inputs_of(R"({"topic": "t", "value": 5})"))),
              "missing required input: value");
}

TEST_F(KafkaNodes, StreamTransformsAndForwards) {
    produce(R"({"topic": "in", "value": "straße", "key": "k1", "headers": {"h": 1}})");
    produce(R"({"topic": "in", "value": "MiXed"})");
    struct Case {
        const char* inputs;
        const char* expected;
        const char* target_values;  // what a new group then reads from the target
    };
    // The transforms are matched by their exact lower-case names, so "UPPERCASE" and the number 1
    // copy the values unchanged. A group of its own lets each of the first four rows see both
    // messages. The fifth repeats g1, which has nothing left to read, so it processes 0.
    const std::vector<Case> cases = {
        {R"({"source_topic": "in", "target_topic": "up", "group_id": "g1", "transform_expression": "uppercase"})",
         R"({"processed_count":2,"source_topic":"in","target_topic":"up"})", "STRASSE|MIXED"},
        {R"({"source_topic": "in", "target_topic": "low", "group_id": "g2", "transform_expression": "lowercase"})",
         R"({"processed_count":2,"source_topic":"in","target_topic":"low"})", "straße|mixed"},
        {R"({"source_topic": "in", "target_topic": "same", "group_id": "g3", "transform_expression": "UPPERCASE"})",
         R"({"processed_count":2,"source_topic":"in","target_topic":"same"})", "straße|MiXed"},
        {R"({"source_topic": "in", "target_topic": "plain", "group_id": "g4", "transform_expression": 1})",
         R"({"processed_count":2,"source_topic":"in","target_topic":"plain"})", "straße|MiXed"},
        {R"({"source_topic": "in", "target_topic": "up", "group_id": "g1"})",
         R"({"processed_count":0,"source_topic":"in","target_topic":"up"})", ""},
        {R"({"source_topic": "empty", "target_topic": "never", "group_id": "g"})",
         R"({"processed_count":0,"source_topic":"empty","target_topic":"never"})", ""},
        {R"({"target_topic": "x", "group_id": "g"})", "missing required input: source_topic", ""},
        {R"({"source_topic": "in", "group_id": "g"})", "missing required input: target_topic", ""},
        {R"({"source_topic": "in", "target_topic": "x"})", "missing required input: group_id", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*stream, inputs_of(c.inputs))), c.expected) << c.inputs;
        const auto in = inputs_of(c.inputs);
        // One row has no target_topic, and then there is no topic to check.
        if (const Value* target = in.find("target_topic"); target != nullptr && target->is_string()) {
            // The same group reads the targets in all rows, so the second visit to "up" finds
            // nothing new and expects an empty string.
            EXPECT_EQ(values(R"({"topic": ")" + std::string(target->as_string()) + R"(", "group_id": "reader"})"),
                      c.target_values)
                << c.inputs;
        }
    }
    // Keys and headers travel with the message; the empty source created no target.
    const auto r = testing::run_node(*consumer, inputs_of(R"({"topic": "up", "group_id": "other"})"));
    ASSERT_TRUE(r);
    const auto& first = r->find("messages")->as_array()[0].as_object();
    EXPECT_EQ(first.find("key")->as_string(), "k1");
    EXPECT_EQ(base::json::to_json(*first.find("headers")), R"({"h":1})");
    auto names = dynamic_cast<InMemoryKafkaBackend*>(store.get())->list_topics_now();
    EXPECT_EQ(std::count(names.begin(), names.end(), "never"), 0);
}

TEST_F(KafkaNodes, StreamIntoItsOwnSourceProcessesTheCopiesNextTime) {
    produce(R"({"topic": "loop", "value": "a"})");
    // Source and target are one topic, so each run appends behind the messages that it has just
    // taken.
    const char* run = R"({"source_topic": "loop", "target_topic": "loop", "group_id": "g", "transform_expression": "uppercase"})";
    // The run takes a at offset 0 and appends A at offset 1. The copy is not part of the batch, so
    // the count is 1 and the node does not chase its own output.
    EXPECT_EQ(testing::run_node(*stream, inputs_of(run))->find("processed_count")->as_int(), 1);
    // The second run takes the copy at offset 1 and appends another A at offset 2, which gives
    // a|A|A.
    EXPECT_EQ(testing::run_node(*stream, inputs_of(run))->find("processed_count")->as_int(), 1);
    EXPECT_EQ(values(R"({"topic": "loop", "group_id": "r"})"), "a|A|A");
}

// Payload bytes that are not UTF-8 show as U+FFFD in message objects and in
// case-mapped copies; passed through, they stay as they were.
TEST_F(KafkaNodes, IllFormedPayloadsReadWithReplacementCharacters) {
    auto* log = dynamic_cast<InMemoryKafkaBackend*>(store.get());
    // The literal is split because the b would otherwise be read as part of the hex escape. The
    // byte FF cannot occur in UTF-8.
    ASSERT_TRUE(log->produce_now("bin", std::nullopt, std::string("a\xff" "b"), {}));
    EXPECT_EQ(values(R"({"topic": "bin", "group_id": "g"})"), "a\uFFFDb");
    ASSERT_TRUE(testing::run_node(*stream, inputs_of(R"({"source_topic": "bin", "target_topic": "up", "group_id": "s",
                                                          "transform_expression": "uppercase"})")));
    // Without a transform the value is not decoded on its way, so the bytes reach the target
    // unchanged.
    ASSERT_TRUE(testing::run_node(*stream, inputs_of(R"({"source_topic": "bin", "target_topic": "raw", "group_id": "s2"})")));
    EXPECT_EQ(values(R"({"topic": "up", "group_id": "g"})"), "A\uFFFDB");
    // Read from the log directly, because the consumer node would show the replacement character
    // here too.
    EXPECT_EQ((*log->consume_now("raw", "g", 1))[0].value, std::string("a\xff" "b"));
}

TEST_F(KafkaNodes, AnExecutionDroppedUnstartedDoesNothing) {
    {
        const core::ExecutionContext ctx;
        // The returned task is kept but never awaited. It is declared after ctx and so is
        // destroyed before it.
        auto pending = producer->execute(inputs_of(R"({"topic": "t", "value": "v"})"), ctx);
    }
    // A single step of the execution would have been enough to create the topic t, so an empty
    // list shows that none was taken.
    EXPECT_TRUE(dynamic_cast<InMemoryKafkaBackend*>(store.get())->list_topics_now().empty());
}

TEST(KafkaRegistration, ProducersAndConsumersShareOneLogPerRegistry) {
    // Both registries get the same family of nodes, and each registration must bring a log of its
    // own.
    core::NodeRegistry first;
    core::NodeRegistry second;
    register_kafka_family(first);
    register_kafka_family(second);
    for (const auto& [name, tags] :
         {std::pair<std::string_view, std::vector<std::string>>{"KafkaProducerNode", {"kafka", "producer", "messaging"}},
          {"KafkaConsumerNode", {"kafka", "consumer", "messaging"}},
          {"KafkaStreamNode", {"kafka", "stream", "messaging", "etl"}}}) {
        const core::NodeMetadata* m = first.metadata(name);
        // Checked with ASSERT because the next lines read through the pointer.
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "kafka");
        EXPECT_EQ(m->tags, tags);
    }
    auto producer_a = first.create("KafkaProducerNode", {});
    // Other servers in the configuration do not lead to another log: this producer shares the one
    // of its registry.
    auto producer_b = first.create("KafkaProducerNode", inputs_of(R"({"bootstrap_servers": "x"})"));
    auto consumer = first.create("KafkaConsumerNode", {});
    auto stranger = second.create("KafkaConsumerNode", {});
    ASSERT_TRUE(producer_a && producer_b && consumer && stranger);
    ASSERT_TRUE(testing::run_node(**producer_a, inputs_of(R"({"topic": "t", "value": "1"})")));
    // Offset 1, not 0, shows that the message followed the one written by the first producer.
    EXPECT_EQ(testing::run_node(**producer_b, inputs_of(R"({"topic": "t", "value": "2"})"))->find("offset")->as_int(), 1);
    const char* read = R"({"topic": "t", "group_id": "g"})";
    EXPECT_EQ(testing::run_node(**consumer, inputs_of(read))->find("count")->as_int(), 2);
    // The same topic and group in the other registry find nothing, because that log never received
    // a message.
    EXPECT_EQ(testing::run_node(**stranger, inputs_of(read))->find("count")->as_int(), 0);
}

}  // namespace
}  // namespace vantiro::nodes
