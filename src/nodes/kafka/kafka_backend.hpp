#pragma once
// The message log behind the Kafka nodes: topics of one partition each, kept
// as append-only logs in process memory, and one read position per pair of
// topic and consumer group.
//
// KafkaBackend is the contract the nodes use; InMemoryKafkaBackend is its one
// implementation, one per node registry. A consume hands out the group's next
// messages and moves its position past them in one step (at most once per
// group): consumers of one group never receive the same message twice, and
// every group receives every message. Nothing is persisted. The store is
// bounded (topics, messages, payload bytes, group positions): past a limit a
// produce or a first read by a new group fails with ResourceLimit and nothing
// already stored changes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sharded_map.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::kafka {

struct KafkaMessage {
    std::string topic;
    std::optional<std::string> key;
    std::string value;  // the payload bytes
    ValueMap headers;
    std::int64_t partition = 0;
    std::uint64_t offset = 0;     // index in the topic's log
    std::int64_t timestamp = 0;   // wall clock at appending, milliseconds since the Unix epoch
};

struct ProduceResult {
    std::string topic;
    std::int64_t partition = 0;
    std::uint64_t offset = 0;
};

using Messages = std::vector<KafkaMessage>;

// Every operation takes its own copies of its arguments; results are copies.
// An implementation may fail an operation with a NodeError, which the nodes
// pass on unchanged.
class KafkaBackend {
public:
    virtual ~KafkaBackend() = default;

    // Appends one message, creating the topic on its first message.
    virtual boost::asio::awaitable<NodeOutcome<ProduceResult>> produce(std::string topic,
                                                                       std::optional<std::string> key,
                                                                       std::string value, ValueMap headers) = 0;
    // The group's next messages of the topic, at most `max_count`, in offset
    // order; the group's position moves past them. A topic that does not
    // exist gives nothing and is not created.
    virtual boost::asio::awaitable<NodeOutcome<Messages>> consume(std::string topic, std::string group_id,
                                                                  std::uint64_t max_count) = 0;
    // All of the group's remaining messages; its position moves to the end.
    virtual boost::asio::awaitable<NodeOutcome<Messages>> consume_all(std::string topic, std::string group_id) = 0;
    // An empty topic unless one of that name exists.
    virtual boost::asio::awaitable<NodeOutcome<base::Unit>> create_topic(std::string topic) = 0;
    // The topic names, in no particular order.
    virtual boost::asio::awaitable<NodeOutcome<std::vector<std::string>>> list_topics() = 0;
};

struct KafkaLimits {
    std::size_t max_topics = 10'000;
    std::size_t max_messages = 1'000'000;
    std::size_t max_payload_bytes = std::size_t{256} << 20;  // keys and values together
    std::size_t max_positions = 100'000;                      // (topic, group) pairs
};

class InMemoryKafkaBackend final : public KafkaBackend {
public:
    explicit InMemoryKafkaBackend(KafkaLimits limits = {});

    boost::asio::awaitable<NodeOutcome<ProduceResult>> produce(std::string topic, std::optional<std::string> key,
                                                               std::string value, ValueMap headers) override;
    boost::asio::awaitable<NodeOutcome<Messages>> consume(std::string topic, std::string group_id,
                                                          std::uint64_t max_count) override;
    boost::asio::awaitable<NodeOutcome<Messages>> consume_all(std::string topic, std::string group_id) override;
    boost::asio::awaitable<NodeOutcome<base::Unit>> create_topic(std::string topic) override;
    boost::asio::awaitable<NodeOutcome<std::vector<std::string>>> list_topics() override;

    // The same operations, completed on the calling thread.
    NodeOutcome<ProduceResult> produce_now(std::string_view topic, std::optional<std::string> key,
                                           std::string value, ValueMap headers);
    NodeOutcome<Messages> consume_now(std::string_view topic, std::string_view group_id, std::uint64_t max_count);
    NodeOutcome<base::Unit> create_topic_now(std::string_view topic);
    std::vector<std::string> list_topics_now() const;

private:
    struct Topic;
    NodeOutcome<std::shared_ptr<Topic>> topic_for_writing(std::string_view name);

    const KafkaLimits limits_;
    base::ShardedMap<std::shared_ptr<Topic>> topics_;
    std::atomic<std::size_t> topic_count_{0};
    std::atomic<std::size_t> message_count_{0};
    std::atomic<std::size_t> payload_bytes_{0};
    std::atomic<std::size_t> position_count_{0};
};

}  // namespace vantiro::nodes::kafka
