/*
 * Makes the four HTTP node factories and hands each one over to the node registry, discarding the
 * registration results.
 */
#include "nodes/http/http_nodes.hpp"

namespace vantiro::nodes {

void register_http_family(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_http_request_factory());
    (void)registry.register_factory(make_graphql_factory());
    (void)registry.register_factory(make_http_batch_factory());
    (void)registry.register_factory(make_rate_limited_api_factory());
}

}  // namespace vantiro::nodes
