#pragma once
// The HTTP family of the node library: registration step and factories.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_http_request_factory();
std::unique_ptr<core::NodeFactory> make_http_batch_factory();
std::unique_ptr<core::NodeFactory> make_rate_limited_api_factory();
std::unique_ptr<core::NodeFactory> make_graphql_factory();

// HTTPRequestNode, GraphQLNode, HTTPBatchNode and RateLimitedAPINode.
void register_http_family(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
