#pragma once
// The Kafka family of the node library: KafkaProducerNode, KafkaConsumerNode
// and KafkaStreamNode over one in-process message log per registry.
#include <memory>

#include "core/node_api/node_registry.hpp"
#include "nodes/kafka/kafka_backend.hpp"

namespace vantiro::nodes {

// Factories whose nodes all share `store`.
std::unique_ptr<core::NodeFactory> make_kafka_producer_factory(std::shared_ptr<kafka::KafkaBackend> store);
std::unique_ptr<core::NodeFactory> make_kafka_consumer_factory(std::shared_ptr<kafka::KafkaBackend> store);
std::unique_ptr<core::NodeFactory> make_kafka_stream_factory(std::shared_ptr<kafka::KafkaBackend> store);

// Makes one new, empty message log and registers the producer, the consumer
// and the stream node over it, in that order.
void register_kafka_family(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
