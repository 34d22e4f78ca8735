#pragma once
// The Redis family of the node library: RedisCommandNode, RedisPubSubNode and
// RedisStreamNode, all working on one in-memory store per registry.
#include <memory>

#include "core/node_api/node_registry.hpp"
#include "nodes/redis/redis_backend.hpp"

namespace vantiro::nodes {

// The factories, each holding a reference to `backend` and handing another to
// every node it creates.
std::unique_ptr<core::NodeFactory> make_redis_command_factory(std::shared_ptr<redis::RedisBackend> backend);
std::unique_ptr<core::NodeFactory> make_redis_pubsub_factory(std::shared_ptr<redis::RedisBackend> backend);
std::unique_ptr<core::NodeFactory> make_redis_stream_factory(std::shared_ptr<redis::RedisBackend> backend);

// Builds one new, empty InMemoryRedisBackend and registers the command,
// publish/subscribe and stream types (in that order) around it.
void register_redis_family(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
