#pragma once
// The streaming family of the node library: arrays held in memory cut into
// batches (StreamProducerNode), reduced to one result (StreamConsumerNode) or
// transformed by one list operation (StreamTransformNode).
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_stream_producer_factory();
std::unique_ptr<core::NodeFactory> make_stream_consumer_factory();
std::unique_ptr<core::NodeFactory> make_stream_transform_factory();

void register_stream_producer(core::NodeRegistry& registry);
void register_stream_consumer(core::NodeRegistry& registry);
void register_stream_transform(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
